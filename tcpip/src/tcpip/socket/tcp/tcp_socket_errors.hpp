// The errors of the TCP socket's operations: `TcpListenError` of
// `listen_for`, `TcpSendError` of queueing bytes to send and `TcpRecvError`
// of taking received bytes. Each kind has its Debug name and a terse text;
// the stream interface maps them to what applications see.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <ostream>
#include <string_view>

namespace korvane::tcpip::socket::tcp {

enum class TcpListenError : std::uint8_t {
    // An endpoint without a port, or addresses of two families.
    Unaddressable,
    // Neither CLOSED, TIME-WAIT nor LISTEN on the same local endpoint.
    InvalidState,
};

enum class TcpSendError : std::uint8_t {
    // Neither ESTABLISHED nor CLOSE-WAIT.
    InvalidState,
};

enum class TcpRecvError : std::uint8_t {
    // No connection that receives, and nothing left to read.
    InvalidState,
    // The peer has closed its side and every byte was read.
    Finished,
};

// "Unaddressable", "InvalidState", "Finished".
std::string_view debug_name(TcpListenError error);
std::string_view debug_name(TcpSendError error);
std::string_view debug_name(TcpRecvError error);
// "unaddressable endpoint", "invalid state", "receiving finished".
std::string_view message(TcpListenError error);
std::string_view message(TcpSendError error);
std::string_view message(TcpRecvError error);

std::ostream& operator<<(std::ostream& os, TcpListenError error);
std::ostream& operator<<(std::ostream& os, TcpSendError error);
std::ostream& operator<<(std::ostream& os, TcpRecvError error);

}  // namespace korvane::tcpip::socket::tcp

template <typename E>
requires std::same_as<E, korvane::tcpip::socket::tcp::TcpListenError> ||
    std::same_as<E, korvane::tcpip::socket::tcp::TcpSendError> ||
    std::same_as<E, korvane::tcpip::socket::tcp::TcpRecvError>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
    auto format(E error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(korvane::tcpip::socket::tcp::message(error), ctx);
    }
};
