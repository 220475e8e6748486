// Why the libngtcp2 test client could not connect, or what went wrong with
// a stream it sent or asked for: the relay's close, reset or stop with its
// code, or a wait that ran out.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "testbed/connection/connection_end.hpp"

namespace korvane::testbed::client {

enum class ClientErrorKind : std::uint8_t {
    Setup,            // socket, namespace, TLS or libngtcp2 set-up
    Handshake,        // the connection ended before its handshake did (`end` says how)
    ConnectionEnded,  // the connection ended before the stream did (`end` says how)
    TimedOut,
    NoStreamCredit,  // the relay allowed no new stream before the time ran out
    StreamStopped,   // the relay sent STOP_SENDING (`code`)
    StreamReset,     // the relay sent RESET_STREAM (`code`)
    Corrupt,         // the bytes that arrived are not the pattern that was asked for
    Exporter,
};

struct ClientError {
    ClientErrorKind kind = ClientErrorKind::Setup;
    std::optional<connection::ConnectionEnd> end;
    std::optional<std::uint64_t> code;
    std::string detail;
};

std::string_view text(ClientErrorKind kind);
std::string message(const ClientError& error);
std::ostream& operator<<(std::ostream& out, const ClientError& error);

}  // namespace korvane::testbed::client
