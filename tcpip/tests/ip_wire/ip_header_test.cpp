/*
 * Checks the IPv4 and IPv6 header codecs from both sides: representations are emitted and parsed
 * back, and emitted packets are altered to see what the parsers refuse. Most tests start from kV4
 * or kV6, whose payload length of 12 is behind the sizes 32 and 52 found below. IPv4 headers
 * altered to test another rule need set_checksum before parsing, or the stale sum would hide that
 * rule. IPv6 has no header checksum, so its packets are parsed as altered.
 */
#include "tcpip/ip_wire/ip_repr.hpp"

#include "support/packets.hpp"

#include <gtest/gtest.h>

namespace korvane::tcpip::ip_wire {
namespace {

using test::Bytes;

const Ipv4Repr kV4{Ipv4Address(203, 0, 113, 10), Ipv4Address(198, 18, 0, 2), IpProtocol::Udp, 12, 61};
const Ipv6Repr kV6{Ipv6Address(0x2001, 0xdb8, 5, 0, 0, 0, 0, 0x10), Ipv6Address(0xfd00, 5, 0, 0, 0, 0, 0, 2),
                   IpProtocol::Icmpv6, 12, 255};

Bytes emitted(const IpRepr& repr) {
    // buffer_len counts header and payload, while the representation holds no payload bytes to
    // emit. The 0xab fill makes a header byte left unwritten visible.
    Bytes packet(repr.buffer_len(), 0xab);
    repr.emit(packet, ChecksumCaps{});
    return packet;
}

std::expected<Ipv4Repr, Error> parse_v4(std::span<const std::uint8_t> bytes, ChecksumCaps caps = {}) {
    return test::then(Ipv4Packet::new_checked(bytes), [&](const Ipv4Packet& p) { return Ipv4Repr::parse(p, caps); });
}

std::expected<Ipv6Repr, Error> parse_v6(std::span<const std::uint8_t> bytes) {
    return test::then(Ipv6Packet::new_checked(bytes), [](const Ipv6Packet& p) { return Ipv6Repr::parse(p); });
}

// The header length is the low nibble of byte 0 times 4, and the caller must make sure that many
// bytes exist: span::first past the end is undefined. The checksum field is zeroed first because
// it lies inside the summed bytes.
void set_checksum(Bytes& packet) {
    packet[10] = packet[11] = 0;
    const std::uint16_t sum = checksum_for(0, std::span<const std::uint8_t>(packet).first((packet[0] & 0xf) * 4u));
    packet[10] = static_cast<std::uint8_t>(sum >> 8);
    packet[11] = static_cast<std::uint8_t>(sum);
}

TEST(Ipv4, EmitThenParseGivesTheSameRepresentation) {
    const Bytes packet = emitted(kV4);
    ASSERT_EQ(packet.size(), 32u);
    auto view = Ipv4Packet::new_checked(packet);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->version(), 4);
    EXPECT_EQ(view->header_len(), 20u);
    EXPECT_EQ(view->total_len(), 32);
    EXPECT_EQ(view->ident(), 0);
    EXPECT_TRUE(view->dont_frag());
    EXPECT_FALSE(view->more_frags());
    EXPECT_EQ(view->dscp(), 0);
    EXPECT_EQ(view->ecn(), 0);
    EXPECT_TRUE(view->verify_checksum());
    EXPECT_EQ(Ipv4Repr::parse(*view, {}), kV4);

    Bytes unchecked(32);
    kV4.emit(unchecked, ChecksumCaps::ignored());
    EXPECT_EQ(unchecked[10], 0);
    EXPECT_EQ(unchecked[11], 0);
}

TEST(Ipv4, LengthsAreCheckedBeforeAnythingElse) {
    Bytes good = emitted(kV4);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        bool parses;
    };
    // IHL 8 makes a 32-byte header that fills the packet and leaves an empty payload, which is
    // allowed; IHL 15 asks for 60 bytes out of 32. In byte 6, 0x20 is more-fragments and 0x40 is
    // don't-fragment. The low 13 bits of bytes 6 and 7 are the offset in units of 8 bytes, so
    // 0x20b9 means 185 x 8 = 1480. More-fragments or a non-zero offset is enough for a refusal.
    const Case cases[] = {
        {"19 bytes", [](Bytes& p) { p.resize(19); }, false},
        {"IHL 4 (header inside the fixed part)", [](Bytes& p) { p[0] = 0x44; }, false},
        {"IHL 0", [](Bytes& p) { p[0] = 0x40; }, false},
        {"IHL 8 in a 32-byte buffer with total 32", [](Bytes& p) { p[0] = 0x48; }, true},
        {"IHL beyond the buffer", [](Bytes& p) { p[0] = 0x4f; }, false},
        {"total length below the header", [](Bytes& p) { p[2] = 0, p[3] = 19; }, false},
        {"total length beyond the buffer", [](Bytes& p) { p[3] = 33; }, false},
        {"bytes after the total length", [](Bytes& p) { p.push_back(1), p.push_back(2); }, true},
        {"version 6", [](Bytes& p) { p[0] = 0x65; }, false},
        {"version 5", [](Bytes& p) { p[0] = 0x55; }, false},
        {"more fragments", [](Bytes& p) { p[6] = 0x20; }, false},
        {"fragment offset", [](Bytes& p) { p[6] = 0x40, p[7] = 0x01; }, false},
        {"offset and more fragments", [](Bytes& p) { p[6] = 0x20, p[7] = 0xb9; }, false},
        {"don't-fragment clear", [](Bytes& p) { p[6] = 0x00; }, true},
        {"reserved flag set", [](Bytes& p) { p[6] = 0xc0; }, true},
        {"DSCP, ECN, identification and TTL 0", [](Bytes& p) { p[1] = 0xff, p[4] = p[5] = 0xff, p[8] = 0; }, true},
    };
    for (const Case& c : cases) {
        Bytes packet = good;
        c.change(packet);
        // Only a header that lies wholly inside the packet can be summed. The other cases are
        // expected to fail on length, so their old checksum does not matter.
        if (packet.size() >= 20 && (packet[0] & 0xf) * 4u <= packet.size()) {
            set_checksum(packet);
        }
        EXPECT_EQ(parse_v4(packet).has_value(), c.parses) << c.name;
    }
    // Options are skipped: the payload starts after IHL x 4 bytes.
    Bytes with_options = good;
    // IHL 6 gives a 24-byte header, so the first 4 payload bytes now count as options and 32 - 24
    // = 8 remain.
    with_options[0] = 0x46;
    set_checksum(with_options);
    auto view = Ipv4Packet::new_checked(with_options);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->payload().size(), 8u);
    EXPECT_EQ(parse_v4(with_options)->payload_len, 8u);
    // Excess bytes are not part of the payload.
    Bytes longer = good;
    // The total length field still says 32, so the payload stays at 32 - 20 = 12 bytes.
    longer.resize(40, 0xee);
    EXPECT_EQ(Ipv4Packet::new_checked(longer)->payload().size(), 12u);
    EXPECT_EQ(parse_v4(longer)->payload_len, 12u);
}

TEST(Ipv4, HeaderChecksumIsCheckedOnlyWhenVerified) {
    Bytes packet = emitted(kV4);
    // Changes the TTL from 61 to 60 without updating the checksum.
    packet[8] ^= 1;
    EXPECT_FALSE(parse_v4(packet));
    for (ChecksumMode mode : {ChecksumMode::ComputeOnly, ChecksumMode::Off}) {
        ChecksumCaps caps;
        caps.ipv4 = mode;
        EXPECT_TRUE(parse_v4(packet, caps));
    }
    ChecksumCaps verify_only;
    verify_only.ipv4 = ChecksumMode::VerifyOnly;
    EXPECT_FALSE(parse_v4(packet, verify_only));
}

TEST(Ipv6, EmitThenParseGivesTheSameRepresentation) {
    const Bytes packet = emitted(kV6);
    ASSERT_EQ(packet.size(), 52u);
    EXPECT_EQ(packet[0], 0x60);
    EXPECT_EQ(packet[1], 0);
    auto view = Ipv6Packet::new_checked(packet);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->traffic_class(), 0);
    EXPECT_EQ(view->flow_label(), 0u);
    EXPECT_EQ(view->payload().size(), 12u);
    EXPECT_EQ(Ipv6Repr::parse(*view), kV6);
}

TEST(Ipv6, LengthAndVersionAreTheOnlyChecks) {
    const Bytes good = emitted(kV6);
    Bytes longer = good;
    longer.resize(70, 0xee);
    EXPECT_EQ(Ipv6Packet::new_checked(longer)->payload().size(), 12u);
    Bytes short_payload = good;
    short_payload.pop_back();
    EXPECT_FALSE(parse_v6(short_payload));
    EXPECT_FALSE(parse_v6(std::span<const std::uint8_t>(good).first(39)));
    Bytes version4 = good;
    version4[0] = 0x40;
    EXPECT_FALSE(parse_v6(version4));
    Bytes flow = good;
    // Sets every bit after the version nibble: the traffic class takes 8 of them, the flow label
    // the other 20. The representation keeps neither, so the result still equals kV6.
    flow[1] = 0xff, flow[2] = 0xff, flow[3] = 0xff, flow[0] = 0x6f;
    auto view = Ipv6Packet::new_checked(flow);
    EXPECT_EQ(view->traffic_class(), 0xff);
    EXPECT_EQ(view->flow_label(), 0xfffffu);
    EXPECT_EQ(parse_v6(flow), kV6);
}

TEST(IpRepr, BuildsFromAddressesOfOneFamily) {
    // The constructor takes the IP version from the addresses, so both must belong to one family.
    const IpRepr v4(kV4.src_addr, kV4.dst_addr, kV4.next_header, kV4.payload_len, kV4.hop_limit);
    EXPECT_EQ(v4, IpRepr(kV4));
    EXPECT_EQ(v4.header_len(), 20u);
    EXPECT_EQ(v4.buffer_len(), 32u);
    const IpRepr v6(kV6.src_addr, kV6.dst_addr, kV6.next_header, kV6.payload_len, kV6.hop_limit);
    EXPECT_EQ(v6, IpRepr(kV6));
    EXPECT_EQ(v6.version(), IpVersion::Ipv6);
    EXPECT_EQ(v6.header_len(), 40u);
    EXPECT_EQ(emitted(v6), emitted(IpRepr(kV6)));
}

TEST(IpReprDeathTest, AddressesOfTwoFamiliesStopTheProgram) {
    // The expected text is a regular expression, hence the escaped parentheses. The check runs in
    // the constructor, before any packet is emitted.
    EXPECT_DEATH(IpRepr(IpAddress(kV4.src_addr), IpAddress(kV6.dst_addr), IpProtocol::Tcp, 0, 64),
                 "IP version mismatch: src=Ipv4\\(203.0.113.10\\) dst=Ipv6\\(fd00:5::2\\)");
}

TEST(IpDispatch, ReadsTheVersionNibbleAndNextHeader) {
    EXPECT_EQ(dispatch_ip_packet(emitted(kV4)), (IpDispatch{IpVersion::Ipv4, IpProtocol::Udp}));
    EXPECT_EQ(dispatch_ip_packet(emitted(kV6)), (IpDispatch{IpVersion::Ipv6, IpProtocol::Icmpv6}));
    // Ten bytes suffice for IPv4, whose protocol is byte 9, and seven for IPv6, whose next header
    // is byte 6. Dispatch does not validate the header: this one claims a total length of 0 and is
    // still classified.
    const std::uint8_t short_v4[] = {0x45, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(dispatch_ip_packet(short_v4), (IpDispatch{IpVersion::Ipv4, IpProtocol::Igmp}));
    EXPECT_FALSE(dispatch_ip_packet(std::span(short_v4).first(9)));
    const std::uint8_t short_v6[] = {0x60, 0, 0, 0, 0, 0, 44};
    EXPECT_EQ(dispatch_ip_packet(short_v6), (IpDispatch{IpVersion::Ipv6, IpProtocol::Ipv6Frag}));
    EXPECT_FALSE(dispatch_ip_packet({}));
    const std::uint8_t other[] = {0x55, 0, 0, 0, 0, 0, 0, 0, 0, 6};
    EXPECT_FALSE(dispatch_ip_packet(other));
}

}  // namespace
}  // namespace korvane::tcpip::ip_wire
