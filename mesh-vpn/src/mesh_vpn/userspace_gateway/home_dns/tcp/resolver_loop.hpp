// The upstream side of a client's DNS-over-TCP connection: the resolver
// loop that takes each query from the connection's query queue (16 slots),
// resolves it and hands exactly one answer per query to the answer queue
// (1 slot). Strict Home DNS over TCP starts one loop (and, when the
// client's DNS traffic is watched, one DNS observer) per client connection,
// beside the connection's local side.
//
// A query is checked (`validate_strict_home_dns_query`, its question key),
// registered under its key with a 5 s deadline (at most 16 pending, no two
// with one key: "Home DNS pending query is ambiguous or exceeds its bound")
// and shown to the observer. A ".local" A/AAAA question, or any question of
// a `datagram_only` resolver set, goes through the strict datagram exchange
// (`exchange_strict_dns_udp`, the set's first address); everything else
// over one persistent TCP connection to the first address of the set that
// connects (5 s each), opened on demand with a generation one higher than
// the last. The connection's reader (`run_home_dns_upstream_reader`) reads
// one answer per permit the loop gives: one per query written, one more per
// unmatched answer. Answers are paired by key and held against the query;
// 16 unmatched answers in a row end the loop ("Home DNS unmatched upstream
// response limit reached"). A failed send, a reader's error or end, or a
// pending TCP query past its deadline closes the connection and answers
// every query sent over it with a server failure (class 1, or 0 for the
// deadline); the loop goes on. An answer of an older connection is dropped.
//
// The loop ends with success when the query queue has closed and nothing
// is pending; with an error on cancellation ("Home DNS forwarding was
// cancelled"), on the end of the client's authorization, and on the faults
// above. `run_home_dns_tcp_upstream` closes the upstream connection after
// the loop, whatever its result. The loop is built in `tcp/upstream` (with
// its registry), over the answer delivery, the observer and the datagram
// exchange.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/mdns/home_exchange/home_mdns_exchange.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/dns_stream.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/dns_tcp_records.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/upstream.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/ip_wire/ip_address.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns {
class HomeDnsObservationStore;
namespace observer {
class DnsObserver;
}
}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

inline constexpr std::size_t kHomeDnsPendingQueries = 16;
inline constexpr std::uint64_t kHomeDnsUnmatchedLimit = 15;

inline constexpr std::string_view kHomeDnsCorrelationInvalidText = "Home DNS query correlation is invalid";
inline constexpr std::string_view kHomeDnsPendingBoundText = "Home DNS pending query is ambiguous or exceeds its bound";
inline constexpr std::string_view kHomeDnsQueryGenerationText = "Home DNS query generation exhausted";
inline constexpr std::string_view kHomeDnsUpstreamGenerationText = "Home DNS upstream generation exhausted";
inline constexpr std::string_view kHomeDnsUnmatchedLimitText = "Home DNS unmatched upstream response limit reached";
inline constexpr std::string_view kHomeDnsResponseChannelClosedText = "Home DNS upstream response channel closed";
inline constexpr std::string_view kHomeDnsDatagramResolverSubject = "Home DNS datagram resolver";

// The home network's resolvers as one client connection uses them.
struct HomeDnsResolverSet {
    // In configuration order; the TCP path tries them in turn, the datagram
    // path uses the first.
    std::vector<tcpip::ip_wire::IpEndpoint> addresses;
    bool datagram_only = false;
};

// What the loop of one client connection works with.
struct HomeDnsResolverContext {
    admission::home_authorization::HomeAuthorization authorization;
    // The connection's token, shared with its local side.
    platform::runtime::CancellationToken cancel;
    std::shared_ptr<const HomeDnsResolverSet> resolvers;
    // The connection's DNS observer, when its traffic is watched.
    std::shared_ptr<observer::DnsObserver> observer;
    // Where the outcomes of an unobserved connection are recorded; none
    // records nothing.
    std::shared_ptr<HomeDnsObservationStore> observations;
    // The selected interface's addresses for ".local" questions; none reads
    // the kernel's.
    std::shared_ptr<mdns::HomeMdnsAddressReader> mdns_addresses;
};

// The current connection to the resolver.
struct HomeDnsUpstreamConnection {
    platform::runtime::JoinHandle<void> reader;
    // The write side, over the stream the reader reads.
    HomeDnsReadBuffer writer;
    std::shared_ptr<platform::runtime::Semaphore> read_admission;
    std::shared_ptr<platform::runtime::Notify> continue_signal;
};

// The upstream slot of one client connection.
struct HomeDnsUpstream {
    HomeDnsUpstream();
    explicit HomeDnsUpstream(std::pair<platform::runtime::mpsc::Sender<HomeDnsUpstreamReply>,
                                       platform::runtime::mpsc::Receiver<HomeDnsUpstreamReply>>
                                 queue);
    // Of the newest connection; 0 before the first.
    std::uint64_t generation = 0;
    // Each reader gets a copy of the sending end.
    platform::runtime::mpsc::Sender<HomeDnsUpstreamReply> responses_sender;
    platform::runtime::mpsc::Receiver<HomeDnsUpstreamReply> responses;
    std::optional<HomeDnsUpstreamConnection> connection;
};

// The upstream side of one connection: the loop, then the close.
platform::runtime::Task<std::expected<void, errors::ServiceError>> run_home_dns_tcp_upstream(
    HomeDnsResolverContext context, platform::runtime::mpsc::Receiver<HomeDnsTcpQuery> queries,
    platform::runtime::mpsc::Sender<HomeDnsTcpAnswer> answers);

// The loop over a slot its caller closes afterwards.
platform::runtime::Task<std::expected<void, errors::ServiceError>> run_home_dns_resolver(
    HomeDnsResolverContext& context, std::shared_ptr<HomeDnsUpstream> upstream,
    platform::runtime::mpsc::Receiver<HomeDnsTcpQuery>& queries,
    platform::runtime::mpsc::Sender<HomeDnsTcpAnswer> answers);

// Stops and waits for the reader, lets the connection go and drops the
// answer items already waiting. Never fails.
platform::runtime::Task<void> close_home_dns_upstream(HomeDnsUpstream& upstream);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
