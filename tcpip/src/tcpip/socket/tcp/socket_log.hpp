// The log target of the TCP socket and its retransmission parts, shared by
// the socket's source files.
#pragma once

#include "platform/logging/logger.hpp"

#include <string_view>

namespace korvane::tcpip::socket::tcp {

inline constexpr std::string_view kSocketLogTarget = "tarnip::socket::tcp";

// The filter's answer for the socket's target, cached.
const platform::logging::TargetInterest& socket_log_interest();

}  // namespace korvane::tcpip::socket::tcp

// Inside `TcpSocket` members: an event on the socket's target with the
// connection's endpoints as the first fields; the fields are built only
// when the level passes the filter.
#define KTCP_LOG(level, message, ...)                                              \
    do {                                                                           \
        if (::korvane::tcpip::socket::tcp::socket_log_interest().enabled(level)) { \
            log_event((level), (message), {__VA_ARGS__});                          \
        }                                                                          \
    } while (0)
#define KTCP_TRACE(message, ...) \
    KTCP_LOG(::korvane::platform::logging::Level::trace, message __VA_OPT__(, ) __VA_ARGS__)
#define KTCP_DEBUG(message, ...) \
    KTCP_LOG(::korvane::platform::logging::Level::debug, message __VA_OPT__(, ) __VA_ARGS__)
