// How a libngtcp2 connection of the testbed ended, as the relay records it
// and the client reports it: who closed it, with which code and reason, or
// which timer or reset ended it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace korvane::testbed::connection {

enum class EndKind : std::uint8_t {
    PeerClosed,        // the peer sent CONNECTION_CLOSE
    LocalClosed,       // this end sent CONNECTION_CLOSE (a script, or a fault it found in the peer)
    IdleTimeout,       // nothing arrived for the idle timeout
    HandshakeTimeout,  // the handshake did not finish in time
    StatelessReset,    // the peer answered with a stateless reset
    Failed,            // libngtcp2 could not go on; `detail` says why
};

struct ConnectionEnd {
    EndKind kind = EndKind::Failed;
    // For a close: whether it was an application close, its code and reason.
    bool application = false;
    std::uint64_t code = 0;
    std::string reason;
    std::string detail;

    friend bool operator==(const ConnectionEnd&, const ConnectionEnd&) = default;
};

std::string_view text(EndKind kind);
// "peer closed the connection: application error 7 (going away)".
std::string describe(const ConnectionEnd& end);
std::ostream& operator<<(std::ostream& out, const ConnectionEnd& end);

}  // namespace korvane::testbed::connection
