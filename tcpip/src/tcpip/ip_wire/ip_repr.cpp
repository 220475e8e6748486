#include "tcpip/ip_wire/ip_repr.hpp"

namespace korvane::tcpip::ip_wire {

namespace {

std::variant<Ipv4Repr, Ipv6Repr> repr_from(const IpAddress& src, const IpAddress& dst, IpProtocol next_header,
                                           std::size_t payload_len, std::uint8_t hop_limit) {
    if (src.is_ipv4() && dst.is_ipv4()) {
        return Ipv4Repr{*src.ipv4(), *dst.ipv4(), next_header, payload_len, hop_limit};
    }
    if (src.is_ipv6() && dst.is_ipv6()) {
        return Ipv6Repr{*src.ipv6(), *dst.ipv6(), next_header, payload_len, hop_limit};
    }
    ip_version_mismatch(src, dst);
}

}  // namespace

IpRepr::IpRepr(const IpAddress& src_addr, const IpAddress& dst_addr, IpProtocol next_header, std::size_t payload_len,
               std::uint8_t hop_limit)
    : repr_(repr_from(src_addr, dst_addr, next_header, payload_len, hop_limit)) {}

IpVersion IpRepr::version() const {
    return ipv4() != nullptr ? IpVersion::Ipv4 : IpVersion::Ipv6;
}

IpAddress IpRepr::src_addr() const {
    return std::visit([](const auto& r) { return IpAddress(r.src_addr); }, repr_);
}

IpAddress IpRepr::dst_addr() const {
    return std::visit([](const auto& r) { return IpAddress(r.dst_addr); }, repr_);
}

IpProtocol IpRepr::next_header() const {
    return std::visit([](const auto& r) { return r.next_header; }, repr_);
}

std::size_t IpRepr::payload_len() const {
    return std::visit([](const auto& r) { return r.payload_len; }, repr_);
}

std::uint8_t IpRepr::hop_limit() const {
    return std::visit([](const auto& r) { return r.hop_limit; }, repr_);
}

std::size_t IpRepr::header_len() const {
    return std::visit([](const auto& r) { return r.header_len(); }, repr_);
}

void IpRepr::emit(std::span<std::uint8_t> buffer, const ChecksumCaps& caps) const {
    if (const Ipv4Repr* v4 = ipv4()) {
        v4->emit(buffer, caps);
    } else {
        ipv6()->emit(buffer);
    }
}

std::expected<IpDispatch, Error> dispatch_ip_packet(std::span<const std::uint8_t> packet) {
    if (packet.empty()) {
        return std::unexpected(Error{});
    }
    switch (packet[0] >> 4) {
        case protocol::kIpv4Version:
            if (packet.size() <= 9) {
                break;
            }
            return IpDispatch{IpVersion::Ipv4, ip_protocol_from_number(packet[9])};
        case protocol::kIpv6Version:
            if (packet.size() <= 6) {
                break;
            }
            return IpDispatch{IpVersion::Ipv6, ip_protocol_from_number(packet[6])};
        default: break;
    }
    return std::unexpected(Error{});
}

}  // namespace korvane::tcpip::ip_wire
