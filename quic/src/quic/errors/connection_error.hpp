// Why a QUIC connection ended. The connection records it once it closes;
// the driver hands it to every waiting stream and to the application.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "quic/errors/close_reason.hpp"
#include "quic/errors/transport_error.hpp"

namespace korvane::quic {

class QuicConnectionError {
public:
    enum class Kind : std::uint8_t {
        VersionMismatch,
        TransportError,
        ConnectionClosed,
        ApplicationClosed,
        Reset,
        TimedOut,
        LocallyClosed,
        CidsExhausted,
    };

    static QuicConnectionError version_mismatch() { return QuicConnectionError(Kind::VersionMismatch); }
    static QuicConnectionError transport(TransportError error);
    static QuicConnectionError connection_closed(ConnectionClose close);
    static QuicConnectionError application_closed(ApplicationClose close);
    static QuicConnectionError reset() { return QuicConnectionError(Kind::Reset); }
    static QuicConnectionError timed_out() { return QuicConnectionError(Kind::TimedOut); }
    static QuicConnectionError locally_closed() { return QuicConnectionError(Kind::LocallyClosed); }
    static QuicConnectionError cids_exhausted() { return QuicConnectionError(Kind::CidsExhausted); }

    Kind kind() const { return kind_; }
    const TransportError* transport_error() const { return std::get_if<TransportError>(&payload_); }
    const ConnectionClose* connection_close() const { return std::get_if<ConnectionClose>(&payload_); }
    const ApplicationClose* application_close() const { return std::get_if<ApplicationClose>(&payload_); }

    // Display form, e.g. "timed out" or "closed by peer: bye (code 7)".
    std::string to_string() const;
    // Diagnostic form, e.g. "TimedOut" or "TransportError(Error { ... })".
    std::string debug_form() const;

    friend bool operator==(const QuicConnectionError&, const QuicConnectionError&) = default;

private:
    explicit QuicConnectionError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::variant<std::monostate, TransportError, ConnectionClose, ApplicationClose> payload_;
};

std::string_view kind_name(QuicConnectionError::Kind kind);
std::ostream& operator<<(std::ostream& os, const QuicConnectionError& error);

}  // namespace korvane::quic
