/*
 * Puts the way a connection ended into words, which the client's error messages also include. The
 * kind gives a fixed phrase, and the code, reason and detail follow where they apply.
 */
#include "testbed/connection/connection_end.hpp"

namespace korvane::testbed::connection {

std::string_view text(EndKind kind) {
    switch (kind) {
        case EndKind::PeerClosed: return "peer closed the connection";
        case EndKind::LocalClosed: return "connection closed here";
        case EndKind::IdleTimeout: return "connection idle timeout";
        case EndKind::HandshakeTimeout: return "handshake timed out";
        case EndKind::StatelessReset: return "peer sent a stateless reset";
        case EndKind::Failed: return "connection failed";
    }
    return "connection ended";
}

std::string describe(const ConnectionEnd& end) {
    std::string out(text(end.kind));
    // Only the two close kinds use the code; after an idle timeout its default 0 would read like a
    // reported error.
    if (end.kind == EndKind::PeerClosed || end.kind == EndKind::LocalClosed) {
        out += end.application ? ": application error " : ": transport error ";
        out += std::to_string(end.code);
        if (!end.reason.empty()) {
            out += " (" + end.reason + ")";
        }
    }
    if (!end.detail.empty()) {
        out += ": " + end.detail;
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const ConnectionEnd& end) {
    return out << describe(end);
}

}  // namespace korvane::testbed::connection
