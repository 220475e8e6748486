/*
 * Renders the errors of stream writes and reads as text and extracts the peer's code from them.
 * Write and read errors share one payload shape, empty, a code or a connection error, so two
 * file-local helpers serve both classes. The display text is chosen by kind, while the debug text
 * takes its name from the kind and its content from whatever the payload holds.
 */
#include "quic/errors/stream_errors.hpp"

#include <fmt/format.h>

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::quic {

namespace {

// Tests the payload, not the kind, so errors without a code, such as a lost connection, yield
// nullopt.
std::optional<VarInt> code_of(const std::variant<std::monostate, VarInt, QuicConnectionError>& p) {
    if (const auto* code = std::get_if<VarInt>(&p)) {
        return *code;
    }
    return std::nullopt;
}

// "Name(code)", "ConnectionLost(<error>)" or the bare name.
std::string debug_of(std::string_view name, const std::variant<std::monostate, VarInt, QuicConnectionError>& p) {
    if (const auto* code = std::get_if<VarInt>(&p)) {
        return platform::diag::tuple(name, platform::diag::number(code->value()));
    }
    // The connection's full error appears only in this debug form; to_string says just "connection
    // lost", and callers reach the rest through source().
    if (const auto* error = std::get_if<QuicConnectionError>(&p)) {
        return platform::diag::tuple(name, error->debug_form());
    }
    return std::string(name);
}

}  // namespace

std::optional<VarInt> StreamWriteError::stop_code() const {
    return code_of(payload_);
}
std::optional<VarInt> StreamReadError::reset_code() const {
    return code_of(payload_);
}

std::string StreamWriteError::to_string() const {
    switch (kind_) {
        // Dereferencing the optional relies on stopped() being the only factory for this kind, and
        // it always stores a code.
        case Kind::Stopped: return fmt::format("sending stopped by peer: error {}", stop_code()->value());
        case Kind::ConnectionLost: return "connection lost";
        case Kind::ClosedStream: return "closed stream";
        case Kind::ZeroRttRejected: return "0-RTT rejected";
    }
    return "closed stream";
}

std::string StreamWriteError::debug_form() const {
    // Indexed by the enumerator's value, so the names must keep the order of Kind in the header;
    // reordering one alone would mislabel errors without a compile error.
    static constexpr std::string_view kNames[] = {"Stopped", "ConnectionLost", "ClosedStream", "ZeroRttRejected"};
    return debug_of(kNames[static_cast<std::size_t>(kind_)], payload_);
}

std::string StreamReadError::to_string() const {
    switch (kind_) {
        case Kind::Reset: return fmt::format("stream reset by peer: error {}", reset_code()->value());
        case Kind::ConnectionLost: return "connection lost";
        case Kind::ClosedStream: return "closed stream";
        case Kind::IllegalOrderedRead: return "ordered read after unordered read";
        case Kind::ZeroRttRejected: return "0-RTT rejected";
    }
    return "closed stream";
}

std::string StreamReadError::debug_form() const {
    // This order differs from the write error's table: IllegalOrderedRead sits at index 3 and
    // moves ZeroRttRejected to 4.
    static constexpr std::string_view kNames[] = {"Reset", "ConnectionLost", "ClosedStream", "IllegalOrderedRead",
                                                  "ZeroRttRejected"};
    return debug_of(kNames[static_cast<std::size_t>(kind_)], payload_);
}

std::string StreamReadToEndError::to_string() const {
    // source() is null exactly when the stream was too long, so the null test doubles as the
    // choice between the two cases.
    if (const auto* read = source()) return "read error: " + read->to_string();
    return "stream too long";
}

std::string StreamReadToEndError::debug_form() const {
    if (const auto* read = source()) return platform::diag::tuple("Read", read->debug_form());
    return "TooLong";
}

std::ostream& operator<<(std::ostream& os, const StreamReadToEndError& error) {
    return os << error.to_string();
}

std::ostream& operator<<(std::ostream& os, const ClosedStream& error) {
    return os << error.to_string();
}
std::ostream& operator<<(std::ostream& os, const StreamWriteError& error) {
    return os << error.to_string();
}
std::ostream& operator<<(std::ostream& os, const StreamReadError& error) {
    return os << error.to_string();
}

}  // namespace korvane::quic
