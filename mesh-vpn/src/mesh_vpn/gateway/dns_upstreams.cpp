#include "mesh_vpn/gateway/dns_upstreams.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "mesh_vpn/config/app_config_checks.hpp"
#include "mesh_vpn/home_setup/resolv_conf.hpp"
#include "mesh_vpn/tun/tunnel_values.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/logging/logger.hpp"
#include "platform/text/utf8.hpp"

#ifndef KORVANE_PUBLIC_DNS_PRIMARY
#error "KORVANE_PUBLIC_DNS_PRIMARY is set by the build"
#endif
#ifndef KORVANE_PUBLIC_DNS_SECONDARY
#error "KORVANE_PUBLIC_DNS_SECONDARY is set by the build"
#endif

namespace korvane::mesh_vpn::gateway {

using errors::config_error;
using errors::ServiceError;

namespace {

constexpr std::string_view kLogTarget = "mesh_vpn::gateway::dns_upstreams";

// Dotted-quad text to its four bytes, checked while compiling.
constexpr std::optional<std::array<std::uint8_t, 4>> dotted_quad(std::string_view text) {
    std::array<std::uint8_t, 4> bytes{};
    std::size_t part = 0;
    std::size_t digits = 0;
    unsigned value = 0;
    for (const char c : text) {
        if (c == '.') {
            if (digits == 0 || part == 3) return std::nullopt;
            bytes[part++] = static_cast<std::uint8_t>(value);
            digits = 0;
            value = 0;
        } else if (c >= '0' && c <= '9') {
            if (digits > 0 && value == 0) return std::nullopt;  // a leading zero
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (++digits > 3 || value > 255) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0 || part != 3) return std::nullopt;
    bytes[3] = static_cast<std::uint8_t>(value);
    return bytes;
}

constexpr auto kPublicPrimary = dotted_quad(KORVANE_PUBLIC_DNS_PRIMARY);
constexpr auto kPublicSecondary = dotted_quad(KORVANE_PUBLIC_DNS_SECONDARY);
static_assert(kPublicPrimary && kPublicSecondary, "the public DNS resolvers of the build must be dotted-quad IPv4");
static_assert(*kPublicPrimary != *kPublicSecondary, "the two public DNS resolvers of the build must differ");

// Where the IPv6 egress probe points: an address of the documentation
// prefix, which no host serves.
constexpr std::array<std::uint8_t, 16> kProbeTarget = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

const asio::ip::address_v4 kVirtualDnsV4 = asio::ip::make_address_v4(tun::kVirtualDnsV4);
const asio::ip::address_v6 kVirtualDnsV6 = asio::ip::make_address_v6(tun::kVirtualDnsV6);

std::string os_error_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

std::string list_text(std::span<const IpAddress> servers) {
    std::vector<std::string> texts;
    for (const auto& server : servers)
        texts.push_back(platform::records::to_string(server));
    return fmt::format("[{}]", fmt::join(texts, ", "));
}

// Family and address bytes; an IPv6 scope id does not count.
bool same_address(const IpAddress& a, const IpAddress& b) {
    if (a.is_v4() != b.is_v4()) return false;
    return a.is_v4() ? a.to_v4() == b.to_v4() : a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

bool listed(std::span<const IpAddress> servers, const IpAddress& address) {
    return std::any_of(servers.begin(), servers.end(),
                       [&](const IpAddress& server) { return same_address(server, address); });
}

void add_once(std::vector<IpAddress>& servers, const IpAddress& server) {
    if (!listed(servers, server)) servers.push_back(server);
}

// The address without an IPv6 scope id.
IpAddress unscoped(const IpAddress& address) {
    if (address.is_v4()) return address;
    return asio::ip::address_v6(address.to_v6().to_bytes());
}

// At most kMaxResolvConfBytes + 1 bytes of the file, as UTF-8 text.
std::expected<std::string, ServiceError> read_resolv_conf(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO in the file's place cannot hang the start.
    platform::io::OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) return config_error("cannot open system DNS configuration: " + os_error_text(errno));
    std::string text;
    std::array<char, 16384> buffer;
    while (text.size() <= kMaxResolvConfBytes) {
        const std::size_t want = std::min(buffer.size(), kMaxResolvConfBytes + 1 - text.size());
        const ssize_t got = ::read(file.get(), buffer.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return config_error("cannot read system DNS configuration: " + os_error_text(errno));
        if (got == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // A character the limit cut in two is not an encoding error: such a
    // file is refused for its size.
    const std::string_view checked =
        text.size() > kMaxResolvConfBytes ? platform::text::utf8_prefix(text, kMaxResolvConfBytes) : text;
    if (!platform::text::is_valid_utf8(checked)) {
        return config_error("cannot read system DNS configuration: stream did not contain valid UTF-8");
    }
    if (text.size() > kMaxResolvConfBytes) return config_error("system DNS configuration exceeds 64 KiB");
    return text;
}

}  // namespace

PublicResolvers built_in_public_resolvers() {
    return {asio::ip::address_v4(*kPublicPrimary), asio::ip::address_v4(*kPublicSecondary)};
}

std::vector<IpAddress> read_resolv_conf_nameservers(std::string_view text) {
    std::vector<IpAddress> found;
    home_setup::visit_resolv_conf_nameservers(text, [&](const IpAddress& address) {
        found.push_back(address);
        return found.size() < kMaxGatewayDnsServers;
    });
    return found;
}

std::expected<std::vector<IpAddress>, ServiceError> load_system_dns_servers(std::span<const IpAddress> overrides) {
    return load_system_dns_servers(overrides, kSystemResolvConf, built_in_public_resolvers());
}

std::expected<std::vector<IpAddress>, ServiceError> load_system_dns_servers(std::span<const IpAddress> overrides,
                                                                            const std::filesystem::path& resolv_conf,
                                                                            const PublicResolvers& resolvers) {
    if (overrides.size() > kMaxGatewayDnsServers) return config_error("too many DNS server overrides");
    std::vector<IpAddress> servers;
    if (!overrides.empty()) {
        for (const auto& server : overrides) {
            if (auto valid = validate_gateway_dns_server(server); !valid) return std::unexpected(valid.error());
            add_once(servers, server);
        }
        KLOG_INFO(kLogTarget, "host DNS override ready", platform::logging::field("servers", list_text(servers)));
        return servers;
    }
    const auto text = read_resolv_conf(resolv_conf);
    if (!text) return std::unexpected(text.error());
    const auto found = read_resolv_conf_nameservers(*text);
    for (const auto& server : found) {
        if (auto valid = validate_gateway_dns_server(server); !valid) return std::unexpected(valid.error());
    }
    for (const bool v4 : {true, false}) {
        for (const auto& server : found) {
            if (server.is_v4() == v4) add_once(servers, server);
        }
    }
    add_once(servers, IpAddress(resolvers.primary));
    add_once(servers, IpAddress(resolvers.secondary));
    if (servers.size() > kMaxGatewayDnsServers) servers.resize(kMaxGatewayDnsServers);
    KLOG_INFO(kLogTarget, "userspace gateway DNS proxy ready", platform::logging::field("servers", list_text(servers)));
    return servers;
}

std::expected<void, ServiceError> validate_gateway_dns_server(const IpAddress& address) {
    if (config::is_usable_dns_server(address)) return {};
    return config_error("invalid userspace gateway DNS server: " + platform::records::to_string(address));
}

std::vector<asio::ip::tcp::endpoint> dns_upstreams_for_destination(const asio::ip::tcp::endpoint& destination,
                                                                   std::span<const IpAddress> servers) {
    const auto& address = destination.address();
    const bool virtual_dns = destination.port() == kDnsPort && (same_address(address, IpAddress(kVirtualDnsV4)) ||
                                                                same_address(address, IpAddress(kVirtualDnsV6)));
    if (!virtual_dns) return {destination};
    std::vector<asio::ip::tcp::endpoint> targets;
    targets.reserve(servers.size());
    for (const auto& server : servers)
        targets.emplace_back(unscoped(server), kDnsPort);
    return targets;
}

bool is_home_dns_server_endpoint(std::span<const IpAddress> servers, const IpAddress& address, std::uint16_t port) {
    return port == kDnsPort && listed(servers, address);
}

std::optional<std::vector<std::uint8_t>> empty_aaaa_answer(std::span<const std::uint8_t> query) {
    constexpr std::size_t kHeader = 12;
    constexpr std::uint16_t kTypeAaaa = 28;
    if (query.size() < kHeader || (query[2] & 0x80) != 0 || query[4] != 0 || query[5] != 1) return std::nullopt;
    std::size_t at = kHeader;
    for (;;) {
        if (at >= query.size()) return std::nullopt;
        const std::uint8_t b = query[at];
        if (b == 0) {
            at += 1;
            break;
        }
        if (b >= 192) {
            if (at + 2 > query.size()) return std::nullopt;
            at += 2;
            break;
        }
        if (b >= 64) return std::nullopt;
        at += 1 + b;
    }
    if (at + 4 > query.size() || ((query[at] << 8) | query[at + 1]) != kTypeAaaa) return std::nullopt;
    std::vector<std::uint8_t> answer(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(at + 4));
    answer[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));
    answer[3] = 0x80;
    std::fill(answer.begin() + 6, answer.begin() + 12, std::uint8_t{0});
    return answer;
}

bool probe_ipv6_egress() {
    platform::io::OwnedFd socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) return false;
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_any;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(kDnsPort);
    std::copy(kProbeTarget.begin(), kProbeTarget.end(), target.sin6_addr.s6_addr);
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
}

}  // namespace korvane::mesh_vpn::gateway
