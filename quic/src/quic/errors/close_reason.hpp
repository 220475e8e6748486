// Why a connection was closed, as CONNECTION_CLOSE (a transport error code)
// and APPLICATION_CLOSE (the application's code) frames carry it: the values
// the connection keeps, reports in its errors and writes into close frames,
// with their texts.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "quic/coding/shared_bytes.hpp"
#include "quic/coding/varint.hpp"
#include "quic/errors/transport_error.hpp"
#include "quic/protocol/frame_type.hpp"

namespace korvane::quic {

struct ConnectionClose {
    TransportErrorCode error_code;
    std::optional<FrameType> frame_type;
    SharedBytes reason;

    // The code's description, then ": " and the reason when not empty.
    std::string to_string() const;
    // ConnectionClose { error_code: ..., frame_type: ..., reason: [..] }
    std::string debug_form() const;

    friend bool operator==(const ConnectionClose&, const ConnectionClose&) = default;
};

struct ApplicationClose {
    VarInt error_code;
    SharedBytes reason;

    // "<reason> (code <n>)", or the code alone when the reason is empty.
    std::string to_string() const;
    std::string debug_form() const;

    friend bool operator==(const ApplicationClose&, const ApplicationClose&) = default;
};

using Close = std::variant<ConnectionClose, ApplicationClose>;

// A close for a local transport error (the reason text as bytes).
ConnectionClose connection_close_from(const TransportError& error);

std::ostream& operator<<(std::ostream& os, const ConnectionClose& close);
std::ostream& operator<<(std::ostream& os, const ApplicationClose& close);

}  // namespace korvane::quic
