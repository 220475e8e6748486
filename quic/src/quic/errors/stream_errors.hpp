// Errors of writing and reading one QUIC stream, as the stream handles hand
// them to the relay transport. `ConnectionLost` shows only "connection lost"
// and keeps the connection's error as its source.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "quic/coding/varint.hpp"
#include "quic/errors/connection_error.hpp"

namespace korvane::quic {

// The stream is no longer known to the engine.
struct ClosedStream {
    // "closed stream"
    std::string to_string() const { return "closed stream"; }
    // "ClosedStream { _private: () }"
    std::string debug_form() const { return "ClosedStream { _private: () }"; }
    friend bool operator==(const ClosedStream&, const ClosedStream&) = default;
};

class StreamWriteError {
public:
    enum class Kind : std::uint8_t { Stopped, ConnectionLost, ClosedStream, ZeroRttRejected };

    static StreamWriteError stopped(VarInt code) { return StreamWriteError(Kind::Stopped, code); }
    static StreamWriteError connection_lost(QuicConnectionError error) {
        return StreamWriteError(Kind::ConnectionLost, std::move(error));
    }
    static StreamWriteError closed_stream() { return StreamWriteError(Kind::ClosedStream, {}); }
    static StreamWriteError zero_rtt_rejected() { return StreamWriteError(Kind::ZeroRttRejected, {}); }

    Kind kind() const { return kind_; }
    std::optional<VarInt> stop_code() const;
    // The error source: the connection's error for `ConnectionLost`.
    const QuicConnectionError* source() const { return std::get_if<QuicConnectionError>(&payload_); }

    std::string to_string() const;
    std::string debug_form() const;

    friend bool operator==(const StreamWriteError&, const StreamWriteError&) = default;

private:
    using Payload = std::variant<std::monostate, VarInt, QuicConnectionError>;
    StreamWriteError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

class StreamReadError {
public:
    enum class Kind : std::uint8_t { Reset, ConnectionLost, ClosedStream, IllegalOrderedRead, ZeroRttRejected };

    static StreamReadError reset(VarInt code) { return StreamReadError(Kind::Reset, code); }
    static StreamReadError connection_lost(QuicConnectionError error) {
        return StreamReadError(Kind::ConnectionLost, std::move(error));
    }
    static StreamReadError closed_stream() { return StreamReadError(Kind::ClosedStream, {}); }
    static StreamReadError illegal_ordered_read() { return StreamReadError(Kind::IllegalOrderedRead, {}); }
    static StreamReadError zero_rtt_rejected() { return StreamReadError(Kind::ZeroRttRejected, {}); }

    Kind kind() const { return kind_; }
    std::optional<VarInt> reset_code() const;
    const QuicConnectionError* source() const { return std::get_if<QuicConnectionError>(&payload_); }

    std::string to_string() const;
    std::string debug_form() const;

    friend bool operator==(const StreamReadError&, const StreamReadError&) = default;

private:
    using Payload = std::variant<std::monostate, VarInt, QuicConnectionError>;
    StreamReadError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

// The error of reading a whole, length-bounded stream: the stream failed,
// or it carried more than the limit.
struct StreamReadToEndError {
    // The stream's own failure; it is also the error's source.
    struct Read {
        StreamReadError error;
        friend bool operator==(const Read&, const Read&) = default;
    };
    struct TooLong {
        friend bool operator==(const TooLong&, const TooLong&) = default;
    };

    using Kind = std::variant<Read, TooLong>;
    Kind kind;

    const StreamReadError* source() const {
        const auto* read = std::get_if<Read>(&kind);
        return read ? &read->error : nullptr;
    }
    // "stream too long", or "read error: " and the stream's error.
    std::string to_string() const;
    // "TooLong" or "Read(<the stream's error>)".
    std::string debug_form() const;
    friend bool operator==(const StreamReadToEndError&, const StreamReadToEndError&) = default;
};

std::ostream& operator<<(std::ostream& os, const ClosedStream& error);
std::ostream& operator<<(std::ostream& os, const StreamReadToEndError& error);
std::ostream& operator<<(std::ostream& os, const StreamWriteError& error);
std::ostream& operator<<(std::ostream& os, const StreamReadError& error);

}  // namespace korvane::quic
