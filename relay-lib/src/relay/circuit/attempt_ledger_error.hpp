// Why a route attempt ledger refused an attempt or could not hand one back
// for an acknowledgement.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace korvane::relay::circuit {

enum class AttemptLedgerError : std::uint8_t {
    // A new key arrived while the ledger held its capacity of keys.
    AttemptLedgerFull,
    // No attempt is stored under the key.
    UnknownAttempt,
    // The stored attempt went through another circuit; it stays stored.
    OtherCircuit,
    // The stored attempt awaits another target; it stays stored.
    OtherTarget,
};

std::string_view to_string(AttemptLedgerError error);
std::string_view debug_form(AttemptLedgerError error);
std::ostream& operator<<(std::ostream& out, AttemptLedgerError error);

}  // namespace korvane::relay::circuit
