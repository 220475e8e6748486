/*
 * Puts the test relay's errors into words: a fixed text for each kind, followed by the detail if
 * there is one.
 */
#include "testbed/relay/relay_error.hpp"

namespace korvane::testbed::relay {

// There is no default case, so a compiler that checks switches over enumerations can point out a
// new kind without a text. The last return covers values outside the enumeration.
std::string_view text(RelayErrorKind kind) {
    switch (kind) {
        case RelayErrorKind::Setup: return "test relay could not start";
        case RelayErrorKind::NoSuchConnection: return "test relay has no such live connection";
        case RelayErrorKind::NoStreamCredit: return "client gives the test relay no stream credit";
        case RelayErrorKind::Refused: return "test relay's QUIC stack refused the action";
    }
    return "test relay failed";
}

// NoSuchConnection with detail "3" gives "test relay has no such live connection: 3".
std::string message(const RelayError& error) {
    std::string out(text(error.kind));
    if (!error.detail.empty()) {
        out += ": ";
        out += error.detail;
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const RelayError& error) {
    return out << message(error);
}

}  // namespace korvane::testbed::relay
