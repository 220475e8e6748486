/*
 * Turns a NetError into one line of text: `text` gives the fixed wording for the kind, `message`
 * appends the optional parts to it, and the stream operator prints what `message` returns.
 */
#include "testbed/net/net_error.hpp"

#include <cstring>

namespace korvane::testbed::net {

std::string_view text(NetErrorKind kind) {
    switch (kind) {
        case NetErrorKind::SocketOpen: return "UDP socket could not be opened";
        case NetErrorKind::SocketBind: return "UDP socket could not be bound";
        case NetErrorKind::NamespaceCreate: return "network namespace could not be made";
        case NetErrorKind::NamespaceEnter: return "network namespace could not be entered";
        case NetErrorKind::LoopStart: return "event loop could not start";
    }
    return "network set-up failed";
}

std::string message(const NetError& error) {
    std::string out(text(error.kind));
    if (!error.detail.empty()) {
        out += ": ";
        out += error.detail;
    }
    // SocketBind with EADDRINUSE and an empty detail gives "UDP socket could not be bound: Address
    // already in use".
    if (error.os_error != 0) {
        out += ": ";
        out += std::strerror(error.os_error);
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const NetError& error) {
    return out << message(error);
}

}  // namespace korvane::testbed::net
