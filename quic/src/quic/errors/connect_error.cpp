/*
 * Turns a failed connect attempt into a display text or a debug text, each chosen by a switch over
 * the kind. Only the server name and remote address kinds have a detail to show, since their
 * factories are the ones that fill it.
 */
#include "quic/errors/connect_error.hpp"

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::quic {

std::string QuicConnectError::to_string() const {
    switch (kind_) {
        case Kind::EndpointStopping: return "endpoint stopping";
        case Kind::CidsExhausted: return "CIDs exhausted";
        case Kind::InvalidServerName: return "invalid server name: " + detail_;
        case Kind::InvalidRemoteAddress: return "invalid remote address: " + detail_;
        case Kind::NoDefaultClientConfig: return "no default client config";
        case Kind::UnsupportedVersion: return "unsupported QUIC version";
    }
    // Reached only if the kind matches no enumerator; the switch has no default, so compilers can
    // warn when a new kind lacks a case.
    return "unsupported QUIC version";
}

std::string QuicConnectError::debug_form() const {
    namespace diag = platform::diag;
    switch (kind_) {
        case Kind::EndpointStopping: return "EndpointStopping";
        case Kind::CidsExhausted: return "CidsExhausted";
        case Kind::InvalidServerName: return diag::tuple("InvalidServerName", diag::quoted(detail_));
        // The address is inserted as it stands, while the server name above is quoted.
        case Kind::InvalidRemoteAddress: return diag::tuple("InvalidRemoteAddress", detail_);
        case Kind::NoDefaultClientConfig: return "NoDefaultClientConfig";
        case Kind::UnsupportedVersion: return "UnsupportedVersion";
    }
    return "UnsupportedVersion";
}

std::ostream& operator<<(std::ostream& os, const QuicConnectError& error) {
    return os << error.to_string();
}

}  // namespace korvane::quic
