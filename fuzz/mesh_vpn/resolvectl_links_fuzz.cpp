// The listing of `resolvectl dns` as the native Home session reads it. The
// first input byte picks the link left out (0: none); the rest is the
// tool's output. What reads is at most kMaxDnsServers addresses, sorted and
// each once. Seeds: listings the tool writes, CRLF line ends and the limit
// of 64 servers included.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "harness/round_trip.hpp"
#include "mesh_vpn/native_home/linux/resolver/resolvectl.hpp"

namespace {

using namespace korvane::mesh_vpn::native_home::linux::resolver;

korvane::fuzz::Input with_link(std::uint8_t excluded, std::string_view text) {
    korvane::fuzz::Input input{excluded};
    input.insert(input.end(), text.begin(), text.end());
    return input;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    const std::string listing =
        "Global: 192.0.2.53#dns.example\n"
        "Link 2 (eth0): 192.168.1.1 fe80::1%eth0\n"
        "Link 7 (wg0): 10.77.0.1 fd77:a4c1:5e29::1\n";
    std::string many = "Global:";
    for (int i = 1; i <= static_cast<int>(kMaxDnsServers); ++i)
        many += " 198.51.100." + std::to_string(i);
    return {
        with_link(0, listing),
        with_link(7, listing),
        with_link(0, "Global: 192.0.2.53#dns.example\r\n\r\n  \r\nLink +2 (eth0): 192.168.1.1\r\nLink 7 (wg0):\r\n"),
        with_link(0, "Link 4294967295 (x): 10.0.0.1\nLink 3 (b): 10.0.0.1\n"),
        with_link(0, many + "\n"),
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::optional<std::uint32_t> excluded = data[0] == 0 ? std::nullopt : std::optional<std::uint32_t>(data[0]);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto servers = parse_resolvectl_links(text, excluded);
    if (servers) {
        korvane::fuzz::require(servers->size() <= kMaxDnsServers);
        korvane::fuzz::require(std::ranges::adjacent_find(*servers, std::greater_equal<>()) == servers->end());
    }
    return 0;
}
