/*
 * Builds the connection errors that carry a payload and renders every kind as text. The kind and
 * the payload are set together in the factories, and the text methods rely on that pairing: they
 * switch on the kind and then read the matching payload. Nested errors supply their own text, so
 * the wording of a close or transport error stays with its type.
 */
#include "quic/errors/connection_error.hpp"

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::quic {

// Kind and payload alternative must agree, because to_string and debug_form dereference the
// accessor's pointer without a null check.
QuicConnectionError QuicConnectionError::transport(TransportError error) {
    QuicConnectionError e(Kind::TransportError);
    e.payload_ = std::move(error);
    return e;
}

QuicConnectionError QuicConnectionError::connection_closed(ConnectionClose close) {
    QuicConnectionError e(Kind::ConnectionClosed);
    e.payload_ = std::move(close);
    return e;
}

QuicConnectionError QuicConnectionError::application_closed(ApplicationClose close) {
    QuicConnectionError e(Kind::ApplicationClosed);
    e.payload_ = std::move(close);
    return e;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view kind_name(QuicConnectionError::Kind kind) {
    using Kind = QuicConnectionError::Kind;
    switch (kind) {
        case Kind::VersionMismatch: return "VersionMismatch";
        case Kind::TransportError: return "TransportError";
        case Kind::ConnectionClosed: return "ConnectionClosed";
        case Kind::ApplicationClosed: return "ApplicationClosed";
        case Kind::Reset: return "Reset";
        case Kind::TimedOut: return "TimedOut";
        case Kind::LocallyClosed: return "LocallyClosed";
        case Kind::CidsExhausted: return "CidsExhausted";
    }
    return "CidsExhausted";
}

std::string QuicConnectionError::to_string() const {
    switch (kind_) {
        case Kind::VersionMismatch: return "peer doesn't implement any supported version";
        case Kind::TransportError: return transport_error()->to_string();
        // The prefix tells a peer's close from a local transport error, which prints bare: code
        // 0x02 without a reason gives "aborted by peer: the server refused to accept a new
        // connection".
        case Kind::ConnectionClosed: return "aborted by peer: " + connection_close()->to_string();
        case Kind::ApplicationClosed: return "closed by peer: " + application_close()->to_string();
        case Kind::Reset: return "reset by peer";
        case Kind::TimedOut: return "timed out";
        case Kind::LocallyClosed: return "closed";
        case Kind::CidsExhausted: return "CIDs exhausted";
    }
    return "closed";
}

std::string QuicConnectionError::debug_form() const {
    const std::string_view name = kind_name(kind_);
    switch (kind_) {
        case Kind::TransportError: return platform::diag::tuple(name, transport_error()->debug_form());
        case Kind::ConnectionClosed: return platform::diag::tuple(name, connection_close()->debug_form());
        case Kind::ApplicationClosed: return platform::diag::tuple(name, application_close()->debug_form());
        // Kinds without a payload print the bare name; a new kind with a payload needs its own
        // case, or its payload is silently left out here.
        default: return std::string(name);
    }
}

std::ostream& operator<<(std::ostream& os, const QuicConnectionError& error) {
    return os << error.to_string();
}

}  // namespace korvane::quic
