// The peer a file-transfer frame came from, and the frame as the engine
// receives it. A `SessionPeer` names the identity of the authenticated
// session that delivered the frame: the session receive path makes it from
// that session's own record, and nothing read from a frame ever names one,
// so a frame cannot claim to come from somebody else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::corvat::file_transfer::context {

class SessionPeer {
public:
    // For the receive path, from the peer identity of the session it
    // authenticated.
    static SessionPeer authenticated(std::string identity) { return SessionPeer(std::move(identity)); }
    const std::string& identity() const { return identity_; }

private:
    explicit SessionPeer(std::string identity) : identity_(std::move(identity)) {}
    std::string identity_;
};

struct InboundTransferFrame {
    SessionPeer peer;
    std::vector<std::uint8_t> bytes;
};

}  // namespace korvane::corvat::file_transfer::context
