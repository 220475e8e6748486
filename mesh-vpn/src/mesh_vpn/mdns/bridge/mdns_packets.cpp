/*
 * Turns raw IP packets into multicast DNS queries and DNS answers back into IP packets, working on
 * byte spans alone, with no sockets and no shared state. On the bridge path a packet is parsed,
 * its payload is cut down to a question-only query, a received datagram is matched to that query
 * by ID and source, and the answer is wrapped in IP and UDP headers for the client. Names resolved
 * on the host take a separate path, where the parser hands the encoder the offset at which the
 * question ends. Lengths are checked before bytes are read, because the fixed-offset helpers check
 * nothing themselves.
 */
#include "mesh_vpn/mdns/bridge/mdns_packets.hpp"

#include <algorithm>

#include "mesh_vpn/dns/dns_reader.hpp"
#include "mesh_vpn/mdns/home_exchange/mdns_sources.hpp"
#include "platform/text/utf8.hpp"
#include "tcpip/ip_wire/checksum.hpp"

namespace korvane::mesh_vpn::mdns {

namespace {

using dns::read_u16;
using dns::write_u16;
namespace wire = tcpip::ip_wire;

constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
// Multicast DNS messages conventionally carry 255, and a receiver may take a lower value as a sign
// that the packet crossed a router.
constexpr std::uint8_t kHopLimit = 255;
constexpr std::array<std::uint8_t, 4> kGroup4{224, 0, 0, 251};
constexpr std::array<std::uint8_t, 16> kGroup6{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

// Answers the host resolved for a "local" name.
constexpr std::size_t kMaxReplyRecords = 8;
constexpr std::uint32_t kReplyTtl = 120;
// Room for an IPv6 and a UDP header, 40 + 8 bytes. It is set aside for IPv4 too, because the
// encoder is not told which family will carry the reply.
constexpr std::size_t kReplyHeadroom = 48;

// Copies four bytes in network order without a bounds check, so the caller must already have
// proved that they exist. The two helpers below need the same care.
asio::ip::address_v4 v4_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    asio::ip::address_v4::bytes_type out;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
    return asio::ip::address_v4(out);
}

// The address gets scope id 0, because the packet's address field carries none.
asio::ip::address_v6 v6_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    asio::ip::address_v6::bytes_type out;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
    return asio::ip::address_v6(out);
}

template <std::size_t N>
bool equals_at(std::span<const std::uint8_t> bytes, std::size_t at, const std::array<std::uint8_t, N>& value) {
    return std::equal(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

std::optional<MdnsQuery> parse_mdns_query_packet(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    const unsigned version = packet[0] >> 4;
    std::size_t udp = 0;
    asio::ip::address source;
    asio::ip::address group;
    if (version == 4) {
        // The 28 bytes are the smallest IPv4 header plus a UDP header, which makes the protocol
        // byte and the destination at 16 to 19 readable. The size test must stay first in the
        // chain.
        if (packet.size() < 28 || packet[9] != kProtocolUdp || !equals_at(packet, 16, kGroup4)) return std::nullopt;
        // The low four bits count 32-bit words, so options move the UDP header: a value of 6 puts
        // it at byte 24. A 28-byte packet would then have only 4 bytes left and is refused on the
        // next line.
        udp = std::size_t{4} * (packet[0] & 0x0f);
        if (udp > packet.size() || packet.size() - udp <= 7) return std::nullopt;
        source = v4_at(packet, 12);
        group = asio::ip::address_v4(kGroup4);
    } else if (version == 6) {
        // Byte 6 names whatever follows the fixed header, so a packet with an extension header
        // fails the UDP test here, and the UDP offset can be the constant 40.
        if (packet.size() < 48 || packet[6] != kProtocolUdp || !equals_at(packet, 24, kGroup6)) return std::nullopt;
        udp = kIpv6Header;
        source = v6_at(packet, 8);
        group = asio::ip::address_v6(kGroup6);
    } else {
        return std::nullopt;
    }
    if (read_u16(packet, udp + 2) != kMdnsPort) return std::nullopt;
    const std::size_t length = read_u16(packet, udp + 4);
    // The UDP length counts its own 8-byte header, so a smaller value would make the subtraction
    // below wrap. A length shorter than the packet is accepted and the bytes after it are left out
    // of the payload.
    if (length < kUdpHeader || length > packet.size() - udp) return std::nullopt;
    const auto payload = packet.subspan(udp + kUdpHeader, length - kUdpHeader);
    if (payload.size() < dns::kDnsHeaderBytes || (payload[2] & 0x80) != 0) return std::nullopt;
    return MdnsQuery{std::vector<std::uint8_t>(payload.begin(), payload.end()),
                     asio::ip::udp::endpoint(source, read_u16(packet, udp)), asio::ip::udp::endpoint(group, kMdnsPort)};
}

// Runs the full parse, including the copy of the payload, and keeps only whether it succeeded, so
// the two functions cannot disagree.
bool is_mdns_query_packet(std::span<const std::uint8_t> packet) {
    return parse_mdns_query_packet(packet).has_value();
}

std::optional<std::vector<std::uint8_t>> build_mdns_bridge_query(std::span<const std::uint8_t> payload) {
    if (payload.size() < dns::kDnsHeaderBytes) return std::nullopt;
    const std::uint16_t questions = read_u16(payload, 4);
    if (questions == 0) return std::nullopt;
    dns::DnsReader reader(payload);
    for (std::uint16_t i = 0; i < questions; ++i)
        if (!reader.skip_question()) return std::nullopt;
    // The question section keeps its offsets behind a header of the same
    // size, and the strict reader lets its pointers reach only names read
    // before them inside it, so it is copied as it stands.
    std::vector<std::uint8_t> query(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(reader.offset()));
    // Clears the flags and all four counts while leaving the ID in bytes 0 and 1, by which the
    // answer is matched later. The question count must be written after this fill.
    std::fill(query.begin() + 2, query.begin() + static_cast<std::ptrdiff_t>(dns::kDnsHeaderBytes), 0);
    write_u16(query, 4, questions);
    return query;
}

bool is_mdns_answer_for_query(std::span<const std::uint8_t> datagram, std::size_t length,
                              const asio::ip::udp::endpoint& source, std::uint16_t query_id) {
    // The reported length may exceed the span when a datagram was cut on receipt, so the smaller
    // of the two decides whether a whole header is there.
    length = std::min(length, datagram.size());
    if (length < dns::kDnsHeaderBytes) return false;
    return read_u16(datagram, 0) == query_id && (datagram[2] & 0x80) != 0 && is_mdns_responder_source(source);
}

std::optional<std::vector<std::uint8_t>> build_mdns_answer_packet(const asio::ip::udp::endpoint& responder,
                                                                  const asio::ip::udp::endpoint& client,
                                                                  std::span<const std::uint8_t> answer,
                                                                  std::uint16_t mtu) {
    const asio::ip::address from = responder.address();
    const asio::ip::address to = client.address();
    if (from.is_v4() != to.is_v4()) return std::nullopt;
    const std::size_t n = answer.size();
    const std::size_t header = from.is_v4() ? kIpv4Header : kIpv6Header;
    // The size bound also keeps the casts to 16 bits below lossless. With an mtu of 1280 an answer
    // may have up to 1252 bytes over IPv4 and 1232 over IPv6.
    if (n + header + kUdpHeader > 65535 || n + header + kUdpHeader > mtu) return std::nullopt;
    // The zero fill matters: header fields not written below stay zero, and both checksum fields
    // must be zero while their sums are taken.
    std::vector<std::uint8_t> packet(header + kUdpHeader + n, 0);
    const auto udp_length = static_cast<std::uint16_t>(n + kUdpHeader);
    std::uint16_t pseudo = 0;
    if (from.is_v4()) {
        packet[0] = 0x45;
        write_u16(packet, 2, static_cast<std::uint16_t>(packet.size()));
        packet[8] = kHopLimit;
        packet[9] = kProtocolUdp;
        const auto source = from.to_v4().to_bytes();
        const auto destination = to.to_v4().to_bytes();
        std::copy(source.begin(), source.end(), packet.begin() + 12);
        std::copy(destination.begin(), destination.end(), packet.begin() + 16);
        // Must come after every other IPv4 header field is set, since a later change would
        // invalidate the sum.
        write_u16(packet, 10, static_cast<std::uint16_t>(~wire::internet_checksum(std::span(packet).first(header))));
        pseudo = wire::pseudo_header_sum(wire::Ipv4Address(source), wire::Ipv4Address(destination),
                                         wire::IpProtocol::Udp, udp_length);
    } else {
        packet[0] = 0x60;
        // Unlike the IPv4 total length, this field leaves out the 40-byte IP header, so it equals
        // the UDP length.
        write_u16(packet, 4, udp_length);
        packet[6] = kProtocolUdp;
        packet[7] = kHopLimit;
        const auto source = from.to_v6().to_bytes();
        const auto destination = to.to_v6().to_bytes();
        std::copy(source.begin(), source.end(), packet.begin() + 8);
        std::copy(destination.begin(), destination.end(), packet.begin() + 24);
        pseudo = wire::pseudo_header_sum(wire::Ipv6Address(source), wire::Ipv6Address(destination),
                                         wire::IpProtocol::Udp, udp_length);
    }
    const std::span<std::uint8_t> udp = std::span(packet).subspan(header);
    // The source port is always 5353, whatever port `responder` holds.
    write_u16(udp, 0, kMdnsPort);
    write_u16(udp, 2, client.port());
    write_u16(udp, 4, udp_length);
    std::copy(answer.begin(), answer.end(), udp.begin() + kUdpHeader);
    const std::uint16_t checksum = wire::checksum_for(pseudo, udp);
    // A UDP checksum of zero means "not computed" over IPv4 and is not allowed over IPv6. 0xffff
    // is the same value in ones' complement arithmetic, so it goes out instead.
    write_u16(udp, 6, checksum == 0 ? 0xffff : checksum);
    return packet;
}

// Walks the labels from byte 12 until the zero byte that ends the name. For "a.local" the labels
// start at 12 and 14 and the zero is at 20, so the type is read at 21, the class at 23, and
// `question_end` is 25.
std::optional<LocalNameQuery> parse_mdns_query_name(std::span<const std::uint8_t> query) {
    if (query.size() < dns::kDnsHeaderBytes || (query[2] & 0x80) != 0 || read_u16(query, 4) != 1) return std::nullopt;
    std::string name;
    std::span<const std::uint8_t> last;
    std::size_t at = dns::kDnsHeaderBytes;
    for (;;) {
        if (at >= query.size()) return std::nullopt;
        const std::size_t length = query[at];
        if (length == 0) break;
        // A length of 64 or more is a compression pointer or a reserved form, not a label. The
        // subtraction cannot wrap, because `at` is below the size here.
        if (length >= 64 || query.size() - at - 1 < length) return std::nullopt;
        last = query.subspan(at + 1, length);
        // Each label is checked alone, so a UTF-8 character split across two labels is refused
        // even if the joined bytes would be valid.
        if (!platform::text::is_valid_utf8(last)) return std::nullopt;
        if (!name.empty()) name.push_back('.');
        name.append(last.begin(), last.end());
        at += 1 + length;
    }
    if (name.empty() || last.size() != 5) return std::nullopt;
    constexpr std::string_view kLocal = "local";
    for (std::size_t i = 0; i < kLocal.size(); ++i) {
        const auto c = static_cast<char>(last[i] >= 'A' && last[i] <= 'Z' ? last[i] - 'A' + 'a' : last[i]);
        if (c != kLocal[i]) return std::nullopt;
    }
    if (query.size() - at - 1 < 4) return std::nullopt;
    if ((read_u16(query, at + 3) & 0x7fff) != dns::kDnsClassIn) return std::nullopt;
    return LocalNameQuery{std::move(name), at + 5, read_u16(query, at + 1)};
}

std::optional<std::vector<std::uint8_t>> encode_mdns_reply(std::span<const std::uint8_t> query,
                                                           const LocalNameQuery& parsed,
                                                           std::span<const asio::ip::address> addresses,
                                                           std::uint16_t mtu) {
    // An mtu below 48 gives a limit of 0 instead of wrapping, and the next check then refuses the
    // reply.
    const std::size_t limit = mtu < kReplyHeadroom ? 0 : mtu - kReplyHeadroom;
    // The lower bound of 17 is a header, the name's zero byte, the type and the class. It keeps
    // the fixed header writes and the write at `question_end - 2` inside the copied bytes.
    if (parsed.question_end > query.size() || parsed.question_end > limit ||
        parsed.question_end < dns::kDnsHeaderBytes + 5)
        return std::nullopt;
    std::vector<std::uint8_t> reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(parsed.question_end));
    // Sets the response bit and keeps only the client's recursion-desired bit; the opcode and the
    // other flags become zero.
    reply[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));
    reply[3] = 0x80;
    write_u16(reply, 4, 1);
    write_u16(reply, 8, 0);
    write_u16(reply, 10, 0);
    // This is the high byte of the class. Clearing its top bit removes the unicast-response
    // request from the echoed question.
    reply[parsed.question_end - 2] &= 0x7f;

    // IPv4 addresses are gathered first, so for type 255 they use up the record limit before any
    // IPv6 address. With eight of them, no AAAA record is sent.
    std::vector<asio::ip::address> chosen;
    const bool v4 = parsed.qtype == dns::kDnsTypeA || parsed.qtype == 255;
    const bool v6 = parsed.qtype == dns::kDnsTypeAaaa || parsed.qtype == 255;
    for (const asio::ip::address& address : addresses)
        if (address.is_v4() && v4) chosen.push_back(address);
    for (const asio::ip::address& address : addresses)
        if (address.is_v6() && v6) chosen.push_back(address);

    std::uint16_t records = 0;
    for (const asio::ip::address& address : chosen) {
        if (records == kMaxReplyRecords) break;
        const std::size_t size = address.is_v4() ? 4 : 16;
        // A record takes 12 fixed bytes plus the address, so 16 or 28. With the question ending at
        // 25 and an mtu of 88, the limit is 40 and one A record would need 41, so the reply goes
        // out with no records.
        if (reply.size() + size + 12 > limit) break;
        const std::uint16_t type = address.is_v4() ? dns::kDnsTypeA : dns::kDnsTypeAaaa;
        // The first two bytes are a pointer to offset 12, where the question's name starts, so the
        // name is not repeated in each record.
        reply.insert(reply.end(),
                     {0xc0, 0x0c, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1,
                      static_cast<std::uint8_t>(kReplyTtl >> 24), static_cast<std::uint8_t>(kReplyTtl >> 16),
                      static_cast<std::uint8_t>(kReplyTtl >> 8), static_cast<std::uint8_t>(kReplyTtl), 0,
                      static_cast<std::uint8_t>(size)});
        if (address.is_v4()) {
            const auto bytes = address.to_v4().to_bytes();
            reply.insert(reply.end(), bytes.begin(), bytes.end());
        } else {
            const auto bytes = address.to_v6().to_bytes();
            reply.insert(reply.end(), bytes.begin(), bytes.end());
        }
        ++records;
    }
    // Written last, once it is known how many records fitted. Zero is a valid result: the client
    // gets an empty answer, not silence.
    write_u16(reply, 6, records);
    return reply;
}

}  // namespace korvane::mesh_vpn::mdns
