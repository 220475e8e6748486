// The two readers of the Home host's resolver survey: busctl's JSON form of
// systemd-resolved's DNS property and a resolver file's text. The first
// input byte picks the reader (even: JSON, odd: resolver file); the rest is
// the reader's input. What reads: JSON entries whose address turns into an
// address only for 4 or 16 bytes of the matching family; at most 32 resolver
// candidates, none unspecified or multicast, each address once, all on port
// 53 without an IPv6 scope. Seeds: the property as busctl prints it, wrong
// types, deep nesting, CRLF files, zone suffixes, non-UTF-8 lines and the
// 33rd server.
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "harness/round_trip.hpp"
#include "mesh_vpn/home_setup/resolver_survey.hpp"

namespace {

korvane::fuzz::Input tagged(std::uint8_t reader, std::string_view text) {
    korvane::fuzz::Input input{reader};
    input.insert(input.end(), text.begin(), text.end());
    return input;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    std::string many;
    for (int i = 1; i <= 33; ++i)
        many += "nameserver 192.0.2." + std::to_string(i) + "\n";
    return {
        tagged(0, R"j({"type":"a(iiay)","data":[[2,2,[192,168,1,1]],[0,10,[253,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]]]})j"),
        tagged(0, R"j({"data":[[2,2,[192,168,1,1,5]],[3,99,[]],[4294967296,2,[1,2,3,4]]]})j"),
        tagged(0, R"j({"data":[["2",2,[1,2,3,4]]],"type":7})j"),
        tagged(0, std::string(2000, '[') + std::string(2000, ']')),
        tagged(0, R"j({"data":[[2,2,[256,0,0,1]],[-1,2,[1.5,0,0,1]]]})j"),
        tagged(1, "# resolv.conf\r\nnameserver 127.0.0.53\r\noptions edns0 trust-ad\r\nsearch .\r\n"),
        tagged(1,
               "nameserver fe80::1%eth0\nnameserver 0.0.0.0\nnameserver ff02::fb\nnameserver \xff\n"
               "nameserver 192.0.2.1\nnameserver 192.0.2.1\n"),
        tagged(1, many),
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::mesh_vpn::home_setup;
    using korvane::fuzz::require;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        const auto servers = read_resolved_link_servers(text);
        if (!servers) return 0;
        for (const auto& server : *servers) {
            const auto address = resolved_server_address(server);
            const bool fits = (server.family == AF_INET && server.address.size() == 4) ||
                              (server.family == AF_INET6 && server.address.size() == 16);
            require(address.has_value() == fits);
        }
        return 0;
    }
    std::vector<ResolverCandidate> candidates;
    const auto added = add_resolver_text(candidates, text, ResolverSource::SystemResolvConf);
    require(candidates.size() <= kMaxResolverCandidates);
    if (!added) require(added.error().kind == HomeInventoryError::Kind::ResolverBoundExceeded);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& address = candidates[i].address.address;
        require(candidates[i].address.port == 53 && !candidates[i].link);
        require(!address.is_unspecified() && !address.is_multicast());
        require(address.is_v4() || address.to_v6().scope_id() == 0);
        for (std::size_t j = 0; j < i; ++j)
            require(candidates[j].address.address != address);
    }
    return 0;
}
