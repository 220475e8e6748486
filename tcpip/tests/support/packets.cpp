/*
 * Builds whole IP packets as bytes and parses such bytes back. The builders share one helper that
 * sizes the buffer, writes the IP header and lets a callback fill the rest; UDP first makes its
 * datagram and then wraps it the same way. Parsing goes from the version to the IP header and then
 * to the transport message that fits both protocol and version. A fixed, named set of packets for
 * both IP versions is made with these builders.
 */
#include "support/packets.hpp"

#include "tcpip/ip_wire/byte_order.hpp"
#include "tcpip/ip_wire/udp.hpp"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

namespace korvane::tcpip::test {

using namespace ip_wire;

namespace {

// The IP header for `payload_len` bytes, then whatever `emit_payload`
// writes after it.
template <typename EmitPayload>
Bytes build(const IpAddress& src, const IpAddress& dst, IpProtocol protocol, std::size_t payload_len,
            std::uint8_t hop_limit, EmitPayload&& emit_payload) {
    // `payload_len` must equal what `emit_payload` writes, as the header is written before the
    // payload exists.
    const IpRepr ip(src, dst, protocol, payload_len, hop_limit);
    Bytes packet(ip.buffer_len());
    ip.emit(packet, ChecksumCaps{});
    emit_payload(std::span<std::uint8_t>(packet).subspan(ip.header_len()));
    return packet;
}

// Byte i is i * 7 + 3 modulo 256: 3, 10, 17, and 6 for i = 37. The factor is odd, so all 256
// values appear before the pattern repeats. `size` must not exceed 2048. The array is static
// because callers keep views of it after this returns.
std::span<const std::uint8_t> pattern(std::size_t size) {
    static const std::array<std::uint8_t, 2048> bytes = [] {
        std::array<std::uint8_t, 2048> out{};
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<std::uint8_t>(i * 7 + 3);
        }
        return out;
    }();
    return std::span<const std::uint8_t>(bytes).first(size);
}

}  // namespace

// Each pair of digits makes one byte: "0aff" gives 10 and 255. An odd length throws before
// anything is parsed, and empty text gives no bytes.
Bytes from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd hex length");
    }
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        // Zero padding keeps two digits per byte, so 10 gives "0a" and from_hex() can read it
        // back.
        out += fmt::format("{:02x}", b);
    }
    return out;
}

// The TCP checksum covers a pseudo-header with both addresses, so emit needs them besides the
// segment.
Bytes tcp_packet(const IpAddress& src, const IpAddress& dst, const TcpRepr& tcp, std::uint8_t hop_limit) {
    return build(src, dst, IpProtocol::Tcp, tcp.buffer_len(), hop_limit,
                 [&](std::span<std::uint8_t> out) { tcp.emit(out, src, dst, ChecksumCaps{}); });
}

// The ICMPv4 checksum covers the message alone, so emit gets no addresses; ICMPv6 below adds a
// pseudo-header and does need them.
Bytes icmpv4_packet(const Ipv4Address& src, const Ipv4Address& dst, const Icmpv4Repr& icmp, std::uint8_t hop_limit) {
    return build(src, dst, IpProtocol::Icmp, icmp.buffer_len(), hop_limit,
                 [&](std::span<std::uint8_t> out) { icmp.emit(out, ChecksumCaps{}); });
}

Bytes icmpv6_packet(const Ipv6Address& src, const Ipv6Address& dst, const Icmpv6Repr& icmp, std::uint8_t hop_limit) {
    return build(src, dst, IpProtocol::Icmpv6, icmp.buffer_len(), hop_limit,
                 [&](std::span<std::uint8_t> out) { icmp.emit(src, dst, out, ChecksumCaps{}); });
}

// Writes the segment field by field instead of through TcpRepr, so flags and option bytes go out
// exactly as given. The result has no IP header; ip_packet() can add one. `options` may hold at
// most 40 bytes, because the four-bit data offset reaches only 60 bytes of header.
Bytes raw_tcp_segment(const IpAddress& src, const IpAddress& dst, std::uint16_t src_port, std::uint16_t dst_port,
                      std::uint8_t flags, std::span<const std::uint8_t> options,
                      std::span<const std::uint8_t> payload) {
    // Options are rounded up to whole 32-bit words: 5 bytes take 8, so the header is 28 bytes and
    // byte 12 becomes 7 << 4 = 0x70. The gap stays zero, which TCP reads as the end of the
    // options.
    const std::size_t header = 20 + (options.size() + 3) / 4 * 4;
    Bytes segment(header + payload.size());
    write_u16(segment, 0, src_port);
    write_u16(segment, 2, dst_port);
    write_u32(segment, 4, 1000);
    write_u32(segment, 8, (flags & protocol::kTcpAck) != 0 ? 2000 : 0);
    segment[12] = static_cast<std::uint8_t>(header / 4 << 4);
    segment[13] = flags;
    write_u16(segment, 14, 4096);
    std::ranges::copy(options, segment.begin() + 20);
    std::ranges::copy(payload, segment.begin() + static_cast<std::ptrdiff_t>(header));
    // Comes last because the checksum covers the finished segment; its own two bytes are still
    // zero, as the calculation requires.
    const std::uint16_t pseudo =
        pseudo_header_sum(src, dst, IpProtocol::Tcp, static_cast<std::uint32_t>(segment.size()));
    write_u16(segment, 16, checksum_for(pseudo, segment));
    return segment;
}

Bytes ip_packet(const IpAddress& src, const IpAddress& dst, IpProtocol next_header,
                std::span<const std::uint8_t> payload, std::uint8_t hop_limit) {
    return build(src, dst, next_header, payload.size(), hop_limit,
                 [&](std::span<std::uint8_t> out) { std::ranges::copy(payload, out.begin()); });
}

Bytes udp_packet(const IpEndpoint& src, const IpEndpoint& dst, std::span<const std::uint8_t> payload,
                 std::optional<std::uint16_t> length_field) {
    Bytes datagram(UdpRepr::header_len() + payload.size());
    // The payload goes in before emit, since the UDP checksum covers it.
    std::ranges::copy(payload, datagram.begin() + UdpRepr::header_len());
    UdpRepr{src.port, dst.port}.emit(datagram, src.address, dst.address, ChecksumCaps{});
    if (length_field) {
        // Replaces the length in network order, so 0x0102 gives bytes 1 and 2. This follows emit,
        // so the checksum stays as emit left it, and the IP header still carries the real size.
        datagram[4] = static_cast<std::uint8_t>(*length_field >> 8);
        datagram[5] = static_cast<std::uint8_t>(*length_field);
    }
    return ip_packet(src.address, dst.address, IpProtocol::Udp, datagram);
}

namespace {

// The transport message of a parsed IP header: TCP over either version,
// ICMP over IPv4, ICMPv6 over IPv6; nothing for other protocols.
std::expected<ParsedPacket, Error> with_transport(ParsedPacket parsed, const ChecksumCaps& caps) {
    const IpAddress src = parsed.ip.src_addr();
    const IpAddress dst = parsed.ip.dst_addr();
    const IpProtocol protocol = parsed.ip.next_header();
    // Starts as success and becomes an error only if keep() receives one, so a protocol without a
    // branch below returns with `transport` as it came in.
    std::expected<void, Error> done;
    const auto keep = [&](auto repr) {
        if (!repr) {
            done = std::unexpected(repr.error());
        } else {
            parsed.transport = *repr;
        }
    };
    if (protocol == IpProtocol::Tcp) {
        keep(then(TcpPacket::new_checked(parsed.payload),
                  [&](const TcpPacket& segment) { return TcpRepr::parse(segment, src, dst, caps); }));
    } else if (protocol == IpProtocol::Icmp && src.is_ipv4()) {
        keep(then(Icmpv4Packet::new_checked(parsed.payload),
                  [&](const Icmpv4Packet& message) { return Icmpv4Repr::parse(message, caps); }));
    } else if (protocol == IpProtocol::Icmpv6 && src.is_ipv6()) {
        keep(then(Icmpv6Packet::new_checked(parsed.payload), [&](const Icmpv6Packet& message) {
            return Icmpv6Repr::parse(*src.ipv6(), *dst.ipv6(), message, caps);
        }));
    }
    if (!done) {
        return std::unexpected(done.error());
    }
    return parsed;
}

}  // namespace

// The first failing stage ends the parse with its error. `transport` starts as monostate and stays
// so for protocols that with_transport() does not handle, UDP among them, so success does not
// promise a transport message.
std::expected<ParsedPacket, Error> parse_packet(std::span<const std::uint8_t> packet, const ChecksumCaps& caps) {
    auto kind = dispatch_ip_packet(packet);
    if (!kind) {
        return std::unexpected(kind.error());
    }
    if (kind->version == IpVersion::Ipv4) {
        auto view = Ipv4Packet::new_checked(packet);
        auto ip = then(view, [&](const Ipv4Packet& v) { return Ipv4Repr::parse(v, caps); });
        if (!ip) {
            return std::unexpected(ip.error());
        }
        return with_transport(ParsedPacket{*ip, view->payload(), std::monostate{}}, caps);
    }
    auto view = Ipv6Packet::new_checked(packet);
    // Takes no checksum settings, since an IPv6 header has no checksum.
    auto ip = then(view, [](const Ipv6Packet& v) { return Ipv6Repr::parse(v); });
    if (!ip) {
        return std::unexpected(ip.error());
    }
    return with_transport(ParsedPacket{*ip, view->payload(), std::monostate{}}, caps);
}

// The second byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16, 255 means
// 2048. The test against 8 comes first so that this byte exists when read. A payload that ends
// with the header passes and leaves an empty rest.
std::expected<AfterHopByHop, Error> skip_hop_by_hop(std::span<const std::uint8_t> payload) {
    if (payload.size() < 8 || payload.size() < (std::size_t{payload[1]} + 1) * 8) {
        return std::unexpected(Error{});
    }
    return AfterHopByHop{ip_protocol_from_number(payload[0]), payload.subspan((std::size_t{payload[1]} + 1) * 8)};
}

// Several representations are changed copies of earlier ones, so an edit carries forward: a new
// port in `sack_ack` also reaches `data` and `odd`.
std::vector<NamedPacket> emitted_packets() {
    const Ipv4Address a4(203, 0, 113, 10);
    const Ipv4Address b4(198, 18, 0, 2);
    const Ipv6Address a6(0x2001, 0xdb8, 5, 0, 0, 0, 0, 0x10);
    const Ipv6Address b6(0xfd00, 5, 0, 0, 0, 0, 0, 2);
    std::vector<NamedPacket> out;

    TcpRepr syn;
    syn.src_port = 40000;
    syn.dst_port = 443;
    syn.control = SegmentControl::Syn;
    syn.seq_number = SeqNumber::from_u32(0xfffffff0);
    syn.window_len = 64240;
    syn.window_scale = 7;
    syn.max_seg_size = 1460;
    syn.sack_permitted = true;
    syn.timestamp = TcpTimestamp{123456, 0};
    TcpRepr syn_ack = syn;
    syn_ack.src_port = 443;
    syn_ack.dst_port = 40000;
    // The SYN takes one sequence number, so the answer acknowledges 0xfffffff0 + 1; its timestamp
    // echoes the SYN's 123456.
    syn_ack.ack_number = SeqNumber::from_u32(0xfffffff1);
    syn_ack.timestamp = TcpTimestamp{999, 123456};
    TcpRepr sack_ack;
    sack_ack.src_port = 40000;
    sack_ack.dst_port = 443;
    sack_ack.seq_number = SeqNumber::from_u32(1);
    sack_ack.ack_number = SeqNumber::from_u32(5000);
    sack_ack.window_len = 502;
    // Three blocks take 2 + 3 * 8 = 26 option bytes and the timestamp 10, together 36 of the 40
    // available; a fourth block would not fit.
    sack_ack.sack_ranges = {TcpSackRange{6000, 7000}, TcpSackRange{8000, 9000}, TcpSackRange{10000, 11000}};
    sack_ack.timestamp = TcpTimestamp{124000, 1000};
    TcpRepr data = sack_ack;
    data.control = SegmentControl::Psh;
    data.sack_ranges = {};
    data.payload = pattern(1000);
    TcpRepr odd = data;
    // An odd length makes the checksum pad the last byte.
    odd.payload = pattern(333);
    TcpRepr fin;
    fin.src_port = 40000;
    fin.dst_port = 443;
    fin.control = SegmentControl::Fin;
    // Continues after `data`, whose 1000 bytes start at sequence number 1.
    fin.seq_number = SeqNumber::from_u32(1001);
    fin.ack_number = SeqNumber::from_u32(5000);
    fin.window_len = 502;
    TcpRepr rst_ack = fin;
    rst_ack.control = SegmentControl::Rst;
    TcpRepr rst = rst_ack;
    rst.ack_number.reset();
    rst.window_len = 0;

    out.push_back({"IPv4 TCP SYN with options", tcp_packet(a4, b4, syn)});
    out.push_back({"IPv4 TCP SYN|ACK with options", tcp_packet(b4, a4, syn_ack)});
    out.push_back({"IPv4 TCP ACK with three SACK blocks", tcp_packet(a4, b4, sack_ack)});
    out.push_back({"IPv4 TCP PSH|ACK with data", tcp_packet(a4, b4, data)});
    out.push_back({"IPv4 TCP FIN|ACK", tcp_packet(a4, b4, fin)});
    out.push_back({"IPv4 TCP RST|ACK", tcp_packet(b4, a4, rst_ack)});
    out.push_back({"IPv4 TCP RST", tcp_packet(b4, a4, rst)});
    out.push_back({"IPv6 TCP SYN with options", tcp_packet(a6, b6, syn)});
    out.push_back({"IPv6 TCP ACK with three SACK blocks", tcp_packet(a6, b6, sack_ack)});
    out.push_back({"IPv6 TCP odd-length data", tcp_packet(a6, b6, odd)});

    const Bytes quoted_v4 = tcp_packet(a4, b4, syn);
    // An IPv4 header without options has 20 bytes, so the quoted payload starts there; for IPv6
    // below it is 40. The data is a view, so `quoted_v4` must live until the messages are built.
    const Ipv4Repr quoted_v4_header{a4, b4, IpProtocol::Tcp, quoted_v4.size() - 20, 64};
    const auto quoted_v4_data = std::span<const std::uint8_t>(quoted_v4).subspan(20);
    out.push_back({"ICMPv4 echo request", icmpv4_packet(a4, b4, {Icmpv4Repr::EchoRequest{0x1234, 1, pattern(56)}})});
    out.push_back({"ICMPv4 echo reply", icmpv4_packet(b4, a4, {Icmpv4Repr::EchoReply{0x1234, 1, pattern(57)}})});
    out.push_back({"ICMPv4 protocol unreachable",
                   icmpv4_packet(b4, a4,
                                 {Icmpv4Repr::DstUnreachable{Icmpv4DstUnreachable::ProtoUnreachable, quoted_v4_header,
                                                             quoted_v4_data}})});
    out.push_back(
        {"ICMPv4 time exceeded",
         icmpv4_packet(b4, a4,
                       {Icmpv4Repr::TimeExceeded{Icmpv4TimeExceeded::TtlExpired, quoted_v4_header, quoted_v4_data}})});

    const Bytes quoted_v6 = tcp_packet(a6, b6, sack_ack);
    const Ipv6Repr quoted_v6_header{a6, b6, IpProtocol::Tcp, quoted_v6.size() - 40, 64};
    const auto quoted_v6_data = std::span<const std::uint8_t>(quoted_v6).subspan(40);
    const Bytes big_v6 = tcp_packet(a6, b6, data);
    const Ipv6Repr big_v6_header{a6, b6, IpProtocol::Tcp, big_v6.size() - 40, 64};
    const auto big_v6_data = std::span<const std::uint8_t>(big_v6).subspan(40);
    out.push_back({"ICMPv6 echo request", icmpv6_packet(a6, b6, {Icmpv6Repr::EchoRequest{0x4321, 7, pattern(56)}})});
    out.push_back({"ICMPv6 echo reply", icmpv6_packet(b6, a6, {Icmpv6Repr::EchoReply{0x4321, 7, pattern(57)}})});
    out.push_back(
        {"ICMPv6 port unreachable", icmpv6_packet(b6, a6,
                                                  {Icmpv6Repr::DstUnreachable{Icmpv6DstUnreachable::PortUnreachable,
                                                                              quoted_v6_header, quoted_v6_data}})});
    out.push_back({"ICMPv6 packet too big, quote cut to the minimum MTU",
                   icmpv6_packet(b6, a6, {Icmpv6Repr::PktTooBig{1280, big_v6_header, big_v6_data}})});
    out.push_back(
        {"ICMPv6 time exceeded", icmpv6_packet(b6, a6,
                                               {Icmpv6Repr::TimeExceeded{Icmpv6TimeExceeded::HopLimitExceeded,
                                                                         quoted_v6_header, quoted_v6_data}})});
    out.push_back(
        {"ICMPv6 parameter problem", icmpv6_packet(b6, a6,
                                                   {Icmpv6Repr::ParamProblem{Icmpv6ParamProblem::UnrecognizedNxtHdr, 40,
                                                                             quoted_v6_header, quoted_v6_data}})});

    // MLD requires a link-local source and a hop limit of 1, hence the final argument of the two
    // messages below.
    const Ipv6Address link_local(0xfe80, 0, 0, 0, 0, 0, 0, 1);
    static const std::array<std::uint8_t, 20> record = {4, 0, 0, 0, 0xff, 2, 0,    0, 0, 0,
                                                        0, 0, 0, 0, 0,    1, 0xff, 0, 0, 2};
    out.push_back({"MLDv2 general query",
                   icmpv6_packet(link_local, Ipv6Address(0xff02, 0, 0, 0, 0, 0, 0, 1),
                                 {MldRepr{MldRepr::Query{10000, Ipv6Address(), false, 2, 125, 0, {}}}}, 1)});
    out.push_back({"MLDv2 report", icmpv6_packet(link_local, Ipv6Address(0xff02, 0, 0, 0, 0, 0, 0, 0x16),
                                                 {MldRepr{MldRepr::Report{1, record}}}, 1)});
    return out;
}

}  // namespace korvane::tcpip::test
