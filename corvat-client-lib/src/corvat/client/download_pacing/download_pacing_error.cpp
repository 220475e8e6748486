/*
 * Gives each pacing error its two texts from one constant table: the sentence used by to_string
 * and the stream operator, and the enumerator's name returned by debug_form.
 */
#include "corvat/client/download_pacing/download_pacing_error.hpp"

#include <array>

#include "relay/errors/kind_table.hpp"

namespace korvane::corvat::client {

namespace {

// Rows follow the declaration order of DownloadPacingError, from StateUnavailable at 0 to
// PolicyChanged at 4; keep both in step.
constexpr std::array<relay::KindText, 5> kDownloadPacingErrors = {{
    {"StateUnavailable", "pacing deadline state is unavailable"},
    {"CapacityExhausted", "pacing deadline capacity is exhausted"},
    {"CounterExhausted", "pacing deadline counter is exhausted"},
    {"PacketTooLarge", "received packet exceeds its admission limit"},
    {"PolicyChanged", "recipient bandwidth policy changed during admission"},
}};

}  // namespace

std::string_view to_string(DownloadPacingError error) {
    return relay::kind_entry(kDownloadPacingErrors, error).text;
}

std::string_view debug_form(DownloadPacingError error) {
    return relay::kind_entry(kDownloadPacingErrors, error).name;
}

std::ostream& operator<<(std::ostream& out, DownloadPacingError error) {
    return out << to_string(error);
}

}  // namespace korvane::corvat::client
