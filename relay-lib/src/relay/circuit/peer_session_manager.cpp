#include "relay/circuit/peer_session_manager.hpp"

#include <variant>

#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/session/session_peer_control.hpp"

namespace korvane::relay::circuit {

namespace {

using session::PeerSessionError;

std::unexpected<PeerSessionError> refuse(PeerSessionError::Kind kind) {
    return std::unexpected(PeerSessionError{std::move(kind)});
}

// The peer-session context while it is available.
std::optional<session::Bytes32> available_context() {
    const auto [availability, context] = peer_session_context();
    if (availability != Availability::Available) return std::nullopt;
    return context;
}

// A challenge issued while no establishment can be checked could never be
// answered, so both halves of the answering side refuse alike.
PeerSessionError context_unavailable() {
    return PeerSessionError::registry(session::SessionRegistryError{
        session::SessionRegistryError::Authentication{session::SessionEstablishmentError::Kind::BindingMismatch}});
}

using ControlResult = std::expected<std::optional<std::vector<std::uint8_t>>, PeerSessionError>;

ControlResult answer_challenge_request(PeerSessionManager& manager, const SessionKey& key) {
    auto challenge = issue_session_challenge(*manager.registry, key);
    if (!challenge) return std::unexpected(PeerSessionError::registry(std::move(challenge.error())));
    const session::PeerSessionControlStep step = session::PeerSessionChallenge{*challenge};
    return session::encode_peer_session_control(key.request_id, step);
}

ControlResult answer_establishment(PeerSessionManager& manager, const SessionKey& key,
                                   std::span<const std::uint8_t> establishment) {
    auto established = establish_session(*manager.registry, key, establishment);
    if (!established) return std::unexpected(PeerSessionError::registry(std::move(established.error())));
    const session::PeerSessionControlStep step = session::PeerSessionConfirmation{established->confirmation};
    return session::encode_peer_session_control(key.request_id, step);
}

// Hands the peer's answer to this identity's set-up with it.
ControlResult complete_setup(PeerSessionManager& manager, const session::AuthenticatedPeer& peer,
                             const session::Bytes32& request_id, session::FlightAnswer kind,
                             const session::Bytes32& answer) {
    std::shared_ptr<session::AuthenticationFlight> flight;
    {
        const std::lock_guard lock(manager.state.lock);
        const auto found = manager.state.pending_setups.find(peer.text());
        if (found == manager.state.pending_setups.end()) return refuse(PeerSessionError::UnexpectedControl{});
        flight = found->second;
    }
    if (auto completed = session::complete_authentication_flight(*flight, request_id, kind, answer); !completed) {
        return std::unexpected(std::move(completed.error()));
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::shared_ptr<PeerSessionManager>, PeerSessionError> new_peer_session_manager(
    std::shared_ptr<const crypto::IdentityKey> identity, std::shared_ptr<platform::runtime::Clock> clock) {
    auto registry = new_session_registry(identity, kPeerSessionRegistryLimits, clock);
    if (!registry) return std::unexpected(PeerSessionError::registry(std::move(registry.error())));
    auto manager = std::make_shared<PeerSessionManager>();
    manager->identity_text = identity->text();
    manager->registry = std::move(*registry);
    manager->identity = std::move(identity);
    manager->clock = std::move(clock);
    return manager;
}

std::expected<std::shared_ptr<PeerSessionManager>, PeerSessionError> new_peer_session_manager(
    std::shared_ptr<const crypto::IdentityKey> identity) {
    return new_peer_session_manager(std::move(identity), platform::runtime::system_clock());
}

ControlResult handle_peer_session_control(PeerSessionManager& manager, const session::AuthenticatedPeer& peer,
                                          std::span<const std::uint8_t> control) {
    if (peer.identity() == manager.identity->public_key().bytes()) return refuse(PeerSessionError::SelfPeer{});
    auto message = session::read_peer_session_control(control);
    if (!message) return std::unexpected(std::move(message.error()));

    if (const auto* challenge = std::get_if<session::PeerSessionChallenge>(&message->step)) {
        return complete_setup(manager, peer, message->request_id, session::FlightAnswer::challenge,
                              challenge->challenge);
    }
    if (const auto* confirmation = std::get_if<session::PeerSessionConfirmation>(&message->step)) {
        return complete_setup(manager, peer, message->request_id, session::FlightAnswer::confirmation,
                              confirmation->confirmation);
    }
    const auto context = available_context();
    if (!context) return std::unexpected(context_unavailable());
    const SessionKey key{*context, peer.identity(), message->request_id};
    if (const auto* establishment = std::get_if<session::PeerSessionEstablishment>(&message->step)) {
        return answer_establishment(manager, key, establishment->establishment);
    }
    return answer_challenge_request(manager, key);
}

std::expected<bool, PeerSessionError> drop_peer_session(PeerSessionManager& manager, std::string_view peer) {
    std::shared_ptr<session::AuthenticationFlight> cancelled;
    bool dropped = false;
    const std::lock_guard lock(manager.state.lock);
    if (const auto removed = manager.sessions.remove(peer)) {
        manager.state.session_expiries.erase({(*removed)->expiry(), std::string(peer)});
        dropped = true;
    }
    if (const auto found = manager.state.pending_setups.find(peer); found != manager.state.pending_setups.end()) {
        cancelled = std::move(found->second);
        manager.state.pending_setups.erase(found);
    }
    // Published under the lock, like a set-up's own finish, so the set-up
    // cannot record a session after it was dropped.
    if (cancelled) {
        session::publish_flight_outcome(*cancelled, std::unexpected(PeerSessionError{PeerSessionError::Cancelled{}}));
    }
    return dropped || cancelled;
}

std::shared_ptr<session::AuthenticatedSession> usable_peer_session(const PeerSessionManager& manager,
                                                                   std::string_view peer) {
    std::shared_ptr<session::AuthenticatedSession> usable;
    const session::SessionInstant now = manager.clock->now();
    manager.sessions.visit(peer, [&](const std::shared_ptr<session::AuthenticatedSession>& current) {
        if (current->usable_at(now)) usable = current;
    });
    return usable;
}

bool peer_session_still_valid(const PeerSessionManager& manager, std::string_view peer,
                              const std::shared_ptr<session::AuthenticatedSession>& held) {
    bool valid = false;
    const session::SessionInstant now = manager.clock->now();
    manager.sessions.visit(peer, [&](const std::shared_ptr<session::AuthenticatedSession>& current) {
        valid = current == held && current->usable_at(now);
    });
    return valid;
}

std::optional<session::SessionInstant> peer_session_expiry(const PeerSessionManager& manager, std::string_view peer) {
    const auto usable = usable_peer_session(manager, peer);
    if (!usable) return std::nullopt;
    return usable->expiry();
}

std::expected<std::shared_ptr<session::AuthenticatedSession>, PeerSessionError> require_active_session(
    const PeerSessionManager& manager, const session::Bytes32& session_id) {
    auto active = active_session(*manager.registry, session_id);
    if (!active) return std::unexpected(PeerSessionError::registry(std::move(active.error())));
    return std::move(*active);
}

PeerSessionError box_peer_session_error(session::SessionEstablishmentError error) {
    return PeerSessionError::authentication(std::move(error));
}

}  // namespace korvane::relay::circuit
