/*
 * Turns a TcpState into text by using its numeric value as an index, so both tables must keep the
 * order of the enumerators. Stream output and the header's fmt formatter both go through
 * display_name. A value above 10 makes at() throw std::out_of_range.
 */
#include "tcpip/socket/tcp/tcp_state.hpp"

#include <array>

namespace korvane::tcpip::socket::tcp {

namespace {

constexpr std::array<std::string_view, 11> kDisplayNames = {
    "CLOSED",     "LISTEN",     "SYN-SENT", "SYN-RECEIVED", "ESTABLISHED", "FIN-WAIT-1",
    "FIN-WAIT-2", "CLOSE-WAIT", "CLOSING",  "LAST-ACK",     "TIME-WAIT",
};

constexpr std::array<std::string_view, 11> kDebugNames = {
    "Closed",   "Listen",    "SynSent", "SynReceived", "Established", "FinWait1",
    "FinWait2", "CloseWait", "Closing", "LastAck",     "TimeWait",
};

}  // namespace

std::string_view display_name(TcpState state) {
    return kDisplayNames.at(static_cast<std::size_t>(state));
}

std::string_view debug_name(TcpState state) {
    return kDebugNames.at(static_cast<std::size_t>(state));
}

std::ostream& operator<<(std::ostream& os, TcpState state) {
    return os << display_name(state);
}

}  // namespace korvane::tcpip::socket::tcp
