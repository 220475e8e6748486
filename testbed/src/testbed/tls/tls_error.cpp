/*
 * Turns a TLS error into readable text: a fixed phrase for its kind, then the detail if there is
 * one.
 */
#include "testbed/tls/tls_error.hpp"

namespace korvane::testbed::tls {

std::string_view text(TlsErrorKind kind) {
    switch (kind) {
        case TlsErrorKind::Certificate: return "test certificate could not be made";
        case TlsErrorKind::Session: return "TLS session could not be set up";
        case TlsErrorKind::Exporter: return "TLS exporter failed";
        case TlsErrorKind::KeyLog: return "TLS key log could not be opened";
    }
    // Reached only by a value outside the enumerators.
    return "TLS failed";
}

// An empty detail leaves out the colon too.
std::string message(const TlsError& error) {
    std::string out(text(error.kind));
    if (!error.detail.empty()) {
        out += ": ";
        out += error.detail;
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const TlsError& error) {
    return out << message(error);
}

}  // namespace korvane::testbed::tls
