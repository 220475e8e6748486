/*
 * Carries client UDP between the gateway's stack and host sockets. `run_gateway_udp` admits and
 * sorts incoming datagrams; each session task owns one connected socket and turns queued payloads
 * into sends and received bytes into `UdpResponse`s, which `inject_udp_response` writes to the
 * stack. The session table and the id counter are used by the main loop alone, so they need no
 * lock: a session reports its end through a channel instead of erasing itself. The injector's end
 * stops the main loop just as cancellation does.
 */
#include "mesh_vpn/gateway/udp/gateway_udp.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "mesh_vpn/errors/io_error.hpp"
#include "mesh_vpn/gateway/dns/gateway_dns.hpp"
#include "mesh_vpn/gateway/dns_upstreams.hpp"
#include "mesh_vpn/gateway/egress/egress_sockets.hpp"
#include "mesh_vpn/gateway/tcp/tcp_capacity.hpp"
#include "mesh_vpn/tun/tunnel_values.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/random_select.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::gateway::udp {

namespace {

namespace runtime = platform::runtime;
using platform::logging::field;
using runtime::Task;
using Datagram = std::vector<std::uint8_t>;

// An IP header without options plus the 8-byte UDP header: 20 + 8 for IPv4, 40 + 8 for IPv6. An
// MTU of 1500 leaves 1472 and 1452 bytes of payload.
constexpr std::size_t kIpv4UdpHeaders = 28;
constexpr std::size_t kIpv6UdpHeaders = 48;

// The leading family byte fixes how many address bytes follow, so two endpoints written in a row
// can't be read in two ways. The port goes high byte first: 8080 gives 31, 144.
void append_endpoint(std::vector<std::uint8_t>& out, const IpEndpoint& endpoint) {
    out.push_back(endpoint.address.is_ipv4() ? 4 : 6);
    const auto bytes = endpoint.address.bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.push_back(static_cast<std::uint8_t>(endpoint.port >> 8));
    out.push_back(static_cast<std::uint8_t>(endpoint.port));
}

// The comparison is on text, so the constants match only in the exact spelling `to_string`
// produces.
bool is_virtual_dns(const IpEndpoint& destination) {
    if (destination.port != gateway::kDnsPort) return false;
    const std::string address = tcpip::ip_wire::to_string(destination.address);
    return address == tun::kVirtualDnsV4 || address == tun::kVirtualDnsV6;
}

// Uses the TCP side's conversion, so a session connects to the same form of the address that the
// admission and refusal checks in `handle_datagram` looked at.
asio::ip::udp::endpoint to_udp_endpoint(const IpEndpoint& endpoint) {
    const asio::ip::tcp::endpoint host = tcp::to_host_endpoint(endpoint);
    return {host.address(), host.port()};
}

// The table's end of a session. Erasing the entry drops the queue's one sender, which closes the
// queue and makes a session still running leave.
struct SessionEntry {
    runtime::mpsc::Sender<Datagram> queue;
    std::uint64_t id = 0;
};

// What the main loop owns.
struct Gateway {
    GatewayUdpSettings settings;
    tcp::GatewayAdmissionPtr admission;
    runtime::CancellationToken cancel;
    runtime::mpsc::Sender<UdpResponse> responses;
    runtime::mpsc::Sender<UdpSessionEnded> ended;
    std::unordered_map<UdpFlowKey, SessionEntry, UdpFlowKeyHash> sessions;
    runtime::Semaphore dns_permits{kMaxGatewayDnsQueries};
    std::uint64_t counter = 0;
};

// Takes a permit without waiting: with 32 out, the next query is dropped with a warning and the
// main loop goes on. The permit moves into the query, so its slot stays taken while the query
// holds it.
void spawn_dns_query(Gateway& gateway, tcpip::udp::UdpDatagram datagram) {
    auto permit = gateway.dns_permits.try_acquire();
    if (!permit) {
        KLOG_WARN(kLogTarget, kDnsCapacityEvent);
        return;
    }
    dns::GatewayDnsQuery query{std::move(datagram),
                               std::move(*permit),
                               gateway.settings.dns_servers,
                               gateway.settings.ipv6_egress->load(std::memory_order_acquire),
                               gateway.settings.mtu,
                               gateway.responses,
                               gateway.admission,
                               gateway.cancel.child_token(),
                               gateway.settings.clock};
    runtime::spawn(dns::resolve_gateway_dns_query(std::move(query)));
}

void handle_datagram(Gateway& gateway, tcpip::udp::UdpDatagram datagram) {
    const asio::ip::tcp::endpoint destination = tcp::to_host_endpoint(datagram.destination);
    const asio::ip::tcp::endpoint source = tcp::to_host_endpoint(datagram.source);
    {
        const bool public_target = tcp::public_destination(destination);
        // Asked for every datagram, also for those of a running session, and before any permit,
        // socket or table entry is spent on it.
        if (!gateway.admission->admit_flow(source.address(), public_target)) return;
    }
    // Tested before the session table, so a query to the virtual address gets a task of its own
    // and never a session.
    if (is_virtual_dns(datagram.destination)) return spawn_dns_query(gateway, std::move(datagram));
    // Never the host's own loopback or link-local services.
    if (tcp::refused_egress_destination(destination.address())) return;

    UdpFlowKey key{datagram.source, datagram.destination};
    // Looked up before the capacity test, so a full table still serves the flows already in it.
    if (auto found = gateway.sessions.find(key); found != gateway.sessions.end()) {
        // `try_send` returns at once, so a session slow to send loses its own datagrams instead of
        // holding up other clients.
        if (!found->second.queue.try_send(std::move(datagram.payload)))
            KLOG_DEBUG(kLogTarget, kSessionQueueFullEvent,
                       field("source", tcpip::ip_wire::to_bracketed_string(key.source)),
                       field("destination", tcpip::ip_wire::to_bracketed_string(key.destination)));
        return;
    }
    if (gateway.sessions.size() >= kMaxUdpSessions) {
        KLOG_WARN(kLogTarget, kSessionCapacityEvent);
        return;
    }
    // Opened before an id or an entry exists: a failure leaves nothing to undo, and the flow's
    // next datagram tries afresh.
    auto socket = egress::connect_udp_socket(to_udp_endpoint(key.destination));
    if (!socket) {
        KLOG_WARN(kLogTarget, kEgressConnectFailedEvent, field("error", errors::to_string(socket.error())));
        return;
    }
    const std::uint64_t id = ++gateway.counter;
    // The first payload goes in before the task starts. The new queue is empty with 64 slots, so
    // this send finds room and its result can be ignored.
    auto [queue_tx, queue_rx] = runtime::mpsc::channel<Datagram>(kUdpSessionQueueSlots);
    (void)queue_tx.try_send(std::move(datagram.payload));
    gateway.sessions.insert_or_assign(key, SessionEntry{std::move(queue_tx), id});
    runtime::spawn(run_udp_egress_socket(std::move(*socket), key, std::move(queue_rx), gateway.responses, gateway.ended,
                                         gateway.cancel.child_token(), id, gateway.settings.clock));
}

// A notice removes only the session that sent it: one with id 7 leaves an entry with id 8 under
// the same key alone, and one whose key is gone does nothing.
void session_ended(Gateway& gateway, const UdpSessionEnded& notice) {
    const auto found = gateway.sessions.find(notice.key);
    if (found != gateway.sessions.end() && found->second.id == notice.session_id) gateway.sessions.erase(found);
}

struct Stopped {};
using MainEvent = std::variant<Stopped, UdpSessionEnded, tcpip::udp::UdpDatagram>;

Task<MainEvent> next_ended(runtime::mpsc::Receiver<UdpSessionEnded>& ended) {
    std::optional<UdpSessionEnded> notice = co_await ended.receive();
    // The loop holds a sender itself, so the channel never closes under it.
    if (!notice) co_return Stopped{};
    co_return std::move(*notice);
}

Task<MainEvent> next_datagram(tcpip::udp::StackUdpReceiver& receiver) {
    std::optional<tcpip::udp::UdpDatagram> datagram = co_await receiver.receive_stack_datagram();
    if (!datagram) co_return Stopped{};
    co_return std::move(*datagram);
}

// Keeps the token by reference, so the caller's token must outlive the task; the main loop passes
// tokens from its own frame.
Task<MainEvent> cancelled(const runtime::CancellationToken& cancel) {
    co_await cancel.cancelled();
    co_return Stopped{};
}

// Session events.
struct Leave {};
struct QueueClosed {};
struct Received {
    std::expected<std::size_t, errors::IoError> length;
};
using SessionEvent = std::variant<Leave, QueueClosed, Datagram, Received>;

Task<SessionEvent> session_cancelled(const runtime::CancellationToken& cancel) {
    co_await cancel.cancelled();
    co_return Leave{};
}

// The deadline is a fixed instant, not a span: making this wait anew on each pass of the session
// loop doesn't extend the session's life.
Task<SessionEvent> session_idle(runtime::Clock& clock, runtime::Instant deadline) {
    (void)co_await clock.alarm_until(deadline);
    co_return Leave{};
}

Task<SessionEvent> session_queue(runtime::mpsc::Receiver<Datagram>& queue) {
    std::optional<Datagram> next = co_await queue.receive();
    if (!next) co_return QueueClosed{};
    co_return std::move(*next);
}

Task<SessionEvent> session_receive(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer) {
    std::expected<std::size_t, errors::IoError> got = co_await egress::receive_connected_datagram(socket, buffer);
    co_return Received{std::move(got)};
}

// Everything a response waits for: the token or the stack's room.
struct InjectStop {};
using InjectEvent = std::variant<InjectStop, UdpResponse>;

Task<InjectEvent> next_response(runtime::mpsc::Receiver<UdpResponse>& responses) {
    std::optional<UdpResponse> next = co_await responses.receive();
    if (!next) co_return InjectStop{};
    co_return std::move(*next);
}

Task<InjectEvent> inject_cancelled(const runtime::CancellationToken& cancel) {
    co_await cancel.cancelled();
    co_return InjectStop{};
}

// The injector, and the mark of its end: without it no answer reaches a
// client, so the main loop ends too.
Task<void> run_injector(Task<void> injector, runtime::CancellationToken ended) {
    co_await std::move(injector);
    ended.cancel();
}

Task<std::expected<void, tcpip::stack_error::StackIoError>> stack_ready(tcpip::udp::StackUdpSender& sink) {
    co_return co_await sink.ready();
}

}  // namespace

Task<void> run_gateway_udp(tcpip::udp::StackUdpSocket socket, GatewayUdpSettings settings,
                           tcp::GatewayAdmissionPtr admission, runtime::CancellationToken cancel) {
    auto [responses_tx, responses_rx] = runtime::mpsc::channel<UdpResponse>(kUdpResponseSlots);
    auto [ended_tx, ended_rx] = runtime::mpsc::channel<UdpSessionEnded>(kUdpEndedSlots);
    // Separate from `cancel`, so that the injector's end stops this loop without firing the
    // caller's token.
    const runtime::CancellationToken injector_ended;
    // `mtu` and `counters` are read here, before `settings` is moved into the gateway below. The
    // socket is split: the injector owns the sender, the loop keeps the receiver.
    auto injecting =
        inject_udp_response(std::move(socket.sender), std::move(responses_rx), settings.mtu, settings.counters, cancel);
    auto injector = runtime::spawn(run_injector(std::move(injecting), injector_ended));
    Gateway gateway{std::move(settings),     std::move(admission), cancel,
                    std::move(responses_tx), std::move(ended_tx),  {}};
    for (;;) {
        auto stop = cancelled(gateway.cancel);
        auto injector_gone = cancelled(injector_ended);
        auto ended = next_ended(ended_rx);
        auto datagram = next_datagram(socket.receiver);
        // The random choice gives no wait a standing priority, so a steady flow of datagrams can't
        // keep end notices or a stop from being seen.
        auto woke = co_await runtime::random_select(std::move(stop), std::move(injector_gone), std::move(ended),
                                                    std::move(datagram));
        MainEvent event = std::visit([](auto& e) { return std::move(e); }, woke);
        if (std::holds_alternative<Stopped>(event)) break;
        if (auto* notice = std::get_if<UdpSessionEnded>(&event)) {
            session_ended(gateway, *notice);
            continue;
        }
        handle_datagram(gateway, std::move(std::get<tcpip::udp::UdpDatagram>(event)));
    }
    // The sessions' queues close with the table; the injector ends once
    // every sender is gone or the token fires.
    gateway.sessions.clear();
}

Task<void> inject_udp_response(tcpip::udp::StackUdpSender sink, runtime::mpsc::Receiver<UdpResponse> responses,
                               std::uint16_t mtu, std::shared_ptr<GatewayUdpCounters> counters,
                               runtime::CancellationToken cancel) {
    for (;;) {
        auto stop = inject_cancelled(cancel);
        auto next = next_response(responses);
        auto woke = co_await runtime::random_select(std::move(stop), std::move(next));
        InjectEvent event = std::visit([](auto& e) { return std::move(e); }, woke);
        auto* response = std::get_if<UdpResponse>(&event);
        if (!response) co_return;
        const std::size_t headers = response->to.address.is_ipv4() ? kIpv4UdpHeaders : kIpv6UdpHeaders;
        // At an MTU of 1500 an IPv4 payload of 1472 bytes passes and one of 1473 is dropped. Only
        // this answer is lost; the loop goes on with the next.
        if (response->payload.size() + headers > mtu) {
            counters->oversize_responses.fetch_add(1, std::memory_order_relaxed);
            KLOG_DEBUG(kLogTarget, kResponseTooLargeEvent,
                       field("source", tcpip::ip_wire::to_bracketed_string(response->from)),
                       field("destination", tcpip::ip_wire::to_bracketed_string(response->to)),
                       field("bytes", response->payload.size()), field("mtu", mtu));
            continue;
        }
        // A stack without room can hold the task here, so the token is watched a second time. A
        // failed wait ends up in `sent` below, where one branch logs it together with a refused
        // write.
        auto cancel_wait = cancel.cancelled();
        auto ready_wait = stack_ready(sink);
        auto readied = co_await runtime::select(std::move(cancel_wait), std::move(ready_wait));
        if (readied.index() == 0) co_return;
        auto& ready = std::get<1>(readied);
        auto sent = ready ? sink.send_udp_datagram_to_stack(response->payload, response->from, response->to)
                          : std::expected<void, tcpip::stack_error::StackIoError>(std::unexpected(ready.error()));
        if (!sent) {
            KLOG_ERROR(kLogTarget, kInjectionFailedEvent, field("error", sent.error().message()));
            // Returning destroys the receiver, so the sessions' next sends of answers fail and end
            // them, while `run_injector` stops the main loop.
            co_return;
        }
    }
}

Task<void> run_udp_egress_socket(asio::ip::udp::socket socket, UdpFlowKey key, runtime::mpsc::Receiver<Datagram> queue,
                                 runtime::mpsc::Sender<UdpResponse> responses,
                                 runtime::mpsc::Sender<UdpSessionEnded> ended, runtime::CancellationToken cancel,
                                 std::uint64_t session_id, std::shared_ptr<runtime::Clock> clock) {
    {
        // The enclosing block ends before the notice is sent, so this 65,535-byte buffer is freed
        // before a possible wait for room in the `ended` channel.
        std::vector<std::uint8_t> buffer(kUdpEgressReceiveBuffer, 0);
        runtime::Instant idle = clock->now() + kUdpSessionIdleLimit;
        bool running = true;
        while (running) {
            auto stop = session_cancelled(cancel);
            auto expiry = session_idle(*clock, idle);
            auto next = session_queue(queue);
            auto received = session_receive(socket, buffer);
            auto woke = co_await runtime::random_select(std::move(stop), std::move(expiry), std::move(next),
                                                        std::move(received));
            SessionEvent event = std::visit([](auto& e) { return std::move(e); }, woke);
            if (auto* datagram = std::get_if<Datagram>(&event)) {
                std::expected<void, errors::IoError> sent = co_await egress::send_connected_datagram(socket, *datagram);
                if (!sent) {
                    KLOG_WARN(kLogTarget, kEgressSendFailedEvent, field("error", errors::to_string(sent.error())));
                    break;
                }
                // Traffic in either direction moves the deadline: a datagram sent at second 40
                // keeps the session until second 100.
                idle = clock->now() + kUdpSessionIdleLimit;
            } else if (auto* got = std::get_if<Received>(&event)) {
                if (!got->length) {
                    KLOG_WARN(kLogTarget, kEgressReceiveFailedEvent,
                              field("error", errors::to_string(got->length.error())));
                    break;
                }
                idle = clock->now() + kUdpSessionIdleLimit;
                // The key's ends swap roles, so the answer appears to come from the address the
                // client wrote to. The payload is a copy cut to the received length, since the
                // next receive overwrites the buffer.
                UdpResponse response{
                    Datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got->length)),
                    key.destination, key.source};
                // Waits for room instead of dropping the answer; meanwhile the session's own queue
                // isn't read and fills up to its 64 slots.
                auto send = responses.send(std::move(response));
                auto delivered = co_await std::move(send);
                // False once the injector's receiver is gone: with nobody to deliver answers, the
                // session ends.
                running = delivered.has_value();
            } else {
                running = false;
            }
        }
    }
    // Reached from each exit of the loop above; without it the key would stay in the table and use
    // up one of its 512 places. The result is ignored, since a main loop that is gone needs no
    // notice.
    auto notice = ended.send(UdpSessionEnded{key, session_id});
    (void)co_await std::move(notice);
}

}  // namespace korvane::mesh_vpn::gateway::udp

namespace korvane::mesh_vpn::gateway {

// Equal keys give equal bytes, as the table needs. One endpoint takes at most 1 + 16 + 2 = 19
// bytes, so 38 hold a key without growing; an IPv4 pair uses 14.
std::size_t UdpFlowKeyHash::operator()(const UdpFlowKey& key) const {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(2 * 19);
    udp::append_endpoint(bytes, key.source);
    udp::append_endpoint(bytes, key.destination);
    return hash_.hash_bytes(bytes);
}

}  // namespace korvane::mesh_vpn::gateway
