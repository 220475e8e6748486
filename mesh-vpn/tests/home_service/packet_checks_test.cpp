// The Home packet check and the multicast DNS group test on packets the
// kernel itself sent through a TUN device (home_packets.txt): one table of
// rules in both directions, some packets with one field changed to show a
// rule, and every truncation of every packet on an exactly sized copy, so
// that a read past the end is an AddressSanitizer report.
#include "mesh_vpn/home_service/packet_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "home_service/home_packet_fixtures.hpp"

namespace korvane::mesh_vpn::home_service {
namespace {

using test_fixtures::Bytes;
using test_fixtures::client_context;
using test_fixtures::kernel_packet;
using test_fixtures::kernel_packets;
using test_fixtures::packet_of;
using test_support::ip;

constexpr auto kFrom = HomePacketDirection::FromClient;
constexpr auto kTo = HomePacketDirection::ToClient;

// These are the bare rule texts. verdict() strips nothing itself: it reads the text from the
// error's packet alternative, without the "IP packet rejected: " prefix that to_string puts before
// it.
constexpr std::string_view kPass = "";
constexpr std::string_view kWrongOwn = "Home packet has an incorrect tunnel address";
constexpr std::string_view kReserved = "Home packet targets a reserved address";
constexpr std::string_view kOutside = "Home packet is outside its admitted routes";
constexpr std::string_view kBadIp = "Home IP header is invalid";
constexpr std::string_view kFragments = "Home IPv4 fragments and options are unsupported";
constexpr std::string_view kTruncated = "Home transport header is truncated";
constexpr std::string_view kBadTcp = "Home TCP header is invalid";
constexpr std::string_view kBadUdp = "Home UDP length is invalid";
constexpr std::string_view kUnsupported = "Home transport protocol or IPv6 extension is unsupported";
constexpr std::string_view kEndpoint = "Home virtual endpoint permits only DNS and IPv4 host access";
constexpr std::string_view kHostOpens = "Home host access cannot open connections to this device";
constexpr std::string_view kDiscovery = "Home discovery traffic is unsupported";
constexpr std::string_view kDnsEndpoint = "Home DNS must use the admitted virtual endpoint";

// The rule text of the check's error, or "" when the packet passes.
std::string verdict(const HomePacket& packet, const HomePacketContext& context, HomePacketDirection direction) {
    // Both entry points judge the same packet and must agree on whether it passes. Only the
    // classifying one supplies the text that is compared with the table.
    const auto result = classify_home_packet(packet, context, direction);
    const auto same = check_home_packet(packet, context, direction);
    EXPECT_EQ(result.has_value(), same.has_value());
    if (result) return "";
    const auto* rejected = std::get_if<errors::ServiceError::Packet>(&result.error().kind);
    // An error of another kind becomes a text that equals none of the expected rules, so the row
    // fails and shows what really came back.
    if (!rejected) return "not a packet error: " + errors::to_string(result.error());
    EXPECT_EQ(errors::to_string(result.error()), "IP packet rejected: " + rejected->text);
    return rejected->text;
}

using Change = std::function<void(Bytes&)>;

// Adds delta to the big-endian UDP length field at bytes 4 and 5 of the UDP header. For IPv4 the
// header starts at the low four bits of byte 0 times 4, so 0x45 gives 5 * 4 = 20. For IPv6 it is
// taken to start at 40, which holds only without extension headers. The packet must reach at least
// to the end of that field, and the checksum is left as it was.
void set_udp_length(Bytes& p, int delta) {
    const std::size_t udp = p[0] >> 4 == 4 ? std::size_t{p[0] & 0x0fu} * 4 : 40;
    // The two bytes are joined before delta is added so that a borrow or carry crosses them:
    // 0x0100 with delta -1 becomes 0x00 and 0xff.
    const int length = ((p[udp + 4] << 8) | p[udp + 5]) + delta;
    p[udp + 4] = static_cast<std::uint8_t>(length >> 8);
    p[udp + 5] = static_cast<std::uint8_t>(length);
}

// One row of the table. The defaults describe an unchanged packet checked in the plain context, so
// simple rows can stop after the expected text. The note is only printed when a row fails.
struct Case {
    std::string packet;
    HomePacketDirection direction;
    std::string_view expected;
    // Edits a private copy of the kernel packet before its addresses are read, so a change to the
    // address bytes also changes the address the check is given.
    Change change = nullptr;
    bool home_internet = false;
    bool other_resolvers = false;
    std::string note = "";
};

TEST(HomePacketCheck, KernelPacketsInBothDirections) {
    const std::vector<Case> cases = {
        // Own address.
        {"client_udp_from_other_address", kFrom, kWrongOwn, nullptr, false, false, "source is another tunnel address"},
        {"client_dns_host", kTo, kWrongOwn, nullptr, false, false, "a packet from the client read as one to it"},
        {"host_dns_answer_to_client", kFrom, kWrongOwn},
        // Peer address and routes.
        {"client_ping_other_client", kFrom, kReserved, nullptr, false, false, "another client's tunnel address"},
        {"client_udp_home_9000", kFrom, kOutside, [](Bytes& p) { p[18] = 51; }, false, false, "192.168.51.10"},
        {"client_udp6_home_9000", kFrom, kReserved,
         [](Bytes& p) {
             // Overwrites bytes 24 to 39, the IPv6 destination. The row also turns on the default
             // routes, which would admit this address, so the expected refusal has to come from
             // the reserved-address rule and not from the routes.
             const Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
             std::copy(mapped.begin(), mapped.end(), p.begin() + 24);
         },
         true, false, "::ffff:127.0.0.1 under a default route"},
        {"client_udp6_home_9000", kFrom, kReserved, [](Bytes& p) { std::fill(p.begin() + 24, p.begin() + 38, 0); },
         true, false, "::192.168.0.1 form"},
        {"client_ping_home", kFrom, kPass, [](Bytes& p) { p[16] = 8, p[17] = 8, p[18] = 8, p[19] = 8; }, true, false,
         "an internet peer under a default route"},
        // The IP header.
        {"client_ping_home", kFrom, kBadIp, [](Bytes& p) { p[0] = 0x55; }, false, false, "version 5"},
        {"client_udp_ihl6", kFrom, kFragments, nullptr, false, false, "a router alert option, IHL 6"},
        {"client_udp_first_fragment", kFrom, kFragments, nullptr, false, false, "more-fragments"},
        {"client_udp_last_fragment", kFrom, kFragments, nullptr, false, false, "fragment offset"},
        {"client_udp_home_9000", kFrom, kPass, nullptr, false, false, "don't-fragment only"},
        {"client_udp_home_9000", kFrom, kPass, [](Bytes& p) { p[6] |= 0x80; }, false, false, "the reserved bit"},
        {"client_udp_home_9000", kFrom, kPass, [](Bytes& p) { p[3] += 40; }, false, false,
         "total length is not compared"},
        // Transport headers.
        {"client_udp_home_9000", kFrom, kBadUdp, [](Bytes& p) { set_udp_length(p, -1); }, false, false,
         "UDP length one short"},
        {"client_udp6_home_9000", kFrom, kBadUdp, [](Bytes& p) { set_udp_length(p, 1); }},
        {"client_curl_home", kFrom, kBadTcp, [](Bytes& p) { p[32] = 0x40 | (p[32] & 0x0f); }, false, false,
         "data offset 4"},
        {"client_curl_home", kFrom, kBadTcp, [](Bytes& p) { p[32] = 0xf0; }, false, false,
         "data offset beyond the packet"},
        {"client_curl_home", kFrom, kTruncated, [](Bytes& p) { p.resize(39); }},
        {"client_udp6_hop_by_hop", kFrom, kUnsupported, nullptr, false, false, "hop-by-hop header"},
        {"client_ping_home", kFrom, kUnsupported, [](Bytes& p) { p[9] = 132; }, false, false, "SCTP"},
        // The virtual endpoints.
        {"client_ping_host", kFrom, kPass},
        {"client_tcp_syn_host_22", kFrom, kPass, nullptr, false, false, "host access"},
        {"client_curl_host", kFrom, kPass},
        {"client_dns_host", kFrom, kPass},
        {"client_udp_host_853", kFrom, kEndpoint},
        {"client_udp_host_5353", kFrom, kEndpoint},
        {"client_udp_host_5355", kFrom, kEndpoint},
        {"client_dns6_endpoint", kFrom, kPass},
        {"client_ping6_endpoint", kFrom, kEndpoint, nullptr, false, false, "only DNS at the IPv6 endpoint"},
        {"client_dns6_endpoint", kFrom, kEndpoint, [](Bytes& p) { p[43] = 54; }, false, false, "port 54"},
        // Packets to the client from the host.
        {"host_syn_ack_to_client", kTo, kPass},
        {"host_dns_answer_to_client", kTo, kPass},
        {"host_syn_to_client", kTo, kHostOpens},
        {"host_ping_to_client", kTo, kHostOpens},
        // Discovery and DNS to ordinary peers.
        {"client_udp_home_5353", kFrom, kDiscovery},
        {"client_udp_home_5353", kFrom, kDiscovery, nullptr, false, true, "even with other resolvers"},
        {"client_dns_home", kFrom, kDnsEndpoint},
        {"client_dns_tcp_home", kFrom, kDnsEndpoint},
        {"client_udp_home_5355", kFrom, kDnsEndpoint},
        {"client_dns_home", kFrom, kPass, nullptr, false, true, "other resolvers permitted"},
        // Ordinary traffic.
        {"client_ping_home", kFrom, kPass},
        {"client_ping6_home", kFrom, kPass},
        {"client_curl_home", kFrom, kPass},
        {"client_curl6_home", kFrom, kPass},
        {"client_udp6_home_9000", kFrom, kPass},
    };
    for (const auto& c : cases) {
        // The lookup uses at(), so a name that is not in the fixture file throws instead of
        // testing an empty packet.
        const Bytes& kernel = kernel_packet(c.packet);
        // The fixture map is shared by all tests, so changes go into a copy.
        Bytes bytes = kernel;
        if (c.change) c.change(bytes);
        // The addresses as the header names them; a header of no known
        // version keeps the kernel packet's.
        auto packet = packet_of(bytes[0] >> 4 == 4 || bytes[0] >> 4 == 6 ? bytes : kernel);
        // For the version 5 row packet_of has read the unchanged kernel bytes. Without this
        // assignment the check would see that valid packet and the row would pass for the wrong
        // bytes.
        packet.bytes = bytes;
        EXPECT_EQ(verdict(packet, client_context(c.home_internet, c.other_resolvers), c.direction), c.expected)
            << c.packet << (c.direction == kFrom ? " from the client" : " to the client") << " " << c.note;
    }
}

// The bytes a packet needs for the check to read it whole: the IP header
// and, for TCP, its header as the data offset gives it. UDP fails on any
// cut (its length field no longer matches); ICMP reads no length.
std::size_t bytes_needed(const Bytes& p) {
    const bool v4 = p[0] >> 4 == 4;
    // 20 is the length of an IPv4 header without options. That is enough because the check refuses
    // IHL 6 in the table above, and this function is asked only about packets that pass whole.
    const std::size_t ip_header = v4 ? 20 : 40;
    // The transport protocol is byte 9 of an IPv4 header, and the next-header field is byte 6 of
    // an IPv6 one.
    const std::uint8_t protocol = v4 ? p[9] : p[6];
    // The high four bits of TCP byte 12 count 32-bit words. A data offset of 10 on IPv4 gives 20 +
    // 10 * 4 = 60, so a cut to 59 bytes must fail while a cut inside the payload need not.
    if (protocol == 6) return ip_header + static_cast<std::size_t>(p[ip_header + 12] >> 4) * 4;
    if (protocol == 17) return p.size();
    return ip_header;
}

TEST(HomePacketCheck, EveryTruncationStaysInsideTheBytes) {
    // Default routes and other resolvers are both permitted, so that fewer packets are refused by
    // policy and more of them have their cuts asserted.
    const auto wide = client_context(true, true);
    for (const auto& [name, full] : kernel_packets()) {
        // The addresses come from the full packet and are kept for each cut. The check is thus
        // also given valid addresses with bytes too short to contain them, down to no bytes at
        // all.
        const auto addresses = packet_of(full);
        // The fixture names carry the direction: a name starting with "host_" is a packet to the
        // client, and the rest are taken as sent by it.
        const auto own_direction = name.starts_with("host_") ? kTo : kFrom;
        // A packet refused even when whole would be refused when cut for a reason unrelated to its
        // length, so its cuts are run only for their memory accesses.
        const bool passes_whole = classify_home_packet(addresses, wide, own_direction).has_value();
        for (std::size_t cut = 0; cut < full.size(); ++cut) {
            // An exactly sized heap copy: a read past it is an ASan report.
            const auto copy = std::make_unique<std::uint8_t[]>(cut);
            std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut), copy.get());
            HomePacket packet{addresses.source, addresses.destination, {copy.get(), cut}};
            // Both directions run on each cut because they can take different branches. Only the
            // packet's own direction has an expected result.
            for (const auto direction : {kFrom, kTo}) {
                const auto result = classify_home_packet(packet, wide, direction);
                // The order of the conditions matters: bytes_needed reads fixed offsets of the
                // full packet and is reached only when that packet has passed the check.
                if (passes_whole && direction == own_direction && cut < bytes_needed(full)) {
                    EXPECT_FALSE(result) << name << " cut to " << cut;
                }
            }
            (void)is_mdns_group_packet(packet.bytes, ip("224.0.0.251"));
            (void)is_mdns_group_packet(packet.bytes, ip("ff02::fb"));
        }
    }
}

TEST(HomePacketCheck, TheAdmissionStepBundlesTheAuthorizationOnlyForPassingPackets) {
    // A reference into the static fixture map, not a copy, so that the data pointers can be
    // compared below.
    const auto& syn = kernel_packet("client_tcp_syn_host_22");
    auto admitted = admit_home_packet(nullptr, client_context(), packet_of(syn), kFrom);
    ASSERT_TRUE(admitted);
    // The admitted packet still points at the caller's bytes. They are not copied, so the buffer
    // has to outlive the result.
    EXPECT_EQ(admitted->packet.bytes.data(), syn.data());
    EXPECT_EQ(admitted->direction, kFrom);
    auto refused = admit_home_packet(nullptr, client_context(), packet_of(kernel_packet("host_syn_to_client")), kTo);
    ASSERT_FALSE(refused);
    EXPECT_EQ(errors::to_string(refused.error()),
              "IP packet rejected: Home host access cannot open connections to this device");
}

TEST(MdnsGroupPacket, QueriesToTheGroupPortOnly) {
    // Sets the more-fragments flag, 0x20 in byte 6 of the IPv4 header. The parameter is taken by
    // value, so the shared query stays whole.
    const auto fragment = [](Bytes p) {
        p[6] |= 0x20;
        return p;
    };
    // Shortens a copy around the smallest length that counts. An IPv4 and a UDP header take 20 + 8
    // = 28 bytes, an IPv6 and a UDP header 40 + 8 = 48. Unlike the packet check, this test accepts
    // a packet cut there although its UDP length no longer fits.
    const auto cut = [](Bytes p, std::size_t size) {
        p.resize(size);
        return p;
    };
    const auto& query4 = kernel_packet("client_mdns4_query");
    const auto& query6 = kernel_packet("client_mdns6_query");
    // The destination is passed apart from the bytes, so the same query can be tried against
    // another group or a group of the other address family. Both must give false.
    const struct {
        std::string name;
        Bytes bytes;
        std::string destination;
        bool expected;
    } cases[] = {
        {"dig -p 5353 @224.0.0.251", query4, "224.0.0.251", true},
        {"dig -p 5354", kernel_packet("client_mdns4_port_5354"), "224.0.0.251", false},
        {"a fragment", fragment(query4), "224.0.0.251", false},
        {"27 bytes", cut(query4, 27), "224.0.0.251", false},
        {"28 bytes", cut(query4, 28), "224.0.0.251", true},
        {"another group", query4, "224.0.0.252", false},
        {"IPv6 query", query6, "ff02::fb", true},
        {"IPv6 47 bytes", cut(query6, 47), "ff02::fb", false},
        {"IPv6 48 bytes", cut(query6, 48), "ff02::fb", true},
        {"IPv6 to ff02::fc", query6, "ff02::fc", false},
        {"IPv6 bytes, IPv4 group", query6, "224.0.0.251", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_mdns_group_packet(c.bytes, ip(c.destination)), c.expected) << c.name;
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_service
