// The listing of `resolvectl domain` as the privileged service reads it
// before it gives the Home link every other link's routing domains. What
// reads is at most kMaxResolvedDomains entries, each "~" and 1 to 253 name
// characters. Seeds: listings the tool writes, CRLF line ends, an empty link
// and the limit of 64 domains.
#include <string>
#include <string_view>

#include "harness/round_trip.hpp"
#include "mesh_vpn/native_home/linux/resolver/link_dns.hpp"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    const auto input = [](std::string_view text) { return Input(text.begin(), text.end()); };
    std::string many = "Global:";
    for (int i = 1; i <= 64; ++i)
        many += " d" + std::to_string(i) + ".example";
    return {
        input("Global:\nLink 2 (eth0): corp.example ~lan\nLink 3 (wlan0): ~corp.example\n"),
        input("Global: ~.\r\n\r\n  \r\nLink 7 (korvane0):\r\nLink 2 (eth0): _tcp.corp-1.example\r\n"),
        input(many + "\n"),
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::mesh_vpn::native_home::linux::resolver;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto domains = parse_resolved_domains(text);
    if (domains) {
        korvane::fuzz::require(domains->size() <= kMaxResolvedDomains);
        for (const auto& domain : *domains)
            korvane::fuzz::require(domain.size() >= 2 && domain.size() <= kMaxDomainNameLength + 1 &&
                                   domain.front() == '~');
    }
    return 0;
}
