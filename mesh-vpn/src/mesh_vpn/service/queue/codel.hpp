// The pieces of the CoDel controller (RFC 8289) that do not depend on the
// queue: the control law that spaces drops, and the Congestion Experienced
// mark that replaces a drop for an ECN-capable IP packet.
#pragma once

#include <cstdint>
#include <span>

#include "platform/runtime/clock.hpp"

namespace korvane::mesh_vpn::service::queue {

// `t` + `interval` / sqrt(max(count, 1)), computed in double precision and
// rounded to the nearest nanosecond, ties to even.
platform::runtime::Instant codel_control_law(platform::runtime::Instant t, std::uint32_t count,
                                             platform::runtime::Duration interval);

// An IPv4 packet of at least 20 bytes with a header length of at least 5
// words that it holds whole, or an IPv6 packet of at least 40 bytes, whose
// ECN field is not Not-ECT (00).
bool is_ecn_capable(std::span<const std::uint8_t> packet);

// Sets the ECN field of an ECN-capable packet to Congestion Experienced (11)
// and, for IPv4, updates the header checksum for the changed word (RFC
// 1624), which leaves a correct checksum correct. False, with the packet
// untouched, when it is not ECN-capable.
bool mark_congestion_experienced(std::span<std::uint8_t> packet);

}  // namespace korvane::mesh_vpn::service::queue
