#include "tcpip/socket/tcp/socket_log.hpp"

namespace korvane::tcpip::socket::tcp {

const platform::logging::TargetInterest& socket_log_interest() {
    static const platform::logging::TargetInterest interest(kSocketLogTarget);
    return interest;
}

}  // namespace korvane::tcpip::socket::tcp
