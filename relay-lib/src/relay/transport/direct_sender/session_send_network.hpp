// What the direct sender of session packets needs of the relay client's
// network layer and session layer, which implement it: the registered local
// identity, the route to a peer with its first-hop relay connection, and the
// preparation and admission of one signed session packet. Declared here,
// beside its caller, so the transport needs no client code.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/task.hpp"
#include "platform/text/shared_text.hpp"
#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/errors/any_error.hpp"
#include "relay/session/authenticated_session.hpp"
#include "relay/transport/direct_sender/direct_envelope_send.hpp"
#include "relay/transport/direct_sender/session_payload.hpp"
#include "relay/transport/emission_gate/managed_payload_reservation.hpp"
#include "relay/transport/peer_authentication/control_sender.hpp"
#include "wire/finished_buffer.hpp"

namespace korvane::relay::transport {

// A registered local identity, held for the whole of one send.
struct SessionSendIdentity {
    std::shared_ptr<const crypto::IdentityKey> identity;
    std::shared_ptr<circuit::PeerSessionManager> peer_sessions;
};

// The session circuit to a peer.
struct SessionSendRoute {
    std::shared_ptr<circuit::CircuitManager> circuits;
    // The circuit's id as route selection gave it, shared with its lease.
    platform::text::SharedText circuit_id;
    // The relay identity of the circuit's path element 1; none when the
    // circuit has no first hop.
    std::optional<platform::text::SharedText> first_hop;
};

// The local identity's authenticated view of a relay connection.
struct FirstHopView {
    // The relay identity the connection authenticated as.
    platform::text::SharedText relay_identity;
    DirectRelayConnection connection;
};

// One session packet ready for emission: its signed envelope, its emission
// reservation and its signed deadline.
struct PreparedSessionPacket {
    korvane::wire::FinishedBuffer envelope;
    ManagedPayloadReservation reservation;
    std::optional<circuit::Deadline> deadline;
};

class SessionSendNetwork {
public:
    virtual ~SessionSendNetwork() = default;

    // The registered identity of these public-key bytes, or none.
    virtual std::optional<SessionSendIdentity> registered_identity_entry(std::span<const std::uint8_t> identity) = 0;

    // The sender of the controls of a peer-session set-up with `peer`.
    virtual std::shared_ptr<PeerControlSender> peer_control_sender(const SessionSendIdentity& identity,
                                                                   std::string_view peer) = 0;

    // Waits until a route to `target` exists (asking for circuits meanwhile);
    // the route, or why there is none.
    virtual platform::runtime::Task<std::expected<SessionSendRoute, std::string>> await_route_to_target(
        const SessionSendIdentity& identity, std::string_view target) = 0;

    // The identity's view of the route's first-hop relay connection, or the
    // route error's text.
    virtual std::expected<FirstHopView, std::string> first_hop_identity_view(const SessionSendIdentity& identity,
                                                                             const SessionSendRoute& route) = 0;

    // "session circuit first hop is unavailable" when the route has no first
    // hop, "connected relay is not the session circuit first hop" when the
    // view's relay is another one.
    virtual std::expected<void, std::string> session_first_hop_matches(const FirstHopView& view,
                                                                       const SessionSendRoute& route) = 0;

    // Paces and prepares one session packet of `payload` for `session` over
    // the route: its emission reservation from the identity's gate and its
    // signed envelope. Sends nothing.
    virtual platform::runtime::Task<std::expected<PreparedSessionPacket, AnyError>> send_session_packet(
        const SessionSendIdentity& identity, const SessionSendRoute& route,
        std::shared_ptr<session::AuthenticatedSession> session, SessionPayload payload) = 0;

    // Checks the prepared packet before emission (its reservation must
    // belong to the view's relay, its signed time must not have passed) and
    // sizes its reservation to the envelope. An expiry may carry
    // `SignedSessionPacketExpired` among its causes.
    virtual platform::runtime::Task<std::expected<void, AnyError>> admit_managed_payload(
        const SessionSendIdentity& identity, const FirstHopView& view, PreparedSessionPacket& packet) = 0;
};

}  // namespace korvane::relay::transport
