#include "tcpip/ip_wire/raw_packet.hpp"

#include "tcpip/ip_wire/ipv4.hpp"
#include "tcpip/ip_wire/ipv6.hpp"

namespace korvane::tcpip::ip_wire {

std::expected<RawIpPacket, Error> check_raw_ip_packet(std::span<const std::uint8_t> packet) {
    if (packet.empty()) {
        return std::unexpected(Error{});
    }
    switch (packet[0] >> 4) {
        case protocol::kIpv4Version: {
            const auto view = Ipv4Packet::new_checked(packet);
            if (!view) {
                return std::unexpected(view.error());
            }
            return RawIpPacket{IpVersion::Ipv4,     view->src_addr(), view->dst_addr(),
                               view->next_header(), view->payload(),  view->more_frags() || view->frag_offset() != 0};
        }
        case protocol::kIpv6Version: {
            const auto view = Ipv6Packet::new_checked(packet);
            if (!view) {
                return std::unexpected(view.error());
            }
            return RawIpPacket{IpVersion::Ipv6,     view->src_addr(), view->dst_addr(),
                               view->next_header(), view->payload(),  false};
        }
        default: return std::unexpected(Error{});
    }
}

}  // namespace korvane::tcpip::ip_wire
