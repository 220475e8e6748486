// Verifying a registered circuit: its owner sets up one authenticated
// session with every relay of the path in two set-up rounds sent along the
// circuit (the offer round gives each relay a fresh challenge and brings
// back its signed offer; the finish round carries each relay's session
// establishment and brings back its confirmation), and the checked session
// set is stored for the circuit. The verification entry points run it
// (verification_entry_points.hpp); the caller has won the circuit's
// verification reservation, which the verification's registration gives up
// however the verification ends.
//
// Events go to `relay_lib::circuit::session_verification`: DEBUG "circuit
// verification completed", WARN "Circuit session establishment failed". A
// verification dropped before its end logs and records nothing.
#pragma once

#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"
#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/setup_sender_context.hpp"
#include "relay/crypto/identity_key.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace korvane::relay::circuit {

// A relay's session never lives longer than this.
inline constexpr std::chrono::seconds kHopSessionLifetimeCap{7200};
// Paths of the owner and 1 to 6 relays.
inline constexpr std::size_t kMinSetupPath = 2;
inline constexpr std::size_t kMaxSetupPath = 7;

struct CircuitVerificationJob {
    CircuitId circuit_id;
    // How the rounds reach the circuit's first relay.
    std::shared_ptr<SetupSenderContext> sender;
    // The owner's key; it signs the establishments.
    std::shared_ptr<const crypto::IdentityKey> local_key;
    // The owner's identity text: path element 0 and `local_key`'s text.
    std::string owner_identity;
    // The wait for one round's answer.
    platform::runtime::Duration response_timeout{};
    // Only reported: the circuit was verified before.
    bool is_reverify = false;
};

struct VerificationTimings {
    platform::runtime::Duration offer_proof{};
    platform::runtime::Duration offer_round_trip{};
    platform::runtime::Duration finish_proof{};
    platform::runtime::Duration finish_round_trip{};
};

using VerificationOutcome = std::expected<VerificationTimings, std::string>;

// Runs one verification of the job's circuit to its end: the timings of its
// two rounds, or the first error's text. The registration is given up before
// the outcome is reported, so waiters wake with the session set already
// stored; a failure is then logged and recorded on the circuit's health
// (a path failure when a round timed out or returned the wrong number of
// replies).
platform::runtime::Task<VerificationOutcome> run_session_verification(std::shared_ptr<CircuitManager> manager,
                                                                      CircuitVerificationJob job);

}  // namespace korvane::relay::circuit
