// The states of a TCP connection (RFC 9293, section 3.3.2) in the order the
// stack numbers them, with their Debug names ("SynReceived") and the names
// RFC 9293 writes ("SYN-RECEIVED"), which the logs and display forms use.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <ostream>
#include <string_view>

namespace korvane::tcpip::socket::tcp {

enum class TcpState : std::uint8_t {
    Closed = 0,
    Listen = 1,
    SynSent = 2,
    SynReceived = 3,
    Established = 4,
    FinWait1 = 5,
    FinWait2 = 6,
    CloseWait = 7,
    Closing = 8,
    LastAck = 9,
    TimeWait = 10,
};

// "CLOSED", "LISTEN", "SYN-SENT", ... "TIME-WAIT".
std::string_view display_name(TcpState state);
// "Closed", "Listen", "SynSent", ... "TimeWait".
std::string_view debug_name(TcpState state);

std::ostream& operator<<(std::ostream& os, TcpState state);

}  // namespace korvane::tcpip::socket::tcp

template <>
struct fmt::formatter<korvane::tcpip::socket::tcp::TcpState> : fmt::formatter<std::string_view> {
    auto format(korvane::tcpip::socket::tcp::TcpState state, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(korvane::tcpip::socket::tcp::display_name(state), ctx);
    }
};
