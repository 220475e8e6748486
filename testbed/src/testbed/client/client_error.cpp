/*
 * Builds the one-line text of a client error: a fixed phrase for its kind, then the code, the
 * connection's end and the free detail, each added after a colon only when present.
 */
#include "testbed/client/client_error.hpp"

namespace korvane::testbed::client {

std::string_view text(ClientErrorKind kind) {
    switch (kind) {
        case ClientErrorKind::Setup: return "test client could not start";
        case ClientErrorKind::Handshake: return "handshake with the relay failed";
        case ClientErrorKind::ConnectionEnded: return "connection ended before the stream did";
        case ClientErrorKind::TimedOut: return "test client timed out";
        case ClientErrorKind::NoStreamCredit: return "relay gave no stream credit in time";
        case ClientErrorKind::StreamStopped: return "relay stopped the stream";
        case ClientErrorKind::StreamReset: return "relay reset the stream";
        case ClientErrorKind::Corrupt: return "stream bytes differ from what was asked for";
        case ClientErrorKind::Exporter: return "TLS exporter failed";
    }
    // Reached only by a value outside the enumerators; without a default label, compilers can warn
    // about a new kind that has no phrase.
    return "test client failed";
}

// A StreamReset with code 7 and nothing else set gives "relay reset the stream: error 7".
std::string message(const ClientError& error) {
    std::string out(text(error.kind));
    if (error.code) {
        out += ": error " + std::to_string(*error.code);
    }
    if (error.end) {
        out += ": " + connection::describe(*error.end);
    }
    if (!error.detail.empty()) {
        out += ": " + error.detail;
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const ClientError& error) {
    return out << message(error);
}

}  // namespace korvane::testbed::client
