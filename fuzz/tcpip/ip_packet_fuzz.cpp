// An IP packet as the tunnel hands it to the stack: the front end's
// dispatch, the IPv4 or IPv6 header, then the TCP segment (with each of its
// options), ICMPv4 or ICMPv6 message (MLD included) it carries, read as the
// packet tests read them (tcpip/tests/support/packets.hpp). Each packet is
// read with checksums verified and again with them ignored, so mutated
// packets reach the field readers; what reads is written back out into a
// buffer of the length its writer asks for. Seeds: every kind of packet the
// emitters write.
#include <variant>
#include <vector>

#include "harness/fuzz_seeds.hpp"
#include "support/packets.hpp"

namespace {

using namespace korvane::tcpip::ip_wire;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

void read_and_write(std::span<const std::uint8_t> bytes, const ChecksumCaps& caps) {
    const auto packet = korvane::tcpip::test::parse_packet(bytes, caps);
    if (!packet) return;
    const IpAddress src = packet->ip.src_addr();
    const IpAddress dst = packet->ip.dst_addr();
    std::vector<std::uint8_t> out(packet->ip.buffer_len());
    packet->ip.emit(out, caps);
    std::visit(Overloaded{
                   [](std::monostate) {},
                   [&](const TcpRepr& tcp) {
                       const auto segment = TcpPacket::new_checked(packet->payload);
                       for (auto options = segment->options(); !options.empty();) {
                           const auto option = read_tcp_option(options);
                           if (!option || option->second == 0) break;
                           options = options.subspan(option->second);
                       }
                       out.assign(tcp.buffer_len(), 0);
                       tcp.emit(out, src, dst, caps);
                       (void)to_string(tcp);
                   },
                   [&](const Icmpv4Repr& icmp) {
                       out.assign(icmp.buffer_len(), 0);
                       icmp.emit(out, caps);
                   },
                   [&](const Icmpv6Repr& icmp) {
                       out.assign(icmp.buffer_len(), 0);
                       icmp.emit(*src.ipv6(), *dst.ipv6(), out, caps);
                   },
               },
               packet->transport);
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    std::vector<Input> out;
    for (const auto& packet : korvane::tcpip::test::emitted_packets())
        out.push_back(packet.bytes);
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    read_and_write(bytes, ChecksumCaps{});
    read_and_write(bytes, ChecksumCaps::ignored());
    return 0;
}
