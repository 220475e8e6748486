#include "mesh_vpn/userspace_gateway/home_forwarder/udp/home_udp_session.hpp"

#include <optional>
#include <random>
#include <span>
#include <variant>

#include "mesh_vpn/admission/home_authorization/authorized_flow.hpp"
#include "mesh_vpn/errors/io_error.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/gateway/egress/egress_sockets.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::udp {

namespace {

namespace rt = platform::runtime;
using admission::home_authorization::run_home_flow_authorized;
using errors::IoError;
using errors::ServiceError;
using Datagram = std::vector<std::uint8_t>;

struct QueueClosed {};
struct HostReceiveFailed {};
struct HostReply {
    std::size_t length;
};
using Event = std::variant<Datagram, QueueClosed, HostReply, HostReceiveFailed>;
template <class T>
using Step = std::expected<T, ServiceError>;

// Everything the session owns, declared so that destruction releases it in
// its order: the receive buffer first, the reservation last. Each step
// holds a reference to it, so an aborted session lets go of it only once
// the runner has dropped the step it was in.
struct Held {
    HomeUdpFlowReservation reservation;
    asio::ip::udp::socket socket;
    rt::mpsc::Receiver<Datagram> datagrams;
    HomeAuthorization authorization;
    std::shared_ptr<HomeUdpStackSender> stack_sender;
    rt::CancellationToken stop;
    rt::CancellationToken authorization_token;
    std::shared_ptr<rt::Clock> clock;
    IpEndpoint client;
    IpEndpoint destination;
    std::vector<std::uint8_t> buffer;
};
using HeldRef = std::shared_ptr<Held>;

bool coin() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return (generator() & 1U) != 0;
}

rt::Task<Event> queue_event(rt::mpsc::Receiver<Datagram>& datagrams) {
    std::optional<Datagram> next = co_await datagrams.receive();
    if (!next) co_return QueueClosed{};
    co_return std::move(*next);
}

rt::Task<Event> host_event(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer) {
    std::expected<std::size_t, IoError> got = co_await gateway::egress::receive_connected_datagram(socket, buffer);
    if (!got) co_return HostReceiveFailed{};
    co_return HostReply{*got};
}

// Either direction, the first drawn at random for this wait.
rt::Task<Event> either_event(HeldRef held) {
    const bool queue_first = coin();
    if (queue_first) {
        auto queue = queue_event(held->datagrams);
        auto host = host_event(held->socket, held->buffer);
        auto woke = co_await rt::select(std::move(queue), std::move(host));
        co_return std::visit([](auto& e) { return std::move(e); }, woke);
    }
    auto host = host_event(held->socket, held->buffer);
    auto queue = queue_event(held->datagrams);
    auto woke = co_await rt::select(std::move(host), std::move(queue));
    co_return std::visit([](auto& e) { return std::move(e); }, woke);
}

// Step 2: the next event, within 60 s of this wait's first poll.
rt::Task<Step<Event>> next_event(HeldRef held) {
    rt::Clock& clock = *held->clock;
    const rt::Instant limit = clock.now() + kHomeUdpIdleLimit;
    auto stopped = held->stop.cancelled();
    auto revoked = held->authorization_token.cancelled();
    auto either = either_event(held);
    auto event = rt::deadline(clock, limit, std::move(either));
    auto woke = co_await rt::select(std::move(stopped), std::move(revoked), std::move(event));
    switch (woke.index()) {
        case 0: co_return std::unexpected(ServiceError{ServiceError::State{std::string(kHomeUdpCancelledText)}});
        case 1: co_return std::unexpected(ServiceError{ServiceError::Security{std::string(kHomeUdpRevokedText)}});
        default: break;
    }
    rt::TimeoutResult<Event>& timed = std::get<2>(woke);
    if (!timed)
        co_return std::unexpected(
            ServiceError{ServiceError::ConnectionTimeout{home_udp_endpoint_text(held->destination)}});
    co_return std::move(*timed);
}

// Step 4: the client's datagram as one datagram to the destination.
rt::Task<Step<std::monostate>> send_to_destination(HeldRef held, Datagram datagram) {
    std::expected<void, IoError> sent = co_await gateway::egress::send_connected_datagram(held->socket, datagram);
    if (!sent) co_return std::unexpected(ServiceError{ServiceError::Io{std::move(sent.error())}});
    co_return std::monostate{};
}

ServiceError stack_send_failed(const tcpip::stack_error::StackIoError& error) {
    return ServiceError{ServiceError::State{std::string(kHomeUdpStackSendText) + error.message()}};
}

// Step 5 under the mutex: what the hand-off of one reply holds, released
// reply first, then the mutex, then the session's record.
struct StackHandOff {
    HeldRef held;
    rt::SemaphorePermit mutex;
    Datagram reply;
};

// A place in the stack's UDP input, then the reply from the destination to
// the client.
rt::Task<Step<std::monostate>> send_to_stack(StackHandOff hand_off) {
    Held& held = *hand_off.held;
    tcpip::udp::StackUdpSender& sender = held.stack_sender->sender();
    auto ready = co_await sender.ready();
    if (!ready) co_return std::unexpected(stack_send_failed(ready.error()));
    auto sent = sender.send_udp_datagram_to_stack(hand_off.reply, held.destination, held.client);
    if (!sent) co_return std::unexpected(stack_send_failed(sent.error()));
    co_return std::monostate{};
}

// One turn; false when the session ends. The datagram in hand moves into
// its step; the stack mutex is held by the step that hands a reply over.
rt::Task<bool> turn(const HeldRef& held) {
    auto wait = next_event(held);
    Step<Event> event = co_await run_home_flow_authorized(held->authorization, std::move(wait));
    if (!event) co_return false;
    if (auto* datagram = std::get_if<Datagram>(&*event)) {
        auto send = send_to_destination(held, std::move(*datagram));
        Step<std::monostate> sent = co_await run_home_flow_authorized(held->authorization, std::move(send));
        co_return sent.has_value();
    }
    if (auto* reply = std::get_if<HostReply>(&*event)) {
        Datagram copy(held->buffer.begin(), held->buffer.begin() + static_cast<std::ptrdiff_t>(reply->length));
        auto acquire = held->stack_sender->mutex().acquire();
        std::expected<rt::SemaphorePermit, rt::AcquireError> permit = co_await std::move(acquire);
        if (!permit) co_return false;
        auto send = send_to_stack(StackHandOff{held, std::move(*permit), std::move(copy)});
        Step<std::monostate> sent = co_await run_home_flow_authorized(held->authorization, std::move(send));
        co_return sent.has_value();
    }
    co_return false;  // queue closed, receive error
}

}  // namespace

std::string home_udp_endpoint_text(const IpEndpoint& endpoint) {
    return tcpip::ip_wire::to_bracketed_string(endpoint);
}

rt::Task<HomeUdpSessionEnd> run_home_udp_session(IpEndpoint client, IpEndpoint destination,
                                                 asio::ip::udp::socket socket, rt::mpsc::Receiver<Datagram> datagrams,
                                                 HomeAuthorization authorization,
                                                 std::shared_ptr<HomeUdpStackSender> stack_sender,
                                                 rt::CancellationToken stop, HomeUdpFlowReservation reservation,
                                                 std::uint64_t session_id) {
    {
        rt::CancellationToken authorization_token =
            admission::home_authorization::home_authorization_token(authorization);
        std::shared_ptr<rt::Clock> clock = authorization.shared()->shared_clock();
        HeldRef held = std::make_shared<Held>(std::move(reservation), std::move(socket), std::move(datagrams),
                                              std::move(authorization), std::move(stack_sender), std::move(stop),
                                              std::move(authorization_token), std::move(clock), client, destination,
                                              std::vector<std::uint8_t>(kHomeUdpReceiveBuffer, 0));
        while (co_await turn(held)) {
        }
    }
    co_return HomeUdpSessionEnd{client, destination, session_id};
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::udp
