/*
 * Looks up the sentence and the debug name of a ledger error in one constant table.
 */
#include "relay/circuit/attempt_ledger_error.hpp"

#include "relay/errors/kind_table.hpp"

#include <array>

namespace korvane::relay::circuit {
namespace {

// Rows follow the enumerators' declaration order, so `OtherCircuit`, value 2, is the third. The
// size is explicit: raising it without adding a row leaves an empty entry.
constexpr std::array<KindText, 4> entries = {{
    {"AttemptLedgerFull", "route attempt ledger capacity is exhausted"},
    {"UnknownAttempt", "route attempt is unknown"},
    {"OtherCircuit", "route attempt went through another circuit"},
    {"OtherTarget", "route attempt awaits another identity"},
}};

}  // namespace

std::string_view to_string(AttemptLedgerError error) {
    return kind_entry(entries, error).text;
}

std::string_view debug_form(AttemptLedgerError error) {
    return kind_entry(entries, error).name;
}

std::ostream& operator<<(std::ostream& out, AttemptLedgerError error) {
    return out << to_string(error);
}

}  // namespace korvane::relay::circuit
