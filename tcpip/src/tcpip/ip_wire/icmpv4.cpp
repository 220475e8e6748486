#include "tcpip/ip_wire/icmpv4.hpp"

#include "tcpip/invariant/invariant.hpp"
#include "tcpip/ip_wire/byte_order.hpp"
#include "tcpip/ip_wire/message_equality.hpp"

#include <algorithm>

namespace korvane::tcpip::ip_wire {

namespace p = protocol;

namespace {

// The quoted header and the bytes after it, for destination unreachable and
// time exceeded.
std::expected<std::pair<Ipv4Repr, std::span<const std::uint8_t>>, Error> quoted_packet(
    std::span<const std::uint8_t> quote) {
    auto inner = Ipv4Packet::new_checked(quote);
    if (!inner) {
        return std::unexpected(inner.error());
    }
    const std::span<const std::uint8_t> rest = quote.subspan(inner->header_len());
    if (rest.size() < 8) {
        return std::unexpected(Error{});
    }
    const Ipv4Repr header{
        .src_addr = inner->src_addr(),
        .dst_addr = inner->dst_addr(),
        .next_header = inner->next_header(),
        .payload_len = rest.size(),
        .hop_limit = inner->hop_limit(),
    };
    return std::pair{header, rest};
}

}  // namespace

std::expected<Icmpv4Packet, Error> Icmpv4Packet::new_checked(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < p::kIcmpHeaderLen) {
        return std::unexpected(Error{});
    }
    return Icmpv4Packet(buffer);
}

std::uint16_t Icmpv4Packet::checksum() const {
    return read_u16(buffer_, 2);
}

std::uint16_t Icmpv4Packet::echo_ident() const {
    return read_u16(buffer_, 4);
}

std::uint16_t Icmpv4Packet::echo_seq_no() const {
    return read_u16(buffer_, 6);
}

bool Icmpv4Packet::verify_checksum() const {
    return internet_checksum(buffer_) == 0xffff;
}

std::expected<Icmpv4Repr, Error> Icmpv4Repr::parse(const Icmpv4Packet& packet, const ChecksumCaps& caps) {
    if (verifies(caps.icmpv4) && !packet.verify_checksum()) {
        return std::unexpected(Error{});
    }
    switch (packet.msg_type()) {
        case p::kIcmpv4EchoRequest:
        case p::kIcmpv4EchoReply:
            if (packet.msg_code() != 0) {
                return std::unexpected(Error{});
            }
            if (packet.msg_type() == p::kIcmpv4EchoRequest) {
                return Icmpv4Repr{EchoRequest{packet.echo_ident(), packet.echo_seq_no(), packet.data()}};
            }
            return Icmpv4Repr{EchoReply{packet.echo_ident(), packet.echo_seq_no(), packet.data()}};
        case p::kIcmpv4DstUnreachable:
        case p::kIcmpv4TimeExceeded: {
            // At least 28 bytes in all: the ICMP header and a quoted header.
            if (packet.data().size() < p::kIpv4HeaderLen) {
                return std::unexpected(Error{});
            }
            auto quoted = quoted_packet(packet.data());
            if (!quoted) {
                return std::unexpected(quoted.error());
            }
            const auto& [header, data] = *quoted;
            if (packet.msg_type() == p::kIcmpv4DstUnreachable) {
                return Icmpv4Repr{DstUnreachable{static_cast<Icmpv4DstUnreachable>(packet.msg_code()), header, data}};
            }
            return Icmpv4Repr{TimeExceeded{static_cast<Icmpv4TimeExceeded>(packet.msg_code()), header, data}};
        }
        default: return std::unexpected(Error{});
    }
}

std::size_t Icmpv4Repr::buffer_len() const {
    return std::visit(
        [](const auto& m) {
            if constexpr (requires { m.ident; }) {
                return p::kIcmpHeaderLen + m.data.size();
            } else {
                return p::kIcmpHeaderLen + p::kIpv4HeaderLen + m.data.size();
            }
        },
        message);
}

void Icmpv4Repr::emit(std::span<std::uint8_t> buffer, const ChecksumCaps& caps) const {
    const std::size_t len = std::min(buffer.size(), buffer_len());
    const std::span<std::uint8_t> out = buffer.first(len);
    std::size_t fixed = 0;
    std::span<const std::uint8_t> data;
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (requires { m.ident; }) {
                fixed = p::kIcmpHeaderLen;
                if (out.size() < fixed) {
                    invariant_failed("assertion failed: buffer.len() >= ICMPv4 header length");
                }
                out[0] = std::same_as<M, EchoRequest> ? p::kIcmpv4EchoRequest : p::kIcmpv4EchoReply;
                out[1] = 0;
                write_u16(out, 4, m.ident);
                write_u16(out, 6, m.seq_no);
            } else {
                fixed = p::kIcmpHeaderLen + p::kIpv4HeaderLen;
                if (out.size() < fixed) {
                    invariant_failed("assertion failed: buffer.len() >= ICMPv4 error header length");
                }
                out[0] = std::same_as<M, DstUnreachable> ? p::kIcmpv4DstUnreachable : p::kIcmpv4TimeExceeded;
                out[1] = static_cast<std::uint8_t>(m.reason);
                write_u32(out, 4, 0);
                m.header.emit(out.subspan(p::kIcmpHeaderLen), caps);
            }
            data = m.data;
        },
        message);
    write_u16(out, 2, 0);
    const std::size_t copied = std::min(data.size(), out.size() - fixed);
    std::copy_n(data.begin(), copied, out.begin() + static_cast<std::ptrdiff_t>(fixed));
    if (computes(caps.icmpv4)) {
        write_u16(out, 2, static_cast<std::uint16_t>(~internet_checksum(out)));
    }
}

bool operator==(const Icmpv4Repr& a, const Icmpv4Repr& b) {
    return same_message(a.message, b.message);
}

}  // namespace korvane::tcpip::ip_wire
