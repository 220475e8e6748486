#include "tcpip/ip_wire/udp.hpp"

#include "tcpip/ip_wire/byte_order.hpp"
#include "tcpip/protocol/constants.hpp"

namespace korvane::tcpip::ip_wire {

using protocol::kUdpHeaderLen;

std::expected<UdpPacket, Error> UdpPacket::new_checked(std::span<const std::uint8_t> region) {
    if (region.size() < kUdpHeaderLen) {
        return std::unexpected(Error{});
    }
    const UdpPacket packet(region);
    if (packet.len() < kUdpHeaderLen || packet.len() > region.size()) {
        return std::unexpected(Error{});
    }
    return packet;
}

std::uint16_t UdpPacket::src_port() const {
    return read_u16(region_, 0);
}

std::uint16_t UdpPacket::dst_port() const {
    return read_u16(region_, 2);
}

std::uint16_t UdpPacket::len() const {
    return read_u16(region_, 4);
}

std::uint16_t UdpPacket::checksum() const {
    return read_u16(region_, 6);
}

std::span<const std::uint8_t> UdpPacket::payload() const {
    return region_.subspan(kUdpHeaderLen, len() - kUdpHeaderLen);
}

void UdpRepr::emit(std::span<std::uint8_t> datagram, const IpAddress& src_addr, const IpAddress& dst_addr,
                   const ChecksumCaps& caps) const {
    const auto length = static_cast<std::uint16_t>(datagram.size());
    write_u16(datagram, 0, src_port);
    write_u16(datagram, 2, dst_port);
    write_u16(datagram, 4, length);
    write_u16(datagram, 6, 0);
    if (computes(caps.udp)) {
        const std::uint16_t sum =
            checksum_for(pseudo_header_sum(src_addr, dst_addr, IpProtocol::Udp, length), datagram);
        write_u16(datagram, 6, sum == 0 ? protocol::kUdpZeroChecksum : sum);
    }
}

}  // namespace korvane::tcpip::ip_wire
