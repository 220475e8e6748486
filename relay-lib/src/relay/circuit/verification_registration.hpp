// The registration of one running circuit verification: what its set-up
// rounds record while they run (the request challenge of the round waiting
// for its answer, and whether the path failed), and the release that ends
// the verification for everyone else however it ends (success, failure, or
// the caller giving up): the round's entry in `pending_setup_responses` is
// withdrawn while it is still the round's own, the circuit's verification
// reservation is removed, and every task waiting on `change_notify` wakes,
// in that order, so that a woken waiter finds the reservation gone.
#pragma once

#include "relay/circuit/circuit_manager.hpp"

#include <cstdint>
#include <optional>

namespace korvane::relay::circuit {

class VerificationRegistration {
public:
    // The caller holds the circuit's reservation.
    VerificationRegistration(CircuitManager& manager, CircuitId circuit_id);
    ~VerificationRegistration() { release(); }
    VerificationRegistration(const VerificationRegistration&) = delete;
    VerificationRegistration& operator=(const VerificationRegistration&) = delete;

    const CircuitId& circuit_id() const { return circuit_id_; }

    // Releases once; later calls do nothing.
    void release();

    // Set by a round once its entry is filed (with the entry's round
    // number) and emptied when its answer arrived: set only while a round
    // is in flight, or after a round gave up.
    std::optional<session::Bytes32> pending_request;
    std::uint64_t pending_round = 0;
    // A round timed out, or returned a reply count other than the hop count.
    bool path_failure = false;

private:
    CircuitManager* manager_;
    CircuitId circuit_id_;
    bool released_ = false;
};

}  // namespace korvane::relay::circuit
