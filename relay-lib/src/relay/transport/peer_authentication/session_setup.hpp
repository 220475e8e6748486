// How an outgoing peer-session set-up ends. The task that runs a set-up holds
// a `SessionSetupGuard` for the slot it registered in the peer-session
// manager's `pending_setups`; it hands the set-up's result to
// `finish_session_setup`, which, while the slot is still the peer's current
// one, records an established session and publishes the outcome to every
// task waiting on the slot. A guard let go unfinished (its task ended early
// or was dropped) withdraws the set-up instead, and its waiters see
// Cancelled.
#pragma once

#include <memory>
#include <string>

#include "relay/circuit/peer_session_manager.hpp"
#include "relay/session/authentication_flight.hpp"

namespace korvane::relay::transport {

class SessionSetupGuard;

// The outcome as it was recorded and published; Cancelled (and the outcome
// dropped, even a session) when the guard's slot is no longer the peer's
// registered one: a newer set-up took over, or the set-up was withdrawn.
session::FlightOutcome finish_session_setup(SessionSetupGuard guard, session::FlightOutcome outcome);

class SessionSetupGuard {
public:
    // For the slot `flight`, registered under `peer` in `manager`.
    SessionSetupGuard(std::shared_ptr<circuit::PeerSessionManager> manager, std::string peer,
                      std::shared_ptr<session::AuthenticationFlight> flight);
    // The guard moved from is finished.
    SessionSetupGuard(SessionSetupGuard&& other) noexcept;
    SessionSetupGuard& operator=(SessionSetupGuard&&) = delete;
    SessionSetupGuard(const SessionSetupGuard&) = delete;
    // Unfinished: removes the slot from `pending_setups` when it is still
    // registered there, then publishes Cancelled on it.
    ~SessionSetupGuard();

    const std::string& peer() const { return peer_; }
    const std::shared_ptr<session::AuthenticationFlight>& flight() const { return flight_; }
    bool finished() const { return finished_; }

private:
    friend session::FlightOutcome finish_session_setup(SessionSetupGuard guard, session::FlightOutcome outcome);

    std::shared_ptr<circuit::PeerSessionManager> manager_;
    std::string peer_;
    std::shared_ptr<session::AuthenticationFlight> flight_;
    bool finished_ = false;
};

}  // namespace korvane::relay::transport
