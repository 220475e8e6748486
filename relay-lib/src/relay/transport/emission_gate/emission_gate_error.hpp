// Why the emission gate refused or could not change a reservation, and why
// the admission helpers beside it (preparation permits, the batch counter,
// a managed payload's reservation) failed: one kind per fixed text. These
// travel inside `AnyError`, next to QUIC's `EmissionPolicyChanged`, which
// starting or resizing a reservation returns after a policy change.
#pragma once

#include "relay/errors/any_error.hpp"

#include <cstdint>
#include <string_view>

namespace korvane::relay::transport {

enum class EmissionGateError : std::uint8_t {
    ExceedsReceiveLimit,
    ExpiredBeforeTransportEmission,
    CreditUnavailableBeforeExpiry,
    CapacityUnavailableBeforeExpiry,
    PolicyDeniesTransmission,
    AdmissionCapacityExhausted,
    AdmissionSequenceExhausted,
    SchedulerStopped,
    ReservationCannotBeResized,
    ExceedsReservedByteBound,
    PreparationCapacityExhausted,
    BatchSenderCapacityExhausted,
    ManagedReservationUnavailable,
    StartedReservationCannotBeResized,
};

std::string_view to_string(EmissionGateError error);
std::string_view debug_form(EmissionGateError error);

// The general error value holding QUIC's `EmissionPolicyChanged`, as start
// and resize return it.
AnyError emission_policy_changed_error();

}  // namespace korvane::relay::transport
