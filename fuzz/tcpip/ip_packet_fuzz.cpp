// An IP packet as the tunnel hands it to the stack: the IPv4 or IPv6 view
// and header, then the TCP segment (with its options), ICMPv4 or ICMPv6
// message (MLD included) it carries. Each is read with checksums verified
// and again with them ignored, so mutated packets reach the field readers;
// whatever reads is written back out into a buffer of the length its writer
// asks for.
#include <vector>

#include "harness/fuzz_seeds.hpp"
#include "tcpip/ip_wire/icmpv4.hpp"
#include "tcpip/ip_wire/icmpv6.hpp"
#include "tcpip/ip_wire/ipv4.hpp"
#include "tcpip/ip_wire/ipv6.hpp"
#include "tcpip/ip_wire/tcp.hpp"

namespace {

using namespace korvane::tcpip::ip_wire;

const Ipv4Address kV4Src{10, 77, 0, 2};
const Ipv4Address kV4Dst{192, 168, 1, 9};
const Ipv6Address kV6Src{0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, 2};
const Ipv6Address kV6Dst{0x2001, 0xdb8, 0, 0, 0, 0, 0, 7};

void transport(IpProtocol protocol, const IpAddress& src, const IpAddress& dst, std::span<const std::uint8_t> payload,
               const ChecksumCaps& caps) {
    std::vector<std::uint8_t> out;
    if (protocol == IpProtocol::Tcp) {
        auto segment = TcpPacket::new_checked(payload);
        if (!segment) return;
        for (auto options = segment->options(); !options.empty();) {
            auto option = read_tcp_option(options);
            if (!option || option->second == 0) break;
            options = options.subspan(option->second);
        }
        auto repr = TcpRepr::parse(*segment, src, dst, caps);
        if (!repr) return;
        out.resize(repr->buffer_len());
        repr->emit(out, src, dst, caps);
        (void)to_string(*repr);
    } else if (protocol == IpProtocol::Icmp) {
        auto message = Icmpv4Packet::new_checked(payload);
        if (!message) return;
        auto repr = Icmpv4Repr::parse(*message, caps);
        if (!repr) return;
        out.resize(repr->buffer_len());
        repr->emit(out, caps);
    } else if (protocol == IpProtocol::Icmpv6 && src.is_ipv6() && dst.is_ipv6()) {
        auto message = Icmpv6Packet::new_checked(payload);
        if (!message) return;
        auto repr = Icmpv6Repr::parse(*src.ipv6(), *dst.ipv6(), *message, caps);
        if (!repr) return;
        out.resize(repr->buffer_len());
        repr->emit(*src.ipv6(), *dst.ipv6(), out, caps);
    }
}

void packet(std::span<const std::uint8_t> bytes, const ChecksumCaps& caps) {
    if (bytes.empty()) return;
    if (bytes[0] >> 4 == 6) {
        auto view = Ipv6Packet::new_checked(bytes);
        if (!view) return;
        auto repr = Ipv6Repr::parse(*view);
        if (!repr) return;
        std::vector<std::uint8_t> header(Ipv6Repr::header_len());
        repr->emit(header);
        transport(repr->next_header, repr->src_addr, repr->dst_addr, view->payload(), caps);
        return;
    }
    auto view = Ipv4Packet::new_checked(bytes);
    if (!view) return;
    (void)view->verify_checksum();
    auto repr = Ipv4Repr::parse(*view, caps);
    if (!repr) return;
    std::vector<std::uint8_t> header(Ipv4Repr::header_len());
    repr->emit(header, caps);
    transport(repr->next_header, repr->src_addr, repr->dst_addr, view->payload(), caps);
}

// The IP header for `payload`, then the payload.
korvane::fuzz::Input ip_packet(bool v6, IpProtocol protocol, const std::vector<std::uint8_t>& payload) {
    korvane::fuzz::Input out;
    if (v6) {
        const Ipv6Repr ip{
            .src_addr = kV6Src, .dst_addr = kV6Dst, .next_header = protocol, .payload_len = payload.size()};
        out.resize(Ipv6Repr::header_len());
        ip.emit(out);
    } else {
        const Ipv4Repr ip{
            .src_addr = kV4Src, .dst_addr = kV4Dst, .next_header = protocol, .payload_len = payload.size()};
        out.resize(Ipv4Repr::header_len());
        ip.emit(out, ChecksumCaps{});
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    const std::vector<std::uint8_t> data{'h', 'e', 'l', 'l', 'o'};
    const ChecksumCaps caps;
    TcpRepr syn;
    syn.src_port = 40000;
    syn.dst_port = 443;
    syn.control = SegmentControl::Syn;
    syn.seq_number = SeqNumber::from_u32(1000);
    syn.window_len = 65535;
    syn.window_scale = 7;
    syn.max_seg_size = 1360;
    syn.sack_permitted = true;
    syn.timestamp = TcpTimestamp{1, 0};
    TcpRepr ack = syn;
    ack.control = SegmentControl::Psh;
    ack.ack_number = SeqNumber::from_u32(5000);
    ack.window_scale.reset();
    ack.max_seg_size.reset();
    ack.sack_permitted = false;
    ack.sack_ranges[0] = TcpSackRange{5100, 5200};
    ack.payload = data;
    std::vector<Input> out;
    for (const bool v6 : {false, true}) {
        const IpAddress src = v6 ? IpAddress(kV6Src) : IpAddress(kV4Src);
        const IpAddress dst = v6 ? IpAddress(kV6Dst) : IpAddress(kV4Dst);
        for (const TcpRepr& segment : {syn, ack}) {
            std::vector<std::uint8_t> bytes(segment.buffer_len());
            segment.emit(bytes, src, dst, caps);
            out.push_back(ip_packet(v6, IpProtocol::Tcp, bytes));
        }
    }
    const Icmpv4Repr echo{Icmpv4Repr::EchoRequest{.ident = 7, .seq_no = 1, .data = data}};
    std::vector<std::uint8_t> icmp(echo.buffer_len());
    echo.emit(icmp, caps);
    out.push_back(ip_packet(false, IpProtocol::Icmp, icmp));
    const std::vector<std::uint8_t> quoted = ip_packet(false, IpProtocol::Tcp, std::vector<std::uint8_t>(8, 0));
    const Icmpv4Repr unreachable{Icmpv4Repr::DstUnreachable{
        .reason = Icmpv4DstUnreachable::PortUnreachable,
        .header = Ipv4Repr{.src_addr = kV4Dst, .dst_addr = kV4Src, .next_header = IpProtocol::Tcp, .payload_len = 8},
        .data = std::span(quoted).subspan(Ipv4Repr::header_len())}};
    icmp.assign(unreachable.buffer_len(), 0);
    unreachable.emit(icmp, caps);
    out.push_back(ip_packet(false, IpProtocol::Icmp, icmp));
    const std::vector<std::uint8_t> records(20, 0);
    for (const Icmpv6Repr& message :
         {Icmpv6Repr{Icmpv6Repr::EchoReply{.ident = 7, .seq_no = 2, .data = data}},
          Icmpv6Repr{Icmpv6Repr::PktTooBig{
              .mtu = 1280, .header = Ipv6Repr{.src_addr = kV6Dst, .dst_addr = kV6Src}, .data = {}}},
          Icmpv6Repr{MldRepr{MldRepr::Report{.nr_mcast_addr_rcrds = 1, .data = records}}}}) {
        std::vector<std::uint8_t> bytes(message.buffer_len());
        message.emit(kV6Src, kV6Dst, bytes, caps);
        out.push_back(ip_packet(true, IpProtocol::Icmpv6, bytes));
    }
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    packet(bytes, ChecksumCaps{});
    packet(bytes, ChecksumCaps::ignored());
    return 0;
}
