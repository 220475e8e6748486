#include "relay/transport/direct_sender/session_packet_direct.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/pooled.hpp"
#include "quic/coding/shared_bytes.hpp"
#include "quic/streams/send_buffer.hpp"
#include "relay/circuit/circuit_store.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/crypto/encryption_error.hpp"
#include "relay/metrics/measure_send_phase.hpp"
#include "relay/transport/peer_authentication/peer_authentication.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::relay::transport {

namespace {

namespace rt = platform::runtime;
using metrics::SendPathKind;
using metrics::SendPhase;
using SessionPointer = std::shared_ptr<session::AuthenticatedSession>;

constexpr SendPathKind kDirectRow = SendPathKind::ReservedLiveSession;
// An envelope up to this size is copied into its stream, whose drained send
// buffer keeps a spare this large for the next one: no allocation, and the
// envelope's buffer goes back to its pool at once.
constexpr std::size_t kCopiedEnvelopeBytes = quic::streams::kKeptSpareBytes;

// A failure before the packet's write began.
std::unexpected<SessionSendError> fail(std::string text) {
    return std::unexpected(SessionSendError{std::move(text), true});
}

// A failure of the write or of a step that may have followed part of it.
std::unexpected<SessionSendError> fail_in_write(std::string text) {
    return std::unexpected(SessionSendError{std::move(text), false});
}

// The session with `target` (the caller's, borrowed until this ends),
// established or reused.
rt::Task<std::expected<SessionPointer, std::string>> authenticate(SessionSendNetwork& network,
                                                                  const SessionSendIdentity& identity,
                                                                  std::string_view target) {
    // A usable session needs no control sender: the one lookup the
    // authentication would start with, before the sender is made.
    if (auto usable = circuit::usable_peer_session(*identity.peer_sessions, target)) co_return usable;
    auto sender = network.peer_control_sender(identity, target);
    auto outcome = co_await authenticate_peer_session(identity.peer_sessions, std::string(target), std::move(sender));
    if (!outcome) co_return std::unexpected(session::to_string(outcome.error()));
    co_return std::move(*outcome);
}

struct SessionRouteReady {
    SessionPointer session;
    SessionSendRoute route;
    FirstHopView view;
};

// The peer session, the route and its first hop's view. `target` is the
// caller's, borrowed until this ends.
rt::Task<std::expected<SessionRouteReady, std::string>> session_route_ready(SessionSendNetwork& network,
                                                                            const SessionSendIdentity& identity,
                                                                            std::string_view target) {
    // A usable session is taken without starting the authentication.
    SessionPointer session = circuit::usable_peer_session(*identity.peer_sessions, target);
    if (!session) {
        auto authenticated = co_await authenticate(network, identity, target);
        if (!authenticated) co_return std::unexpected(std::move(authenticated.error()));
        session = std::move(*authenticated);
    }
    auto route = co_await network.await_route_to_target(identity, target);
    if (!route) co_return std::unexpected(std::move(route.error()));
    auto view = network.first_hop_identity_view(identity, *route);
    if (!view) co_return std::unexpected(std::move(view.error()));
    co_return SessionRouteReady{std::move(session), std::move(*route), std::move(*view)};
}

// The admission and the direct send of one prepared packet: the part of an
// attempt whose failures may be retried.
rt::Task<std::expected<void, AnyError>> admit_and_send(SessionSendNetwork& network, const SessionSendIdentity& identity,
                                                       const FirstHopView& view, PreparedSessionPacket packet,
                                                       PeerSessionGuard guard, metrics::RelayMetrics& metrics) {
    if (auto admitted = co_await network.admit_managed_payload(identity, view, packet); !admitted) {
        co_return std::unexpected(std::move(admitted.error()));
    }
    auto reservation = take_managed_reservation(std::move(packet.reservation));
    if (!reservation) co_return std::unexpected(std::move(reservation.error()));
    if (packet.envelope.size() <= kCopiedEnvelopeBytes) {
        auto copied = send_direct_envelope(view.connection, packet.envelope.bytes(), std::move(*reservation),
                                           packet.deadline, std::move(guard), metrics);
        co_return co_await std::move(copied);
    }
    // A larger one goes to the stream as it is: its buffer stays with the
    // stream until the relay has acknowledged it.
    const std::shared_ptr<const korvane::wire::FinishedBuffer> owner =
        platform::runtime::make_pooled_shared<korvane::wire::FinishedBuffer>(std::move(packet.envelope));
    auto shared = send_direct_envelope(view.connection, quic::SharedBytes::owned_by(owner, owner->bytes()),
                                       std::move(*reservation), packet.deadline, std::move(guard), metrics);
    co_return co_await std::move(shared);
}

// Nothing was written: the session changed, or the packet's signed time ran
// out before admission.
bool failed_before_write(const AnyError& failure) {
    return failure.chain_contains<SessionChanged>() || failure.chain_contains<SignedSessionPacketExpired>();
}

}  // namespace

rt::Task<std::expected<void, SessionSendError>> send_session_packet_direct(SessionSendNetwork& network,
                                                                           std::span<const std::uint8_t> local_identity,
                                                                           std::string_view target,
                                                                           SessionPayload payload,
                                                                           metrics::RelayMetrics& metrics) {
    if (payload.size() > kMaxSessionPayloadBytes) {
        co_return fail(crypto::EncryptionError(crypto::EncryptionError::Kind::PayloadTooLarge).message());
    }
    const std::optional<SessionSendIdentity> identity = network.registered_identity_entry(local_identity);
    if (!identity) co_return fail("live session identity is not registered");

    auto ready = co_await metrics::measure_send_phase(metrics, kDirectRow, SendPhase::SessionRouteReady,
                                                      session_route_ready(network, *identity, target));
    if (!ready) co_return fail(std::move(ready.error()));
    if (auto matches = network.session_first_hop_matches(ready->view, ready->route); !matches) {
        co_return fail(std::move(matches.error()));
    }

    std::optional<SessionPointer> pending = std::move(ready->session);
    for (std::uint32_t retries = 0;;) {
        SessionPointer session;
        if (pending) {
            session = std::move(*pending);
            pending.reset();
        } else {
            auto again = co_await metrics::measure_send_phase(metrics, kDirectRow, SendPhase::SessionRouteReady,
                                                              authenticate(network, *identity, target));
            if (!again) co_return fail(std::move(again.error()));
            session = std::move(*again);
        }

        auto prepared = co_await network.send_session_packet(*identity, ready->route, session, payload);
        if (!prepared) co_return fail(prepared.error().message());

        // Made before the co_await, so that the packet and the guard it
        // takes are moved into the send's frame rather than kept as
        // temporaries in this one.
        auto sending = admit_and_send(network, *identity, ready->view, std::move(*prepared),
                                      PeerSessionGuard{identity->peer_sessions, target, session}, metrics);
        auto sent = co_await std::move(sending);
        if (sent) {
            if (ready->route.circuits) circuit::touch_circuit(*ready->route.circuits, ready->route.circuit_id);
            co_return std::expected<void, SessionSendError>{};
        }
        if (!failed_before_write(sent.error())) co_return fail_in_write(sent.error().message());
        if (retries + 1 >= kSessionSendAttempts) {
            co_return fail(to_string(PrewriteRetryLimitReached{std::move(sent.error())}));
        }
        ++retries;
    }
}

}  // namespace korvane::relay::transport
