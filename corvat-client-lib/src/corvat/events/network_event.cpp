/*
 * Names a node kind as text; anything but Relay reads as Client.
 */
#include "corvat/events/network_event.hpp"

namespace korvane::corvat::events {

std::string_view to_string(NoticeNodeKind kind) {
    return kind == NoticeNodeKind::Relay ? "Relay" : "Client";
}

}  // namespace korvane::corvat::events
