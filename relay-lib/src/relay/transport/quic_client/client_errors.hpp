// The failures of the relay client transport that are neither the QUIC
// engine's nor a settings check's: a system call on the client socket, no
// asynchronous runtime on the calling thread, a host that does not resolve,
// an attempt task that ended without an outcome, no address to connect to,
// a send on a client without a connection and a one-message send that ran
// out of time.
// They travel in `AnyError` next to the engine's connect and connection
// errors, keeping their texts.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace korvane::relay::transport {

// A system call on a client UDP socket failed.
struct SocketIoError {
    std::error_code code;
};

// The system resolver found no address for a host text; its text.
struct HostLookupError {
    std::string text;
};

// A connection attempt's task ended without an outcome (cancelled, or it
// failed unexpectedly); the runtime's text.
struct AttemptTaskError {
    std::string text;
};

// The settings check refused the QUIC settings; its text.
struct InvalidQuicSettings {
    std::string text;
};

struct QuicClientError {
    enum class Kind : std::uint8_t { no_async_runtime, no_address, no_address_for_host, not_connected, send_timed_out };
    Kind kind = Kind::no_async_runtime;
    // The host text as given, for `no_address_for_host`.
    std::string host;
};

std::string to_string(const SocketIoError& error);
std::string debug_form(const SocketIoError& error);
std::string to_string(const HostLookupError& error);
std::string debug_form(const HostLookupError& error);
std::string to_string(const AttemptTaskError& error);
std::string debug_form(const AttemptTaskError& error);
std::string to_string(const InvalidQuicSettings& error);
std::string debug_form(const InvalidQuicSettings& error);
std::string to_string(const QuicClientError& error);
std::string debug_form(const QuicClientError& error);

}  // namespace korvane::relay::transport
