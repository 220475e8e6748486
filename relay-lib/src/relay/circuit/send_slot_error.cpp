#include "relay/circuit/send_slot_error.hpp"

#include "relay/errors/kind_table.hpp"

#include <array>

namespace korvane::relay::circuit {
namespace {

constexpr std::array<KindText, 6> entries = {{
    {"InvalidDifficulty", ""},
    {"SessionsNotEstablished", "Circuit sessions are not established"},
    {"TerminalMissing", "Circuit terminal is missing"},
    {"NotAttachedToTarget", "Circuit does not terminate at a relay attached to the target"},
    {"FirstHopMissing", "Circuit first hop is missing"},
    {"FirstHopPolicyMissing", "First hop difficulty policy is missing"},
}};

}  // namespace

std::string to_string(const SendSlotError& error) {
    if (error.kind == SendSlotError::Kind::InvalidDifficulty) return std::string(pow::to_string(error.fault));
    return std::string(kind_entry(entries, error.kind).text);
}

std::ostream& operator<<(std::ostream& out, const SendSlotError& error) {
    return out << to_string(error);
}

}  // namespace korvane::relay::circuit
