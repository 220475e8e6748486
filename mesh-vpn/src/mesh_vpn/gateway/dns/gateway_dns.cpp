/*
 * Answers one DNS query from a client of the gateway and sends the reply back through a response
 * channel. A local name is looked up on this host first; if that gives no reply, the query may get
 * an empty AAAA answer, and otherwise goes to all upstream servers at once. The exchange picks the
 * best matching answer and fits it to the client's packet size. Cancellation ends both the
 * upstream wait and the final send, and a query without a reply ends silently.
 */
#include "mesh_vpn/gateway/dns/gateway_dns.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "mesh_vpn/dns/dns_message.hpp"
#include "mesh_vpn/gateway/dns_upstreams.hpp"
#include "mesh_vpn/gateway/egress/egress_sockets.hpp"
#include "mesh_vpn/mdns/bridge/mdns_packets.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/task_set.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::gateway::dns {

namespace {

namespace runtime = platform::runtime;
using platform::logging::field;
using runtime::Task;
using Bytes = std::vector<std::uint8_t>;
using LocalAddresses = std::expected<std::vector<asio::ip::address>, std::string>;

// Every upstream answer is read whole (up to the largest UDP payload), so
// one that exceeds the client's limit is seen as such rather than cut.
constexpr std::uint16_t kWholeAnswerLimit = 65'535;

// Without the comparison, a small mtu would make the difference negative and the cast would wrap
// it to a large limit. At 0, every non-empty upstream answer counts as too long.
std::uint16_t payload_limit(std::uint16_t mtu) {
    return mtu >= kDnsPacketHeadroom ? static_cast<std::uint16_t>(mtu - kDnsPacketHeadroom) : 0;
}

// One server's attempt; owns what the attempt reads until it ends. Its
// answer, or nothing (no DNS message is empty).
Task<Bytes> ask_server(std::shared_ptr<runtime::Clock> clock, std::shared_ptr<const Bytes> query,
                       asio::ip::udp::endpoint server) {
    // The local address must be of the server's family for the socket to reach it; port 0 lets the
    // system choose a free one.
    const asio::ip::udp::endpoint local(server.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0);
    auto attempt = egress::query_dns_upstream_udp(*clock, local, server, *query, kWholeAnswerLimit);
    std::optional<Bytes> answer = co_await std::move(attempt);
    co_return std::move(answer).value_or(Bytes{});
}

Task<std::optional<LocalAddresses>> lookup_local_name(std::string name, runtime::Clock& clock) {
    // getaddrinfo blocks, so it runs off the reactor. It cannot be interrupted either, so the
    // closure owns the name and may outlast this coroutine after the deadline.
    auto lookup = runtime::spawn_blocking([name = std::move(name)] { return resolve_local_name_blocking(name); });
    auto joined = lookup.join();
    auto bounded = co_await runtime::deadline(clock, clock.now() + kLocalResolutionLimit, std::move(joined));
    // Two layers are unwrapped: an empty outer value means the deadline passed, an empty inner one
    // that the job gave no result. Each path returns a filled optional, which is why the caller
    // dereferences it unchecked.
    if (!bounded) co_return LocalAddresses(std::unexpected(std::string(kLocalResolutionTimedOutText)));
    if (!*bounded) co_return LocalAddresses(std::unexpected(std::string("local name lookup did not run")));
    co_return std::move(**bounded);
}

Task<bool> token_fired(const runtime::CancellationToken& cancel) {
    co_await cancel.cancelled();
    co_return true;
}

Task<bool> response_sent(runtime::mpsc::Sender<UdpResponse>& responses, UdpResponse response) {
    auto send = responses.send(std::move(response));
    auto sent = co_await std::move(send);
    co_return sent.has_value();
}

// The first attempt to end, or none once all have; nothing on cancellation.
using AttemptOutcome = std::optional<runtime::JoinResult<Bytes>>;
Task<std::optional<AttemptOutcome>> next_attempt(runtime::TaskSet<Bytes>& attempts,
                                                 const runtime::CancellationToken& cancel) {
    auto stop = token_fired(cancel);
    auto next = attempts.join_next();
    auto woke = co_await runtime::select(std::move(stop), std::move(next));
    // Index 0 is the cancellation branch because it was passed to select first; swapping the
    // arguments would swap the meaning.
    if (woke.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(woke));
}

}  // namespace

std::optional<Bytes> truncated_dns_answer(std::span<const std::uint8_t> query) {
    // The server failure supplies a header and question matching the query. Byte 2 then gains the
    // TC bit, and the mask on byte 3 clears the response code: 0x82 (SERVFAIL) becomes 0x80 (no
    // error), so the client sees truncation and not failure.
    auto answer = mesh_vpn::dns::build_dns_server_failure(query);
    if (!answer) return std::nullopt;
    (*answer)[2] = static_cast<std::uint8_t>((*answer)[2] | (mesh_vpn::dns::kDnsFlagTc >> 8));
    (*answer)[3] = static_cast<std::uint8_t>((*answer)[3] & 0xF0);
    return std::move(*answer);
}

LocalAddresses resolve_local_name_blocking(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name.c_str(), "0", &hints, &found);
    if (status != 0) {
        // EAI_SYSTEM means the real cause is in errno, which must be read before another call can
        // change it.
        if (status == EAI_SYSTEM) return std::unexpected(std::string(std::strerror(errno)));
        return std::unexpected(std::string(::gai_strerror(status)));
    }
    std::vector<asio::ip::address> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            asio::ip::address_v4::bytes_type bytes{};
            std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
            addresses.emplace_back(asio::ip::address_v4(bytes));
        } else if (entry->ai_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            asio::ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
            // The scope id is kept because a link-local address is ambiguous without its
            // interface; equal bytes with different scopes remain separate entries.
            addresses.emplace_back(asio::ip::address_v6(bytes, v6->sin6_scope_id));
        }
    }
    ::freeaddrinfo(found);
    // Asio orders IPv4 before IPv6, then by bytes.
    std::sort(addresses.begin(), addresses.end());
    // getaddrinfo may list an address once per socket type. unique drops only neighbouring
    // duplicates, so the sort has to come first.
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return addresses;
}

Task<std::optional<Bytes>> exchange_gateway_dns_upstream(std::vector<platform::records::IpAddress> servers, Bytes query,
                                                         std::uint16_t mtu, runtime::CancellationToken cancel,
                                                         std::shared_ptr<runtime::Clock> clock) {
    if (servers.empty()) co_return std::nullopt;
    const std::uint16_t limit = payload_limit(mtu);
    const auto parsed = mesh_vpn::dns::parse_dns_message(query);
    // The bounds stay ordered even for tiny packets: a limit of 0 gives 0 and 1. The query sent on
    // is a changed copy, while the original is kept for matching and for the truncated answer.
    auto forwarded = std::make_shared<const Bytes>(mesh_vpn::dns::clamp_edns_udp_payload_size(
        query, std::min(kSmallestEdnsPayload, limit), std::max<std::uint16_t>(limit, 1)));
    runtime::TaskSet<Bytes> attempts;
    for (const auto& server : servers)
        attempts.spawn(ask_server(clock, forwarded, asio::ip::udp::endpoint(server, kDnsPort)));

    // The first answer of each lesser class is held back while other servers may still give a
    // positive one.
    std::optional<Bytes> negative;
    std::optional<Bytes> other;
    for (;;) {
        auto waiting = next_attempt(attempts, cancel);
        std::optional<AttemptOutcome> ended = co_await std::move(waiting);
        if (!ended) co_return std::nullopt;  // cancelled
        if (!*ended) break;                  // every attempt has finished
        if (!**ended || (**ended)->empty() || !parsed) continue;
        Bytes reply = std::move(***ended);
        const auto kind = egress::match_dns_response(*parsed, reply);
        if (!kind) continue;
        // With a limit of 1200, a 1400-byte answer is replaced by a truncated one and ranked as
        // `other`, so a fitting answer from another server can still win.
        if (reply.size() > limit) {
            // Too long for the client's packet: it asks again over TCP.
            auto truncated = truncated_dns_answer(query);
            if (truncated && !other) other = std::move(*truncated);
            continue;
        }
        switch (*kind) {
            case egress::DnsUpstreamAnswerClass::Positive: co_return reply;
            case egress::DnsUpstreamAnswerClass::Negative:
                if (!negative) negative = std::move(reply);
                break;
            case egress::DnsUpstreamAnswerClass::Other:
                if (!other) other = std::move(reply);
                break;
        }
    }
    // No positive answer came, so a negative one goes ahead of anything else, even if it arrived
    // later.
    if (negative) co_return negative;
    co_return other;
}

Task<void> resolve_gateway_dns_query(GatewayDnsQuery query) {
    const Bytes& payload = query.datagram.payload;
    std::optional<Bytes> reply;
    bool ask_servers_only = false;
    if (const auto local = mdns::parse_mdns_query_name(payload)) {
        auto lookup = lookup_local_name(local->name, *query.clock);
        std::optional<LocalAddresses> found = co_await std::move(lookup);
        if (!found->has_value()) {
            KLOG_DEBUG(kLogTarget, kLocalResolutionFailedEvent, field("error", found->error()));
            // A failed lookup says nothing about the name, so the AAAA shortcut is skipped and the
            // servers decide. A lookup that succeeds with no addresses leaves the shortcut open.
            ask_servers_only = true;
        } else if (!(*found)->empty()) {
            reply = mdns::encode_mdns_reply(payload, *local, **found, query.mtu);
        }
    }
    if (!reply && !ask_servers_only && !query.ipv6_egress) reply = gateway::empty_aaaa_answer(payload);
    if (!reply) {
        auto exchange = exchange_gateway_dns_upstream(query.servers, payload, query.mtu, query.cancel, query.clock);
        reply = co_await std::move(exchange);
    }
    if (!reply) co_return;
    const asio::ip::address client = tcp::to_host_endpoint(query.datagram.source).address();
    if (!query.admission->admit_flow(client, true)) co_return;
    // Racing the send against cancellation keeps a send that is still waiting from holding this
    // task. The reply takes the query's two endpoints in reverse, destination before source.
    auto stop = token_fired(query.cancel);
    auto send = response_sent(query.responses,
                              UdpResponse{std::move(*reply), query.datagram.destination, query.datagram.source});
    (void)co_await runtime::select(std::move(stop), std::move(send));
}

}  // namespace korvane::mesh_vpn::gateway::dns
