/*
 * Maps the error enums to fixed strings, with the stream operators printing the message text
 * rather than the debug name. In the two-valued enums one enumerator is tested and any other value
 * falls through to the invalid-state text.
 */
#include "tcpip/socket/tcp/tcp_socket_errors.hpp"

namespace korvane::tcpip::socket::tcp {

std::string_view debug_name(TcpListenError error) {
    return error == TcpListenError::Unaddressable ? "Unaddressable" : "InvalidState";
}

// The argument goes unnamed because the enum has a single enumerator, so there is nothing to tell
// apart.
std::string_view debug_name(TcpSendError) {
    return "InvalidState";
}

std::string_view debug_name(TcpRecvError error) {
    return error == TcpRecvError::Finished ? "Finished" : "InvalidState";
}

std::string_view message(TcpListenError error) {
    return error == TcpListenError::Unaddressable ? "unaddressable endpoint" : "invalid state";
}

std::string_view message(TcpSendError) {
    return "invalid state";
}

std::string_view message(TcpRecvError error) {
    return error == TcpRecvError::Finished ? "receiving finished" : "invalid state";
}

std::ostream& operator<<(std::ostream& os, TcpListenError error) {
    return os << message(error);
}

std::ostream& operator<<(std::ostream& os, TcpSendError error) {
    return os << message(error);
}

std::ostream& operator<<(std::ostream& os, TcpRecvError error) {
    return os << message(error);
}

}  // namespace korvane::tcpip::socket::tcp
