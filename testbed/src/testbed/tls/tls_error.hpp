// Why a TLS piece of the testbed (certificate, session, exporter, key log)
// could not be made or used.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace korvane::testbed::tls {

enum class TlsErrorKind : std::uint8_t {
    Certificate,
    Session,
    Exporter,
    KeyLog,
};

struct TlsError {
    TlsErrorKind kind = TlsErrorKind::Session;
    // GnuTLS's text or the file concerned, may be empty.
    std::string detail;
};

std::string_view text(TlsErrorKind kind);
std::string message(const TlsError& error);
std::ostream& operator<<(std::ostream& out, const TlsError& error);

}  // namespace korvane::testbed::tls
