// The upstream DNS servers of the user-space gateway's DNS proxy. A tunnel
// client sends its queries to the virtual DNS endpoint (10.77.0.1 or
// fd77:a4c1:5e29::1, port 53); the gateway relays them to the host's own
// servers. Here: the server list, fixed once at gateway start from the
// configured overrides or /etc/resolv.conf completed by two built-in public
// resolvers, the rule every server passes, the expansion of a TCP flow to
// the virtual endpoint into the servers to try, the endpoint test of the
// Home forwarders, the empty AAAA answer for a host without IPv6 egress and
// the probe of that egress. Nothing here keeps state; only the loaded list
// outlives a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include "mesh_vpn/errors/service_error.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::gateway {

using IpAddress = platform::records::IpAddress;

inline constexpr std::size_t kMaxGatewayDnsServers = 4;
inline constexpr std::uint16_t kDnsPort = 53;
// Longest resolver configuration read.
inline constexpr std::size_t kMaxResolvConfBytes = 65536;
inline constexpr std::string_view kSystemResolvConf = "/etc/resolv.conf";

// The two public resolvers the host's own servers are completed with, in
// this order. A setting of the build (KORVANE_PUBLIC_DNS_PRIMARY and
// KORVANE_PUBLIC_DNS_SECONDARY).
struct PublicResolvers {
    asio::ip::address_v4 primary;
    asio::ip::address_v4 secondary;
};
PublicResolvers built_in_public_resolvers();

// The addresses of the first `nameserver` lines of a resolver configuration
// (at most kMaxGatewayDnsServers, in file order, repeats kept). Lines end at
// a line feed (a carriage return before it is dropped) and split into fields
// at white space; a line counts when its first field is exactly
// "nameserver" and its second reads as a dotted-quad IPv4 or a plain IPv6
// address (no zone). Every other line, and one that is not valid UTF-8, is
// skipped; lines after the fourth counting one are not looked at. The Home
// host's resolver survey reads its files by the same line rule.
std::vector<IpAddress> read_resolv_conf_nameservers(std::string_view text);

// The gateway's DNS server list: 1 to 4 addresses, none twice, each passing
// `validate_gateway_dns_server`.
// - 1 to 4 overrides: those, in order, repeats dropped; more than 4: "too
//   many DNS server overrides". No file is read.
// - none: the `nameserver` addresses of `resolv_conf` (read once, at most
//   64 KiB of UTF-8 text), repeats dropped, IPv4 before IPv6 with each
//   family in file order, then the primary and the secondary public
//   resolver unless already there, the first 4 kept.
// The first failing rule is the error (of the configuration kind); an
// unusable server is an error, not a skip. Logs the list on success.
std::expected<std::vector<IpAddress>, errors::ServiceError> load_system_dns_servers(
    std::span<const IpAddress> overrides);
std::expected<std::vector<IpAddress>, errors::ServiceError> load_system_dns_servers(
    std::span<const IpAddress> overrides, const std::filesystem::path& resolv_conf, const PublicResolvers& resolvers);

// Refuses the unspecified, broadcast and multicast addresses and the
// tunnel's own networks: "invalid userspace gateway DNS server: " and the
// address. Loopback, link-local and 240.0.0.0/4 pass.
std::expected<void, errors::ServiceError> validate_gateway_dns_server(const IpAddress& address);

// The targets a new TCP flow's egress connection is tried against: for the
// virtual DNS endpoint (either family, port 53; flow label and scope id
// ignored) every server on port 53 in list order, otherwise the destination
// alone.
std::vector<asio::ip::tcp::endpoint> dns_upstreams_for_destination(const asio::ip::tcp::endpoint& destination,
                                                                   std::span<const IpAddress> servers);

// Port 53 and an address of the list, family included (an IPv4-mapped IPv6
// address is not its IPv4 twin). The gateway passes its server list, a
// Home forwarder its lease's virtual DNS endpoints.
bool is_home_dns_server_endpoint(std::span<const IpAddress> servers, const IpAddress& address, std::uint16_t port);

// The answer to an AAAA query that the gateway gives itself while the host
// has no IPv6 egress: the query's header and question (anything after
// dropped) with QR and RA set, RD kept, opcode, AA, TC and the code clear,
// no records. Nothing unless the message is a query (QR clear) of exactly
// one question whose type is AAAA (any class); the question's name may end
// in a compression pointer.
std::optional<std::vector<std::uint8_t>> empty_aaaa_answer(std::span<const std::uint8_t> query);

// Whether the host has a route to the global IPv6 internet: a UDP socket
// connected (never sent on) to 2001:db8::1 port 53. Does not block on the
// network; any failure is false.
bool probe_ipv6_egress();

}  // namespace korvane::mesh_vpn::gateway
