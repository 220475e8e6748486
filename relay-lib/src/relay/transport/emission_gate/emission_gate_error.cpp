/*
 * Gives the gate's refusal kinds their texts and builds the one error value that is not such a
 * kind. Both string functions look a kind up in the same table, one taking the message and the
 * other the identifier, so the two forms of a kind stay in one row.
 */
#include "relay/transport/emission_gate/emission_gate_error.hpp"

#include "quic/errors/emission_policy_changed.hpp"
#include "relay/errors/kind_table.hpp"

#include <array>

namespace korvane::relay::transport {

namespace {

// The rows stand in the order of the `EmissionGateError` enumerators, 14 of each; a kind added,
// removed or moved there needs the same change here.
constexpr std::array<KindText, 14> entries = {{
    {"ExceedsReceiveLimit", "emission exceeds receive limit"},
    {"ExpiredBeforeTransportEmission", "signed packet expired before transport emission"},
    {"CreditUnavailableBeforeExpiry", "signed packet cannot acquire emission credit before expiry"},
    {"CapacityUnavailableBeforeExpiry", "signed packet cannot acquire emission capacity before expiry"},
    {"PolicyDeniesTransmission", "emission policy denies transmission"},
    {"AdmissionCapacityExhausted", "emission admission capacity exhausted"},
    {"AdmissionSequenceExhausted", "emission admission sequence exhausted"},
    {"SchedulerStopped", "emission scheduler stopped before reservation"},
    {"ReservationCannotBeResized", "emission reservation cannot be resized"},
    {"ExceedsReservedByteBound", "emission exceeds reserved byte bound"},
    {"PreparationCapacityExhausted", "managed sender preparation capacity exhausted"},
    {"BatchSenderCapacityExhausted", "batch sender capacity exhausted"},
    {"ManagedReservationUnavailable", "managed payload reservation is unavailable"},
    {"StartedReservationCannotBeResized", "started emission reservation cannot be resized"},
}};

}  // namespace

std::string_view to_string(EmissionGateError error) {
    return kind_entry(entries, error).text;
}

std::string_view debug_form(EmissionGateError error) {
    return kind_entry(entries, error).name;
}

// Wraps QUIC's own type instead of an `EmissionGateError`, so this error has no row in the table
// above.
AnyError emission_policy_changed_error() {
    return AnyError(quic::EmissionPolicyChanged{});
}

}  // namespace korvane::relay::transport
