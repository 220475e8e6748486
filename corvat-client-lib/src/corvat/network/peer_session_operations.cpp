#include "corvat/network/peer_session_operations.hpp"

#include <algorithm>
#include <utility>

#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "platform/logging/logger.hpp"
#include "relay/circuit/attempt_ledger_error.hpp"

namespace korvane::corvat::network {
namespace {

namespace rt = platform::runtime;
namespace session = relay::session;
using session::PeerSessionError;

constexpr std::string_view kLogTarget = "corvat_client_lib::network::peer_sessions";

PeerSessionError state_unavailable() {
    return PeerSessionError{PeerSessionError::StateUnavailable{}};
}

const relay::crypto::PublicKeyBytes& other_end(const session::AuthenticatedSession& session) {
    // At the answering end the peer is the session's owner; at the
    // initiator's end it is the recipient.
    return session.accepted() ? session.binding().owner : session.binding().recipient;
}

// The identity's active session with `peer` under `session_id`: the
// session this identity opened with the peer when it has that id, else the
// one the peer opened with this identity.
std::expected<std::shared_ptr<session::AuthenticatedSession>, PeerSessionError> active_session_with(
    const relay::circuit::PeerSessionManager& sessions, std::string_view peer, const session::Bytes32& session_id) {
    if (auto outgoing = relay::circuit::usable_peer_session(sessions, peer);
        outgoing && outgoing->session_id() == session_id) {
        return outgoing;
    }
    return relay::circuit::require_active_session(sessions, session_id);
}

struct RegistrationView {
    std::shared_ptr<relay::circuit::PeerSessionManager> peer_sessions;
    std::optional<rt::watch::Receiver<bool>> active;
};

std::optional<RegistrationView> registration_of(const NetworkManager& manager, std::string_view key, bool subscribe) {
    std::optional<RegistrationView> found;
    manager.identities.visit(key, [&](const LocalIdentityEntry& entry) {
        found.emplace(RegistrationView{entry.peer_sessions, std::nullopt});
        if (subscribe) found->active.emplace(entry.active.subscribe());
    });
    return found;
}

}  // namespace

PreparedPeerSession describe_peer_session(const session::AuthenticatedSession& session,
                                          std::shared_ptr<relay::circuit::PeerSessionManager> registration) {
    return PreparedPeerSession{
        .expiry = session.expiry(),
        .session_id = session.session_id(),
        .peer = other_end(session),
        .kind = session.binding().role,
        .context = session.binding().context,
        .registration = std::move(registration),
    };
}

std::expected<bool, PeerSessionError> invalidate_peer_session(NetworkManager& manager, std::string_view key,
                                                              std::string_view peer) {
    const auto registration = registration_of(manager, key, false);
    if (!registration) return std::unexpected(state_unavailable());
    return relay::circuit::drop_peer_session(*registration->peer_sessions, peer);
}

void invalidate_peer_everywhere(NetworkManager& manager, std::string_view peer) {
    std::vector<std::shared_ptr<relay::circuit::PeerSessionManager>> others;
    manager.identities.for_each([&](const std::string& key, const LocalIdentityEntry& entry) {
        if (key != peer) others.push_back(entry.peer_sessions);
    });
    for (const auto& sessions : others) {
        if (auto dropped = relay::circuit::drop_peer_session(*sessions, peer); !dropped)
            KLOG_WARN(kLogTarget, "peer session invalidation failed", {"error", to_string(dropped.error())});
    }
}

std::expected<std::optional<session::SessionInstant>, PeerSessionError> peer_session_expiry(
    const NetworkManager& manager, std::string_view key, std::string_view peer) {
    const auto registration = registration_of(manager, key, false);
    if (!registration) return std::unexpected(state_unavailable());
    const auto expiry = relay::circuit::peer_session_expiry(*registration->peer_sessions, peer);
    if (!expiry || *expiry <= manager.clock->now()) return std::optional<session::SessionInstant>{};
    return expiry;
}

std::expected<PeerSessionCheck, PeerSessionError> active_peer_session_for(const NetworkManager& manager,
                                                                          std::string_view key,
                                                                          const RecordedPeerSession& recorded) {
    if (manager.clock->now() >= recorded.deadline) return PeerSessionCheck::Changed;
    const auto registration = registration_of(manager, key, false);
    if (!registration || !recorded.registration || registration->peer_sessions != recorded.registration)
        return PeerSessionCheck::Changed;
    if (!recorded.session) return PeerSessionCheck::Changed;
    std::shared_ptr<session::AuthenticatedSession> active;
    if (recorded.session->accepted()) {
        // A session the peer opened: its registry entry.
        auto found =
            relay::circuit::require_active_session(*registration->peer_sessions, recorded.session->session_id());
        if (!found) return std::unexpected(std::move(found.error()));
        active = std::move(*found);
    } else {
        active = relay::circuit::usable_peer_session(*registration->peer_sessions, recorded.peer);
    }
    return active == recorded.session ? PeerSessionCheck::Unchanged : PeerSessionCheck::Changed;
}

std::expected<std::optional<ResolvedPeerSession>, PeerSessionError> resolve_prepared_peer_session(
    const NetworkManager& manager, std::string_view key, std::string_view peer, const PreparedPeerSession& descriptor) {
    const auto peer_bytes = relay::crypto::decode_identity_key_bytes(peer);
    if (!peer_bytes) return std::optional<ResolvedPeerSession>{};
    auto registration = registration_of(manager, key, true);
    if (!registration) return std::unexpected(state_unavailable());
    auto active = active_session_with(*registration->peer_sessions, peer, descriptor.session_id);
    if (!active) return std::unexpected(std::move(active.error()));
    const session::AuthenticatedSession& current = **active;
    const bool same = current.session_id() == descriptor.session_id &&
                      std::ranges::equal(other_end(current), descriptor.peer) &&
                      std::ranges::equal(*peer_bytes, descriptor.peer) && current.binding().role == descriptor.kind &&
                      current.binding().context == descriptor.context && current.expiry() == descriptor.expiry &&
                      descriptor.expiry > manager.clock->now();
    if (!same) return std::optional<ResolvedPeerSession>{};
    return std::optional<ResolvedPeerSession>{ResolvedPeerSession{
        .descriptor = descriptor,
        .registration = std::move(registration->peer_sessions),
        .session = std::move(*active),
        .active = std::move(*registration->active),
    }};
}

std::string to_string(const PreparedPeerSessionRefusal& refusal) {
    if (const auto* error = std::get_if<PeerSessionError>(&refusal.reason)) return to_string(*error);
    return "prepared peer session has no matching live session";
}

std::expected<void, PreparedPeerSessionRefusal> check_prepared_peer_session(const NetworkManager& manager,
                                                                            std::string_view key, std::string_view peer,
                                                                            const PreparedPeerSession& descriptor) {
    auto resolved = resolve_prepared_peer_session(manager, key, peer, descriptor);
    if (!resolved) return std::unexpected(PreparedPeerSessionRefusal{std::move(resolved.error())});
    if (!*resolved) return std::unexpected(PreparedPeerSessionRefusal{PreparedPeerSessionRefusal::NoMatchingSession{}});
    return {};
}

std::optional<RouteEvidenceRecord> record_peer_route_evidence(NetworkManager& manager, std::string_view key,
                                                              std::string_view peer_key, std::string_view circuit_id) {
    IdentityPair pair{std::string(key), std::string(peer_key)};
    const rt::Instant now = manager.clock->now();
    RouteEvidence evidence{
        .circuit_id = std::string(circuit_id),
        .target_key = std::string(peer_key),
        .sent_at = now,
        .take_sample = !manager.route_evidence->contains(pair),
        .identity = std::string(key),
    };
    if (auto recorded = manager.route_evidence->record_route_attempt(pair, std::move(evidence)); !recorded) {
        post_network_event(manager, "Peer session route evidence skipped: " + std::string(to_string(recorded.error())));
        return std::nullopt;
    }
    return RouteEvidenceRecord{std::move(pair), now};
}

void release_peer_route_evidence(NetworkManager& manager, const RouteEvidenceRecord& record) {
    manager.route_evidence->remove_route_attempt(record.pair, record.recorded_at);
}

void record_peer_contact(NetworkManager& manager, std::string_view key, std::string_view peer_key) {
    manager.route_evidence->complete_route_attempt(IdentityPair{std::string(key), std::string(peer_key)},
                                                   manager.clock->now());
}

}  // namespace korvane::corvat::network
