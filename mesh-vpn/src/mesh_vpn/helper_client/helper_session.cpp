#include "mesh_vpn/helper_client/helper_session.hpp"

#include <random>
#include <utility>
#include <variant>

#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::helper_client {

namespace {

namespace runtime = platform::runtime;
using errors::ServiceError;
using home_helper::protocol::classify_helper_failure;
using home_helper::protocol::decode_helper_reply;
using home_helper::protocol::helper_failure_to_error;
using home_helper::protocol::HelperFailureKind;
using home_helper::protocol::new_helper_failure;
using platform::io::OwnedFd;
using platform::logging::field;
using runtime::SelectValue;
using runtime::Task;

using Connected = std::expected<home_helper::records::HelperSocket, ServiceError>;
using StateSender = runtime::watch::Sender<std::optional<HelperFailure>>;

constexpr std::string_view kLogTarget = "mesh_vpn::home_helper::client";

ServiceError state_error(std::string_view text) {
    return ServiceError{ServiceError::State{std::string(text)}};
}

ServiceError service_not_running() {
    return ServiceError{ServiceError::NativeHome{errors::NativeHomeUnavailable::HelperUnavailable}};
}

// A fair coin per wait: which of two equal waits is polled first.
bool first_goes_first() {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return (engine() & 1U) != 0;
}

// Waits on both and continues with the first to complete, neither having
// priority: when both are ready, the one polled first is chosen at random.
template <class A, class B>
Task<std::variant<SelectValue<A>, SelectValue<B>>> select_fairly(Task<A> a, Task<B> b) {
    using Out = std::variant<SelectValue<A>, SelectValue<B>>;
    if (first_goes_first()) {
        auto result = co_await runtime::select(std::move(a), std::move(b));
        Out out = result.index() == 0 ? Out(std::in_place_index<0>, std::move(std::get<0>(result)))
                                      : Out(std::in_place_index<1>, std::move(std::get<1>(result)));
        co_return out;
    }
    auto result = co_await runtime::select(std::move(b), std::move(a));
    Out out = result.index() == 0 ? Out(std::in_place_index<1>, std::move(std::get<0>(result)))
                                  : Out(std::in_place_index<0>, std::move(std::get<1>(result)));
    co_return out;
}

// The runtime hands a task's value back through a default-constructed slot,
// which a socket does not have.
Task<std::optional<Connected>> connect_held(HelperEndpoint endpoint) {
    co_return co_await home_helper::records::connect_helper_socket(std::move(endpoint));
}

// A record nobody asked for: a Failed reply's failure, anything else the
// unexpected-message failure. The record and its descriptor go.
void publish_state_change(StateSender& state, HelperRecord record) {
    auto decoded = decode_helper_reply(record.bytes);
    const auto* failed = decoded ? std::get_if<HelperReply::Failed>(&decoded->kind) : nullptr;
    HelperFailure failure = failed != nullptr
                                ? failed->failure
                                : new_helper_failure(HelperFailureKind::InvalidRequest, kHelperUnexpectedMessageText);
    state.send_replace(std::optional<HelperFailure>(std::move(failure)));
}

// Owns the socket for the whole session: one request in flight, each reply
// to the caller that sent the request, unasked records on the state watch.
Task<void> run_helper_connection(home_helper::records::HelperSocket socket, runtime::mpsc::Receiver<HelperCall> calls,
                                 StateSender state) {
    std::optional<runtime::oneshot::Sender<HelperCallAnswer>> pending;
    for (;;) {
        std::vector<std::uint8_t> buffer(kHelperReceiveBufferBytes);
        OwnedFd slot;
        std::expected<std::size_t, ServiceError> received;
        if (!pending) {
            auto first = co_await select_fairly(calls.receive(),
                                                home_helper::records::receive_helper_record(socket, buffer, &slot));
            if (first.index() == 0) {
                std::optional<HelperCall> call = std::move(std::get<0>(first));
                if (!call) break;
                auto sent = co_await home_helper::records::send_helper_record(socket, call->request);
                if (!sent) {
                    KLOG_DEBUG(kLogTarget, "Korvane VPN service closed the connection before the request",
                               field("error", errors::to_string(sent.error())));
                }
                pending.emplace(std::move(call->reply));
                continue;
            }
            received = std::move(std::get<1>(first));
        } else {
            received = co_await home_helper::records::receive_helper_record(socket, buffer, &slot);
        }
        if (!received) {
            KLOG_WARN(kLogTarget, "Korvane VPN service connection failed",
                      field("error", errors::to_string(received.error())));
            break;
        }
        if (*received == 0) break;
        buffer.resize(*received);
        HelperRecord record{std::move(buffer), std::move(slot)};
        if (pending) {
            auto reply = std::move(*pending);
            pending.reset();
            // A caller that gave up leaves the record, and its descriptor, to go here.
            (void)std::move(reply).send(HelperCallAnswer(std::move(record)));
            continue;
        }
        publish_state_change(state, std::move(record));
    }
    if (pending) {
        auto reply = std::move(*pending);
        pending.reset();
        (void)std::move(reply).send(HelperCallAnswer(std::unexpected(helper_connection_ended_error())));
    }
    {
        // Watchers see the channel close.
        StateSender gone = std::move(state);
    }
    calls.close();
    while (calls.try_receive()) {
    }
}

Task<std::expected<HelperAnswer, ServiceError>> call_through(runtime::mpsc::Sender<HelperCall>& calls,
                                                             const HelperStateWatch& state, runtime::Clock& clock,
                                                             HelperRequest request) {
    auto encoded = home_helper::protocol::encode_helper_request(request);
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    const auto bytes = encoded->bytes();
    auto reply = runtime::oneshot::channel<HelperCallAnswer>();
    HelperCall call{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(reply.first)};
    auto queued = co_await calls.send(std::move(call));
    if (!queued) co_return std::unexpected(helper_connection_closed_error(state));
    const auto due = clock.now() + kHelperReplyDeadline;
    auto answer = co_await runtime::deadline(clock, due, reply.second.receive());
    if (!answer) co_return std::unexpected(state_error(kHelperNoAnswerText));
    // An error the connection task sent gives way to what the session published.
    if (!*answer || !**answer) co_return std::unexpected(helper_connection_closed_error(state));
    HelperRecord record = std::move(***answer);
    auto decoded = decode_helper_reply(record.bytes);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    HelperAnswer out{std::move(*decoded), std::move(record)};
    co_return out;
}

// Only an Acknowledged reply is success; a descriptor that came along closes.
std::expected<void, ServiceError> require_acknowledged(const std::expected<HelperAnswer, ServiceError>& answer) {
    if (!answer) return std::unexpected(answer.error());
    if (!answer->reply.is<HelperReply::Acknowledged>()) return std::unexpected(unexpected_helper_answer(answer->reply));
    return {};
}

}  // namespace

HelperFailure helper_connection_ended_failure() {
    return new_helper_failure(HelperFailureKind::State, kHelperEndedText);
}

ServiceError helper_connection_ended_error() {
    return helper_failure_to_error(helper_connection_ended_failure());
}

ServiceError helper_connection_closed_error(const HelperStateWatch& state) {
    const std::optional<HelperFailure> failure = state.borrow();
    if (failure) return helper_failure_to_error(*failure);
    return helper_connection_ended_error();
}

Task<std::expected<HelperSession, ServiceError>> open_helper_session(HelperEndpoint endpoint,
                                                                     std::shared_ptr<runtime::Clock> clock) {
    auto connected = co_await runtime::timeout(*clock, kHelperConnectDeadline, connect_held(endpoint));
    if (!connected || !*connected) co_return std::unexpected(service_not_running());
    auto& socket = **connected;
    if (!socket) {
        if (socket.error().is<ServiceError::Io>()) {
            KLOG_WARN(kLogTarget, "Korvane VPN service is unavailable",
                      field("error", errors::to_string(socket.error())));
            co_return std::unexpected(service_not_running());
        }
        co_return std::unexpected(std::move(socket.error()));
    }
    auto calls = runtime::mpsc::channel<HelperCall>(kHelperCallQueue);
    auto state = runtime::watch::channel<std::optional<HelperFailure>>(std::nullopt);
    auto shared = std::make_shared<HelperSessionShared>(calls.first, state.second, clock);
    auto connection =
        runtime::spawn(run_helper_connection(std::move(*socket), std::move(calls.second), std::move(state.first)));
    HelperSession session{std::move(endpoint), std::move(calls.first), std::move(state.second), std::move(shared),
                          std::move(connection)};
    co_return session;
}

Task<std::expected<HelperAnswer, ServiceError>> call_helper_service(HelperSession& session, HelperRequest request) {
    return call_through(session.calls, session.state, *session.shared->clock, std::move(request));
}

Task<std::expected<HelperAnswer, ServiceError>> call_helper_service(HelperSessionHandle handle, HelperRequest request) {
    co_return co_await call_through(handle->calls, handle->state, *handle->clock, std::move(request));
}

ServiceError unexpected_helper_answer(const HelperReply& reply) {
    if (const auto* failed = std::get_if<HelperReply::Failed>(&reply.kind))
        return helper_failure_to_error(failed->failure);
    return errors::ServiceError{ServiceError::Protocol{std::string(kHelperUnexpectedAnswerText)}};
}

Task<std::expected<void, ServiceError>> release_helper_session(HelperSession session) {
    HelperRequest request{HelperRequest::Release{}};
    auto answer = co_await call_helper_service(session, std::move(request));
    auto outcome = require_acknowledged(answer);
    session.connection.abort();
    co_return outcome;
}

Task<std::expected<void, ServiceError>> release_after_packet_service(HelperSession session,
                                                                     std::expected<void, ServiceError> outcome) {
    HelperRequest request{HelperRequest::Release{}};
    auto answer = co_await call_helper_service(session, std::move(request));
    auto released = require_acknowledged(answer);
    // The service reads the Release only after it has sent the reason of an
    // end it made itself: by now that reason is on the state watch, or it
    // came as the Release's answer.
    std::optional<HelperFailure> ended = session.state.borrow();
    if (!ended && answer) {
        if (const auto* failed = std::get_if<HelperReply::Failed>(&answer->reply.kind)) ended = failed->failure;
    }
    session.connection.abort();
    if (outcome) co_return released;
    if (ended) co_return std::unexpected(classify_helper_failure(*ended));
    co_return outcome;
}

Task<std::expected<void, ServiceError>> add_helper_relays(HelperSessionHandle handle,
                                                          std::vector<SocketAddress> relays) {
    auto permit = co_await handle->relay_lock.acquire();
    if (!permit) co_return std::unexpected(helper_connection_closed_error(handle->state));
    HelperRelayState& state = handle->relays;
    std::set<IpAddress> fresh;
    for (const auto& relay : relays) {
        // 127.0.0.0/8 and ::1 never leave this computer.
        if (relay.address.is_loopback() || state.known.contains(relay.address)) continue;
        fresh.insert(relay.address);
    }
    if (fresh.empty()) co_return std::expected<void, ServiceError>{};
    if (!state.activated) {
        state.known.insert(fresh.begin(), fresh.end());
        co_return std::expected<void, ServiceError>{};
    }
    HelperRequest request{HelperRequest::AddRelays{std::vector<IpAddress>(fresh.begin(), fresh.end())}};
    auto answer = co_await call_helper_service(handle, std::move(request));
    auto outcome = require_acknowledged(answer);
    if (outcome) state.known.insert(fresh.begin(), fresh.end());
    co_return outcome;
}

Task<std::expected<void, ServiceError>> wait_helper_state_change(
    HelperSession& session, Task<std::expected<void, ServiceError>> packet_service) {
    auto first = co_await select_fairly(std::move(packet_service), session.state.changed());
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    std::optional<HelperFailure> failure;
    if (std::get<1>(first)) failure = session.state.borrow();
    if (!failure) failure = helper_connection_ended_failure();
    co_return std::unexpected(classify_helper_failure(*failure));
}

Task<std::expected<void, ServiceError>> wait_helper_state_change(
    HelperSession& session, Task<std::expected<void, ServiceError>> packet_service, runtime::CancellationToken stop,
    std::function<void(const ServiceError&)> stopped_with_error) {
    using Ended = runtime::JoinResult<std::expected<void, ServiceError>>;
    const auto service_result = [](Ended joined) -> std::expected<void, ServiceError> {
        if (!joined) return std::unexpected(state_error("Home packet service failed: " + joined.error().message()));
        return std::move(*joined);
    };
    auto service = runtime::spawn(std::move(packet_service));
    Task<Ended> joining = service.join();
    auto changing = session.state.changed();
    auto racing = select_fairly(std::move(joining), std::move(changing));
    auto first = co_await std::move(racing);
    if (first.index() == 0) co_return service_result(std::move(std::get<0>(first)));
    std::optional<HelperFailure> failure;
    if (std::get<1>(first)) failure = session.state.borrow();
    if (!failure) failure = helper_connection_ended_failure();
    stop.cancel();
    Ended joined = co_await service.join();
    auto ended = service_result(std::move(joined));
    if (!ended && stopped_with_error) stopped_with_error(ended.error());
    co_return std::unexpected(classify_helper_failure(*failure));
}

std::expected<tun::TunPacketDevice, ServiceError> attach_home_tunnel_fd(OwnedFd descriptor, std::string interface_name,
                                                                        std::uint32_t interface_index) {
    auto device = tun::TunDevice::adopt(std::move(descriptor));
    if (!device) {
        return std::unexpected(
            ServiceError{ServiceError::Tun{std::string(kHomeTunnelAttachText) + errors::to_string(device.error())}});
    }
    return tun::TunPacketDevice{std::move(interface_name), std::move(*device), interface_index};
}

}  // namespace korvane::mesh_vpn::helper_client
