// The error of the stack's packet front end, streams, socket pool and
// socket driver: an I/O-style kind with a fixed English text. Malformed
// packets never become one of these; broken accounting and closed queues
// do.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::tcpip::stack_error {

enum class StackIoErrorKind : std::uint8_t {
    InvalidInput,
    InvalidData,
    BrokenPipe,
    AddrNotAvailable,
    WouldBlock,
    Other
};

class StackIoError {
public:
    // Task results need a default; it names no failure of its own.
    StackIoError() = default;
    StackIoError(StackIoErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    static StackIoError invalid_input(std::string text) { return {StackIoErrorKind::InvalidInput, std::move(text)}; }
    static StackIoError invalid_data(std::string text) { return {StackIoErrorKind::InvalidData, std::move(text)}; }
    static StackIoError addr_not_available(std::string text) {
        return {StackIoErrorKind::AddrNotAvailable, std::move(text)};
    }
    static StackIoError broken_pipe(std::string text) { return {StackIoErrorKind::BrokenPipe, std::move(text)}; }
    static StackIoError would_block(std::string text) { return {StackIoErrorKind::WouldBlock, std::move(text)}; }
    static StackIoError other(std::string text) { return {StackIoErrorKind::Other, std::move(text)}; }

    StackIoErrorKind kind() const { return kind_; }
    const std::string& message() const { return text_; }

    friend bool operator==(const StackIoError&, const StackIoError&) = default;
    friend std::ostream& operator<<(std::ostream& os, const StackIoError& error) { return os << error.text_; }

private:
    StackIoErrorKind kind_ = StackIoErrorKind::Other;
    std::string text_;
};

}  // namespace korvane::tcpip::stack_error

template <>
struct fmt::formatter<korvane::tcpip::stack_error::StackIoError> : fmt::formatter<std::string_view> {
    auto format(const korvane::tcpip::stack_error::StackIoError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
