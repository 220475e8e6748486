// The error of reading a whole, length-bounded message from a QUIC receive
// stream: the stream failed, or it carried more than the limit.
#pragma once

#include "quic/errors/stream_errors.hpp"

#include <string>
#include <variant>

namespace korvane::relay::transport {

struct LimitedReadError {
    // The stream's own failure; it is also the error's source.
    struct Read {
        quic::StreamReadError error;
    };
    struct TooLong {};

    using Kind = std::variant<Read, TooLong>;
    Kind kind;

    const quic::StreamReadError* source() const {
        const auto* read = std::get_if<Read>(&kind);
        return read ? &read->error : nullptr;
    }
};

std::string to_string(const LimitedReadError& error);
std::string debug_form(const LimitedReadError& error);

}  // namespace korvane::relay::transport
