// How the network layer and its callers reach the peer sessions of the
// registered local identities: dropping a session with a peer (for one
// identity or for all), asking for a session's expiry, checking that a
// session someone took in use is still the identity's active one with that
// peer, and recording route evidence of a peer-session exchange. The
// bounded tasks that answer inbound peer-session control are the peer
// sessions' own (`peer_sessions/peer_session_response.hpp`).
//
// Every operation that names an identity acts only on its current
// registration: an unregistered identity is reported as
// "Peer session state is unavailable" (or as a changed session), and a
// descriptor or record made for an older registration never matches.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvat/events/prepared_peer_session.hpp"
#include "corvat/network/route_attempts.hpp"
#include "platform/runtime/watch.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/session/authenticated_session.hpp"
#include "relay/session/peer_session_error.hpp"

namespace korvane::corvat::network {

struct NetworkManager;

using events::PreparedPeerSession;

// The descriptor of `session` as `registration` holds it.
PreparedPeerSession describe_peer_session(const relay::session::AuthenticatedSession& session,
                                          std::shared_ptr<relay::circuit::PeerSessionManager> registration);

// A descriptor whose session is still the active one, with what it resolved
// to and a receiver of the identity's "active" watch (true while the
// registration holds).
struct ResolvedPeerSession {
    PreparedPeerSession descriptor;
    std::shared_ptr<relay::circuit::PeerSessionManager> registration;
    std::shared_ptr<relay::session::AuthenticatedSession> session;
    platform::runtime::watch::Receiver<bool> active;
};

// Drops the identity's session with `peer` and cancels a set-up in progress
// with it; whether there was either.
std::expected<bool, relay::session::PeerSessionError> invalidate_peer_session(NetworkManager& manager,
                                                                              std::string_view key,
                                                                              std::string_view peer);

// The same for every registered identity except `peer` itself; a failure is
// logged and the walk goes on.
void invalidate_peer_everywhere(NetworkManager& manager, std::string_view peer);

// The expiry of the identity's usable session with `peer`, if it has one.
std::expected<std::optional<relay::session::SessionInstant>, relay::session::PeerSessionError> peer_session_expiry(
    const NetworkManager& manager, std::string_view key, std::string_view peer);

// A session a holder recorded when it took it in use.
struct RecordedPeerSession {
    // After this the holder must take a session again.
    platform::runtime::Instant deadline{};
    std::string peer;
    std::shared_ptr<relay::circuit::PeerSessionManager> registration;
    std::shared_ptr<relay::session::AuthenticatedSession> session;
};

enum class PeerSessionCheck : std::uint8_t { Unchanged, Changed };

// Changed once the deadline passed, the registration is no longer the
// identity's current one, or the identity's active session with the peer is
// another one.
std::expected<PeerSessionCheck, relay::session::PeerSessionError> active_peer_session_for(
    const NetworkManager& manager, std::string_view key, const RecordedPeerSession& recorded);

// The descriptor with its session when that is still the identity's active,
// unexpired session with `peer` (same id, peer, kind, context and expiry);
// none when `peer` is not the text of 32 bytes or the session differs.
std::expected<std::optional<ResolvedPeerSession>, relay::session::PeerSessionError> resolve_prepared_peer_session(
    const NetworkManager& manager, std::string_view key, std::string_view peer, const PreparedPeerSession& descriptor);

// Why a prepared peer session no longer holds: it did not resolve
// ("prepared peer session has no matching live session"), or the lookup
// failed with a peer-session error.
struct PreparedPeerSessionRefusal {
    struct NoMatchingSession {};
    std::variant<NoMatchingSession, relay::session::PeerSessionError> reason;
};

std::string to_string(const PreparedPeerSessionRefusal& refusal);

// Success when `resolve_prepared_peer_session` resolves the descriptor.

std::expected<void, PreparedPeerSessionRefusal> check_prepared_peer_session(const NetworkManager& manager,
                                                                            std::string_view key, std::string_view peer,
                                                                            const PreparedPeerSession& descriptor);

// What a caller keeps of recorded route evidence, to take it back when its
// send fails.
struct RouteEvidenceRecord {
    IdentityPair pair;
    platform::runtime::Instant recorded_at{};
};

// Records that the identity's exchange with `peer_key` went over the
// circuit `circuit_id` now. When the ledger is full the evidence is
// skipped: "Peer session route evidence skipped: {}" is posted and none is
// returned.
std::optional<RouteEvidenceRecord> record_peer_route_evidence(NetworkManager& manager, std::string_view key,
                                                              std::string_view peer_key, std::string_view circuit_id);

// Takes back evidence `record_peer_route_evidence` recorded, unless newer
// evidence replaced it.
void release_peer_route_evidence(NetworkManager& manager, const RouteEvidenceRecord& record);

// A verified peer-session control from `peer_key` reached the identity:
// the pair's evidence is completed now, as an answer on its circuit.
void record_peer_contact(NetworkManager& manager, std::string_view key, std::string_view peer_key);

}  // namespace korvane::corvat::network
