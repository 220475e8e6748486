#include "relay/transport/peer_authentication/session_setup.hpp"

#include <mutex>
#include <utility>

namespace korvane::relay::transport {

namespace {

using session::FlightOutcome;
using session::PeerSessionError;

FlightOutcome cancelled() {
    return std::unexpected(PeerSessionError{PeerSessionError::Cancelled{}});
}

// Whether `flight` is the set-up registered for `peer`; with `state.lock`
// held.
bool registered(const circuit::PeerSessionManager& manager, const std::string& peer,
                const std::shared_ptr<session::AuthenticationFlight>& flight) {
    const auto entry = manager.state.pending_setups.find(peer);
    return entry != manager.state.pending_setups.end() && entry->second == flight;
}

}  // namespace

SessionSetupGuard::SessionSetupGuard(std::shared_ptr<circuit::PeerSessionManager> manager, std::string peer,
                                     std::shared_ptr<session::AuthenticationFlight> flight)
    : manager_(std::move(manager)), peer_(std::move(peer)), flight_(std::move(flight)) {}

SessionSetupGuard::SessionSetupGuard(SessionSetupGuard&& other) noexcept
    : manager_(std::move(other.manager_)),
      peer_(std::move(other.peer_)),
      flight_(std::move(other.flight_)),
      finished_(std::exchange(other.finished_, true)) {}

SessionSetupGuard::~SessionSetupGuard() {
    if (finished_) return;
    {
        const std::lock_guard lock(manager_->state.lock);
        if (registered(*manager_, peer_, flight_)) manager_->state.pending_setups.erase(peer_);
    }
    session::publish_flight_outcome(*flight_, cancelled());
}

FlightOutcome finish_session_setup(SessionSetupGuard guard, FlightOutcome outcome) {
    circuit::PeerSessionManager& manager = *guard.manager_;
    const std::lock_guard lock(manager.state.lock);
    // The guard, still unfinished, withdraws its own slot once it goes.
    if (!registered(manager, guard.peer_, guard.flight_)) return cancelled();
    manager.state.pending_setups.erase(guard.peer_);
    if (outcome) {
        const std::shared_ptr<session::AuthenticatedSession>& established = *outcome;
        // The session it replaces leaves the expiry index with it, so the
        // index never ends the new session at the old one's expiry.
        if (const auto replaced = manager.sessions.insert(guard.peer_, established)) {
            manager.state.session_expiries.erase({(*replaced)->expiry(), guard.peer_});
        }
        manager.state.session_expiries.emplace(established->expiry(), guard.peer_);
    }
    guard.finished_ = true;
    session::publish_flight_outcome(*guard.flight_, outcome);
    return outcome;
}

}  // namespace korvane::relay::transport
