// The one exception the tunnel and Home packet checks make for a group
// destination: UDP to the multicast-DNS group (224.0.0.251, ff02::fb) on
// port 5353. Everything is read from the packet's own bytes, so a caller
// that has the parsed destination and one that has only the bytes agree.
#pragma once

#include <cstdint>
#include <span>

namespace korvane::mesh_vpn::home::packet_checks {

inline constexpr std::uint16_t kMdnsPort = 5353;

// True only for UDP to the group on port 5353:
// - IPv4: destination 224.0.0.251, at least 28 bytes, protocol 17, neither
//   the more-fragments flag nor a fragment offset, a header length of at
//   least 20 with the destination port (2 bytes at header length + 2)
//   inside the packet;
// - IPv6: destination ff02::fb, at least 48 bytes, next header 17 right
//   after the fixed header (no extension header) and destination port 5353
//   at byte 42.
// Reads only inside `packet`; never fails.
bool is_mdns_group_packet(std::span<const std::uint8_t> packet);

}  // namespace korvane::mesh_vpn::home::packet_checks
