#include "tcpip/ip_wire/icmpv6.hpp"

#include "tcpip/invariant/invariant.hpp"
#include "tcpip/ip_wire/byte_order.hpp"
#include "tcpip/ip_wire/message_equality.hpp"

#include <algorithm>
#include <optional>

namespace korvane::tcpip::ip_wire {

namespace p = protocol;

namespace {

// The fixed part of each type the stack knows, or none for the rest.
std::optional<std::size_t> min_message_len(std::uint8_t type) {
    switch (type) {
        case p::kIcmpv6DstUnreachable:
        case p::kIcmpv6PacketTooBig:
        case p::kIcmpv6TimeExceeded:
        case p::kIcmpv6ParamProblem:
        case p::kIcmpv6EchoRequest:
        case p::kIcmpv6EchoReply:
        case p::kIcmpv6RouterSolicit:
        case p::kIcmpv6MldReport: return p::kIcmpHeaderLen;
        case p::kIcmpv6MldQuery: return p::kMldQueryLen;
        case p::kIcmpv6RouterAdvert: return p::kIcmpv6RouterAdvertLen;
        case p::kIcmpv6NeighborSolicit:
        case p::kIcmpv6NeighborAdvert: return p::kIcmpv6NeighborMessageLen;
        case p::kIcmpv6Redirect: return p::kIcmpv6RedirectLen;
        default: return std::nullopt;
    }
}

}  // namespace

std::string to_string(Icmpv6Type type) {
    switch (type) {
        case Icmpv6Type::DstUnreachable: return "destination unreachable";
        case Icmpv6Type::PktTooBig: return "packet too big";
        case Icmpv6Type::TimeExceeded: return "time exceeded";
        case Icmpv6Type::ParamProblem: return "parameter problem";
        case Icmpv6Type::EchoRequest: return "echo request";
        case Icmpv6Type::EchoReply: return "echo reply";
        case Icmpv6Type::MldQuery: return "multicast listener query";
        case Icmpv6Type::RouterSolicit: return "router solicitation";
        case Icmpv6Type::RouterAdvert: return "router advertisement";
        case Icmpv6Type::NeighborSolicit: return "neighbor solicitation";
        case Icmpv6Type::NeighborAdvert: return "neighbor advert";
        case Icmpv6Type::Redirect: return "redirect";
        case Icmpv6Type::MldReport: return "multicast listener report";
        case Icmpv6Type::RplControl: return "RPL control message";
    }
    return std::to_string(static_cast<unsigned>(type));
}

std::expected<Icmpv6Packet, Error> Icmpv6Packet::new_checked(std::span<const std::uint8_t> buffer) {
    if (buffer.empty()) {
        return std::unexpected(Error{});
    }
    const std::optional<std::size_t> min_len = min_message_len(buffer[0]);
    if (!min_len || buffer.size() < *min_len) {
        return std::unexpected(Error{});
    }
    return Icmpv6Packet(buffer);
}

std::uint16_t Icmpv6Packet::checksum() const {
    return read_u16(buffer_, 2);
}

std::uint32_t Icmpv6Packet::header_field() const {
    return read_u32(buffer_, 4);
}

std::uint16_t Icmpv6Packet::echo_ident() const {
    return read_u16(buffer_, 4);
}

std::uint16_t Icmpv6Packet::echo_seq_no() const {
    return read_u16(buffer_, 6);
}

bool Icmpv6Packet::verify_checksum(const Ipv6Address& src_addr, const Ipv6Address& dst_addr) const {
    const std::uint16_t pseudo =
        pseudo_header_sum(src_addr, dst_addr, IpProtocol::Icmpv6, static_cast<std::uint32_t>(buffer_.size()));
    return checksum_verifies(pseudo, buffer_);
}

std::expected<Icmpv6Repr, Error> Icmpv6Repr::parse(const Ipv6Address& src_addr, const Ipv6Address& dst_addr,
                                                   const Icmpv6Packet& packet, const ChecksumCaps& caps) {
    if (verifies(caps.icmpv6) && !packet.verify_checksum(src_addr, dst_addr)) {
        return std::unexpected(Error{});
    }
    const std::uint8_t code = packet.msg_code();
    switch (packet.msg_type()) {
        case Icmpv6Type::DstUnreachable:
        case Icmpv6Type::PktTooBig:
        case Icmpv6Type::TimeExceeded:
        case Icmpv6Type::ParamProblem: {
            const std::span<const std::uint8_t> quote = packet.payload();
            if (quote.size() < p::kIpv6HeaderLen) {
                return std::unexpected(Error{});
            }
            const Ipv6Repr header = Ipv6Repr::from_header_bytes(quote);
            const std::span<const std::uint8_t> data = quote.subspan(p::kIpv6HeaderLen);
            switch (packet.msg_type()) {
                case Icmpv6Type::DstUnreachable:
                    return Icmpv6Repr{DstUnreachable{static_cast<Icmpv6DstUnreachable>(code), header, data}};
                case Icmpv6Type::PktTooBig:
                    if (code != 0) {
                        return std::unexpected(Error{});
                    }
                    return Icmpv6Repr{PktTooBig{packet.header_field(), header, data}};
                case Icmpv6Type::TimeExceeded:
                    return Icmpv6Repr{TimeExceeded{static_cast<Icmpv6TimeExceeded>(code), header, data}};
                default:
                    return Icmpv6Repr{
                        ParamProblem{static_cast<Icmpv6ParamProblem>(code), packet.header_field(), header, data}};
            }
        }
        case Icmpv6Type::EchoRequest:
            if (code != 0) {
                return std::unexpected(Error{});
            }
            return Icmpv6Repr{EchoRequest{packet.echo_ident(), packet.echo_seq_no(), packet.payload()}};
        case Icmpv6Type::EchoReply:
            if (code != 0) {
                return std::unexpected(Error{});
            }
            return Icmpv6Repr{EchoReply{packet.echo_ident(), packet.echo_seq_no(), packet.payload()}};
        case Icmpv6Type::MldQuery:
            if (code != 0) {
                return std::unexpected(Error{});
            }
            return Icmpv6Repr{MldRepr::parse_query(packet.bytes())};
        case Icmpv6Type::MldReport:
            if (code != 0) {
                return std::unexpected(Error{});
            }
            return Icmpv6Repr{MldRepr::parse_report(packet.bytes())};
        default:
            // Neighbour and router discovery: no representation.
            return std::unexpected(Error{});
    }
}

std::size_t Icmpv6Repr::buffer_len() const {
    return std::visit(
        [](const auto& m) -> std::size_t {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::same_as<M, MldRepr>) {
                return m.buffer_len();
            } else if constexpr (requires { m.ident; }) {
                return p::kIcmpHeaderLen + m.data.size();
            } else {
                return std::min(p::kIcmpHeaderLen + p::kIpv6HeaderLen + m.data.size(), p::kIcmpv6ErrorMaxLen);
            }
        },
        message);
}

void Icmpv6Repr::emit(const Ipv6Address& src_addr, const Ipv6Address& dst_addr, std::span<std::uint8_t> buffer,
                      const ChecksumCaps& caps) const {
    const std::size_t len = std::min(buffer.size(), buffer_len());
    const std::span<std::uint8_t> out = buffer.first(len);
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::same_as<M, MldRepr>) {
                if (out.size() < m.buffer_len()) {
                    invariant_failed("assertion failed: buffer.len() >= MLD message length");
                }
                out[0] = m.icmp_type();
                out[1] = 0;
                m.emit(out);
            } else {
                const bool echo = requires {
                    m.ident;
                };
                const std::size_t fixed = p::kIcmpHeaderLen + (echo ? 0 : p::kIpv6HeaderLen);
                if (out.size() < fixed) {
                    invariant_failed("assertion failed: buffer.len() >= ICMPv6 header length");
                }
                std::uint32_t field = 0;
                if constexpr (std::same_as<M, DstUnreachable>) {
                    out[0] = p::kIcmpv6DstUnreachable;
                    out[1] = static_cast<std::uint8_t>(m.reason);
                } else if constexpr (std::same_as<M, PktTooBig>) {
                    out[0] = p::kIcmpv6PacketTooBig;
                    out[1] = 0;
                    field = m.mtu;
                } else if constexpr (std::same_as<M, TimeExceeded>) {
                    out[0] = p::kIcmpv6TimeExceeded;
                    out[1] = static_cast<std::uint8_t>(m.reason);
                } else if constexpr (std::same_as<M, ParamProblem>) {
                    out[0] = p::kIcmpv6ParamProblem;
                    out[1] = static_cast<std::uint8_t>(m.reason);
                    field = m.pointer;
                } else {
                    out[0] = std::same_as<M, EchoRequest> ? p::kIcmpv6EchoRequest : p::kIcmpv6EchoReply;
                    out[1] = 0;
                    field = (std::uint32_t{m.ident} << 16) | m.seq_no;
                }
                write_u32(out, 4, field);
                if constexpr (requires { m.header; }) {
                    m.header.emit(out.subspan(p::kIcmpHeaderLen));
                }
                const std::size_t copied = std::min(m.data.size(), out.size() - fixed);
                std::copy_n(m.data.begin(), copied, out.begin() + static_cast<std::ptrdiff_t>(fixed));
            }
        },
        message);
    write_u16(out, 2, 0);
    if (computes(caps.icmpv6)) {
        const std::uint16_t pseudo =
            pseudo_header_sum(src_addr, dst_addr, IpProtocol::Icmpv6, static_cast<std::uint32_t>(out.size()));
        write_u16(out, 2, checksum_for(pseudo, out));
    }
}

bool operator==(const Icmpv6Repr& a, const Icmpv6Repr& b) {
    return same_message(a.message, b.message);
}

}  // namespace korvane::tcpip::ip_wire
