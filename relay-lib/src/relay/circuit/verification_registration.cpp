#include "relay/circuit/verification_registration.hpp"

namespace korvane::relay::circuit {

VerificationRegistration::VerificationRegistration(CircuitManager& manager, CircuitId circuit_id)
    : manager_(&manager), circuit_id_(std::move(circuit_id)) {}

void VerificationRegistration::release() {
    if (released_) return;
    released_ = true;
    if (pending_request) withdraw_setup_round(manager_->pending_setup_responses, *pending_request, pending_round);
    manager_->verification_reservations.remove(circuit_id_);
    manager_->change_notify.notify_waiters();
}

}  // namespace korvane::relay::circuit
