// Why the test relay could not start, or could not do what a test asked of
// one of its connections.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace korvane::testbed::relay {

enum class RelayErrorKind : std::uint8_t {
    Setup,             // socket, namespace, certificate or key log
    NoSuchConnection,  // no live connection has that ordinal
    NoStreamCredit,    // the client allows the relay no stream of that kind now
    Refused,           // libngtcp2 refused the action
};

struct RelayError {
    RelayErrorKind kind = RelayErrorKind::Setup;
    std::string detail;
};

std::string_view text(RelayErrorKind kind);
std::string message(const RelayError& error);
std::ostream& operator<<(std::ostream& out, const RelayError& error);

}  // namespace korvane::testbed::relay
