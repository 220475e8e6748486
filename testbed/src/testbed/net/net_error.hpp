// Why a socket, an event loop or a network namespace of the testbed could
// not be set up. For the relay, the client, the proxy and the tests that
// start them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace korvane::testbed::net {

enum class NetErrorKind : std::uint8_t {
    SocketOpen,
    SocketBind,
    NamespaceCreate,
    NamespaceEnter,
    LoopStart,
};

struct NetError {
    NetErrorKind kind = NetErrorKind::SocketOpen;
    // The system's error number, 0 when there is none.
    int os_error = 0;
    // What was being done (an address, a command), may be empty.
    std::string detail;
};

std::string_view text(NetErrorKind kind);
// The fixed text, then the detail and the system's text when present.
std::string message(const NetError& error);
std::ostream& operator<<(std::ostream& out, const NetError& error);

}  // namespace korvane::testbed::net
