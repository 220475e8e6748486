// The error of the per-peer delivery accounting that every TCP socket of
// the stack reports into: a table or ring that is full, a group handle that
// no longer names its group, times or sequence numbers out of order, or a
// counter that would leave its range. The socket latches the first one in
// its interface context and carries on; the socket driver ends the stack
// with it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <ostream>
#include <string_view>

namespace korvane::tcpip::socket::tcp::delivery {

enum class TcpDeliveryError : std::uint8_t { Capacity, StaleGroup, Sequence, Accounting };

// "Capacity", "StaleGroup", "Sequence", "Accounting": the form the driver's
// "TCP delivery accounting failed: {error}" carries.
std::string_view debug_name(TcpDeliveryError error);
// A terse text for logs ("delivery table or record ring is full", ...).
std::string_view message(TcpDeliveryError error);

std::ostream& operator<<(std::ostream& os, TcpDeliveryError error);

}  // namespace korvane::tcpip::socket::tcp::delivery

template <>
struct fmt::formatter<korvane::tcpip::socket::tcp::delivery::TcpDeliveryError> : fmt::formatter<std::string_view> {
    auto format(korvane::tcpip::socket::tcp::delivery::TcpDeliveryError error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(korvane::tcpip::socket::tcp::delivery::debug_name(error), ctx);
    }
};
