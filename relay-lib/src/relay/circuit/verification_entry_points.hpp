// The three ways the relay client starts circuit verifications: on demand
// before it sends over a circuit (`verify_circuit_session`, which waits for a
// verification another task is already running instead of starting a second
// one), as the body of a background probe bounded by the manager's
// verification permits (`run_circuit_verification_task`), and by starting
// such a probe into the manager's verification task set
// (`spawn_verification_probe`). Any task may call them.
#pragma once

#include "platform/runtime/task.hpp"
#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/session_verification.hpp"
#include "relay/circuit/setup_sender_context.hpp"
#include "relay/crypto/identity_key.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace korvane::relay::circuit {

// A registered local identity as verification uses it: its key, and the
// sender context the network layer built for it.
struct VerifyingIdentity {
    std::shared_ptr<const crypto::IdentityKey> key;
    std::shared_ptr<SetupSenderContext> sender;
};

// Succeeds once the circuit has an active session set: at once when it has
// one, else after this task's own verification (when it wins the
// reservation) or after the verification another task runs. Fails with
// "session circuit owner is unavailable" (no path), "session circuit
// verification failed" (the other verification ended, or the set-up
// time-out passed, without the identity among the circuit's verified
// targets) or "session circuit authentication is unavailable" (no active
// set in the end). Its own verification's error reaches only the log.
platform::runtime::Task<std::expected<void, std::string>> verify_circuit_session(
    std::shared_ptr<CircuitManager> manager, VerifyingIdentity identity, CircuitId circuit_id);

// Takes a verification permit (none when the permits are closed), then the
// circuit's reservation (none when another task holds it), and runs the
// verification; the permit is held until it ends.
platform::runtime::Task<std::optional<VerificationOutcome>> run_circuit_verification_task(
    std::shared_ptr<CircuitManager> manager, CircuitVerificationJob job);

// Starts `probe` in the manager's verification task set after collecting the
// probes that ended; each that ended by an escaping exception is reported
// (WARN "circuit verification task panicked").
void spawn_verification_probe(CircuitManager& manager, platform::runtime::Task<void> probe);

}  // namespace korvane::relay::circuit
