// Strict Home DNS over UDP: a Home client's query answered by the home
// network's resolver, passing back only an answer that belongs to the exact
// query asked.
//
// The strict exchange sends the query once, on a fresh socket connected to
// the resolver (the kernel then delivers only the resolver's datagrams),
// and reads datagrams until one matches the query (it parses, has QR set
// and the query's ID, opcode and questions), skipping the rest with a DEBUG
// event. The send is one Home DNS forwarding step of 5 s; the receive loop
// has one deadline, 5 s after the send, that a skipped datagram does not
// move; passing it gives no answer, which is not an error. An answer over
// 4,096 bytes ends the exchange with "strict Home DNS UDP response exceeds
// the UDP DNS limit". Every step runs under the client's Home authorization
// and looks first at the DNS service's token ("Home DNS forwarding was
// cancelled").
//
// `forward_home_dns_udp_query` serves a query that came as a datagram: the
// strict query checks, an EDNS(0) payload size above 4,096 lowered to
// 4,096, the authorization check, then the exchange. `exchange_strict_dns_udp`
// serves a query that came over DNS over TCP and is resolved as a datagram:
// an A or AAAA question under "local" goes to Home multicast DNS (2 s) and
// never to the resolver; anything else needs a resolver ("Home DNS has no
// configured resolver") and is sent advertising exactly 4,096 bytes.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/dns/dns_message.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/mdns/home_exchange/home_mdns_exchange.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/ip_wire/ip_address.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::udp {

using admission::home_authorization::HomeAuthorization;
using errors::ServiceError;
using tcpip::ip_wire::IpEndpoint;

inline constexpr std::string_view kLogTarget = "mesh_vpn::userspace_gateway::home_dns";
inline constexpr std::string_view kIgnoredResponseEvent = "strict Home DNS ignored a non-matching UDP response";
inline constexpr std::string_view kResponseTooLargeText = "strict Home DNS UDP response exceeds the UDP DNS limit";
inline constexpr std::string_view kNoResolverText = "Home DNS has no configured resolver";

// The largest answer accepted, and the payload size queries advertise.
inline constexpr std::uint16_t kHomeDnsUdpLimit = 4096;
// One byte more than the limit, so that a longer answer shows.
inline constexpr std::size_t kHomeDnsUdpReceiveBuffer = kHomeDnsUdpLimit + 1;
inline constexpr std::chrono::seconds kHomeDnsMulticastLimit{2};

// The answer, no answer, or why the query failed.
using HomeDnsUdpOutcome = std::expected<std::optional<std::vector<std::uint8_t>>, ServiceError>;

// What the receive loop does with one datagram of `length` bytes (its
// first bytes in `datagram`): take it, skip it, or end with the limit
// error.
enum class StrictDnsUdpDatagram : std::uint8_t { Answer, Skipped, TooLarge };
StrictDnsUdpDatagram judge_strict_dns_udp_datagram(const dns::ParsedDnsMessage& query,
                                                   std::span<const std::uint8_t> datagram, std::size_t length);

// The server-failure answer the host gives a client's query itself: for a
// valid query `dns::build_dns_server_failure`; for one that fails the
// strict checks but has a whole header and QR clear, the header alone (its
// ID, opcode and RD, QR and RA set, code 2, every count 0); nothing for a
// response or a shorter message.
std::optional<std::vector<std::uint8_t>> build_home_dns_refusal(std::span<const std::uint8_t> query);

// What the client gets for `query`: `answer` when there is one and it holds
// against the query (`dns::validate_dns_response_for_query`), else the
// refusal above.
std::optional<std::vector<std::uint8_t>> home_dns_udp_reply(std::span<const std::uint8_t> query,
                                                            const std::optional<std::vector<std::uint8_t>>& answer);

// The strict exchange on `socket`, connected to `resolver`: `bytes` sent
// once, then the first datagram that matches `query`. Everything given
// stays the caller's until it ends.
platform::runtime::Task<HomeDnsUdpOutcome> run_strict_dns_udp_exchange(
    asio::ip::udp::socket& socket, std::span<const std::uint8_t> bytes, const dns::ParsedDnsMessage& query,
    const IpEndpoint& resolver, const HomeAuthorization& authorization,
    const platform::runtime::CancellationToken& cancel);

// One query that came as a datagram to the virtual DNS address; the query,
// the authorization and the token stay the caller's until it ends.
platform::runtime::Task<HomeDnsUdpOutcome> forward_home_dns_udp_query(
    IpEndpoint resolver, std::span<const std::uint8_t> query, const HomeAuthorization& authorization,
    const platform::runtime::CancellationToken& cancel);

// A ".local" A or AAAA query answered by Home multicast DNS within 2 s on
// the scope the authorization holds ("Home multicast DNS scope is
// unavailable" without one); its failure never falls back to the resolver.
platform::runtime::Task<HomeDnsUdpOutcome> ask_home_multicast_dns(std::span<const std::uint8_t> query,
                                                                  const HomeAuthorization& authorization,
                                                                  const platform::runtime::CancellationToken& cancel,
                                                                  mdns::HomeMdnsAddressReader& addresses);

// What a DNS-over-TCP connection pairs an outcome with its pending query by.
struct HomeDnsPendingQuery {
    dns::DnsQuestionKey question;
    std::uint64_t sequence = 0;
    friend bool operator==(const HomeDnsPendingQuery&, const HomeDnsPendingQuery&) = default;
};

struct HomeDnsUdpExchange {
    HomeDnsPendingQuery pending;
    HomeDnsUdpOutcome outcome;
};

// One query frame of a DNS-over-TCP connection resolved as a datagram. The
// multicast DNS scope comes from the authorization; `addresses` reads the
// selected interface's addresses for the multicast exchange.
platform::runtime::Task<HomeDnsUdpExchange> exchange_strict_dns_udp(
    std::shared_ptr<const std::vector<std::uint8_t>> query, std::optional<IpEndpoint> resolver,
    HomeAuthorization authorization, platform::runtime::CancellationToken cancel, HomeDnsPendingQuery pending,
    std::shared_ptr<mdns::HomeMdnsAddressReader> addresses);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::udp
