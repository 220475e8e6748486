// The host sockets the user-space gateway and the Home forwarders carry
// flows on: a TCP connection to one destination or to the first of several
// that answers, a UDP socket on a local address, and the one-shot exchange
// of a gateway DNS query with one upstream server together with the check
// that pairs its answer with the query.
//
// Every socket is non-blocking, close-on-exec and registered with the
// calling runtime's reactor. An IPv6 socket is IPv6-only, and an
// IPv4-mapped IPv6 address (::ffff:0:0/96) is refused as a destination
// with an invalid-input error, so a client allowed IPv6 cannot reach the
// host's IPv4 services through a dual-stack socket. Connect and bind
// failures are the system's errors, unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "mesh_vpn/dns/dns_message.hpp"
#include "mesh_vpn/errors/io_error.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::gateway::egress {

using errors::IoError;
// A connected TCP stream of the host, owned by the flow that opened it
// (held by pointer so that tasks can hand it on as their result).
using TcpEgressStream = std::unique_ptr<asio::ip::tcp::socket>;

inline constexpr std::string_view kNoTcpDestinationsText = "no TCP egress destinations available";
inline constexpr std::string_view kMappedDestinationText = "IPv4-mapped IPv6 egress destinations are refused";
// Covers the send and the wait for the answer of one upstream DNS query.
inline constexpr std::chrono::seconds kUpstreamDnsDeadline{5};
// Taken off the caller's size limit for the receive buffer (never below
// a DNS header).
inline constexpr std::size_t kUpstreamDnsHeadroom = 48;
inline constexpr std::size_t kUpstreamDnsSmallestBuffer = 12;

// A connected TCP stream to `destination` with SO_OOBINLINE (urgent data
// stays in the byte stream) and TCP_NODELAY set. No local address is bound
// and no time limit applied: callers bound the attempt.
platform::runtime::Task<std::expected<TcpEgressStream, IoError>> connect_tcp_egress(
    asio::ip::tcp::endpoint destination);

// Connects to every destination at once (the list is read when the task
// starts) and gives the first stream that connects; the other attempts are
// dropped with their sockets. When all fail, the error of the last to
// fail; an empty list gives "no TCP egress destinations available"
// (invalid input) at once.
platform::runtime::Task<std::expected<TcpEgressStream, IoError>> connect_first_tcp_egress(
    std::span<const asio::ip::tcp::endpoint> destinations);

// A UDP socket bound to `local` (port 0: an ephemeral port). It only
// binds; a caller that talks to one peer connects it.
std::expected<asio::ip::udp::socket, IoError> bind_udp_socket(const asio::ip::udp::endpoint& local);

// A UDP socket of `target`'s family bound to an ephemeral port of the
// unspecified address and connected to `target`, so that only the target's
// datagrams are read from it. An IPv4-mapped IPv6 target is refused; a
// target the host has no route to fails here with the system's error.
std::expected<asio::ip::udp::socket, IoError> connect_udp_socket(const asio::ip::udp::endpoint& target);

// One datagram from a connected socket into `buffer`: its length, or the
// receive error (a connected socket reports the peer's ICMP port
// unreachable here). A datagram longer than the buffer is skipped. A
// cancelled wait leaves the next datagram queued in the socket.
platform::runtime::Task<std::expected<std::size_t, IoError>> receive_connected_datagram(asio::ip::udp::socket& socket,
                                                                                        std::span<std::uint8_t> buffer);

// The same, but a datagram longer than the buffer is not skipped: its
// first bytes fill the buffer and its full length is given, so a caller
// with a size limit sees that it was passed.
platform::runtime::Task<std::expected<std::size_t, IoError>> receive_connected_datagram_length(
    asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer);

// `datagram` as one datagram on a connected socket, waiting for room.
platform::runtime::Task<std::expected<void, IoError>> send_connected_datagram(asio::ip::udp::socket& socket,
                                                                              std::span<const std::uint8_t> datagram);

// The receive buffer of an upstream DNS query: the size limit less 48,
// never below 12 bytes.
std::size_t upstream_dns_buffer_size(std::uint16_t size_limit);

// One attempt of a gateway DNS query at one upstream server: a fresh socket
// bound to `local` and connected to `target` (so only the target's
// datagrams are read), the query sent and one datagram received, both
// within 5 seconds of `clock`. The datagram (cut to the buffer of
// `upstream_dns_buffer_size`), or nothing on the deadline or any error.
// The query's bytes and the clock stay the caller's until it ends.
platform::runtime::Task<std::optional<std::vector<std::uint8_t>>> query_dns_upstream_udp(
    platform::runtime::Clock& clock, asio::ip::udp::endpoint local, asio::ip::udp::endpoint target,
    std::span<const std::uint8_t> query, std::uint16_t size_limit);

// How an upstream answer serves its query, when it belongs to it.
enum class DnsUpstreamAnswerClass : std::uint8_t { Positive, Negative, Other };

// Nothing unless the answer parses and matches the query
// (`dns::answer_matches_query`). Then: truncated, or a failure code
// (`dns::classify_dns_answer`), is Other; name error (3) is Negative; no
// error with answers is Positive; no error and no answers is Negative when
// the answer is authoritative, has an SOA record in its authority section
// or is a recursive server's (RA) answer to a recursive query (RD), else
// Other.
std::optional<DnsUpstreamAnswerClass> match_dns_response(const mesh_vpn::dns::ParsedDnsMessage& query,
                                                         std::span<const std::uint8_t> answer);
// The answer belongs to the query (`match_dns_response` gives a class).
bool dns_answer_matches_query(const mesh_vpn::dns::ParsedDnsMessage& query, std::span<const std::uint8_t> answer);
// The question key of an answer (`dns::parse_dns_message_single_question`
// in the answer direction).
std::optional<mesh_vpn::dns::DnsQuestionKey> decode_dns_message_checked(std::span<const std::uint8_t> answer);

}  // namespace korvane::mesh_vpn::gateway::egress
