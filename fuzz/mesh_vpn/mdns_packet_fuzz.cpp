// The multicast DNS bridge's readers of outside bytes: the input as a
// tunnel packet (query packet parser and the question-only query built from
// its payload), as a received datagram (the answer check and the answer
// packet toward a client) and as a unicast query (local-name parser and the
// reply encoder, with an MTU from the first byte). What must hold whatever
// the bytes: a recognised packet's payload is a query header; the bridge
// query is no longer than the payload, has flags 0 and builds itself
// again; an answer packet fits the MTU and its UDP checksum verifies; a
// reply fits MTU - 48, answers with at most 8 records and has QR set.
#include <algorithm>
#include <array>

#include "harness/round_trip.hpp"
#include "mesh_vpn/mdns/bridge/mdns_packets.hpp"
#include "support/dns_messages.hpp"
#include "support/mdns_query_packets.hpp"
#include "tcpip/ip_wire/checksum.hpp"

namespace {

namespace mdns = korvane::mesh_vpn::mdns;
namespace wire = korvane::tcpip::ip_wire;
using namespace korvane::test_support::dns;
using korvane::fuzz::require;

void check_query_packet(std::span<const std::uint8_t> bytes) {
    const auto query = mdns::parse_mdns_query_packet(bytes);
    require(query.has_value() == mdns::is_mdns_query_packet(bytes));
    if (!query) return;
    require(query->payload.size() >= 12 && (query->payload[2] & 0x80) == 0);
    const auto asked = mdns::build_mdns_bridge_query(query->payload);
    if (!asked) return;
    require(asked->size() <= query->payload.size());
    require(std::equal(asked->begin(), asked->begin() + 2, query->payload.begin()));
    require((*asked)[2] == 0 && (*asked)[3] == 0);
    const auto again = mdns::build_mdns_bridge_query(*asked);
    require(again && *again == *asked);
}

void check_answer(std::span<const std::uint8_t> bytes, std::uint16_t mtu) {
    const asio::ip::udp::endpoint responders[] = {{asio::ip::make_address("192.0.2.1"), 5353},
                                                  {asio::ip::make_address("fe80::1"), 5353}};
    const asio::ip::udp::endpoint clients[] = {{asio::ip::make_address("10.77.0.2"), 40000},
                                               {asio::ip::make_address("fd77:a4c1:5e29::2"), 40001}};
    const std::uint16_t id = bytes.size() >= 2 ? static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]) : 0;
    require(mdns::is_mdns_answer_for_query(bytes, bytes.size(), responders[0], id) ==
            (bytes.size() >= 12 && (bytes[2] & 0x80) != 0));
    for (const auto& responder : responders) {
        for (const auto& client : clients) {
            const auto packet = mdns::build_mdns_answer_packet(responder, client, bytes, mtu);
            if (responder.address().is_v4() != client.address().is_v4()) {
                require(!packet);
                continue;
            }
            if (!packet) continue;
            require(packet->size() <= mtu);
            const std::size_t header = client.address().is_v4() ? 20 : 40;
            const std::span<const std::uint8_t> udp = std::span(*packet).subspan(header);
            std::uint16_t pseudo = 0;
            if (client.address().is_v4()) {
                pseudo = wire::pseudo_header_sum(wire::Ipv4Address(responder.address().to_v4().to_bytes()),
                                                 wire::Ipv4Address(client.address().to_v4().to_bytes()),
                                                 wire::IpProtocol::Udp, static_cast<std::uint32_t>(udp.size()));
                require(wire::internet_checksum(std::span(*packet).first(20)) == 0xffff);
            } else {
                pseudo = wire::pseudo_header_sum(wire::Ipv6Address(responder.address().to_v6().to_bytes()),
                                                 wire::Ipv6Address(client.address().to_v6().to_bytes()),
                                                 wire::IpProtocol::Udp, static_cast<std::uint32_t>(udp.size()));
            }
            require(wire::checksum_verifies(pseudo, udp));
        }
    }
}

void check_local_name(std::span<const std::uint8_t> bytes, std::uint16_t mtu) {
    const auto parsed = mdns::parse_mdns_query_name(bytes);
    if (!parsed) return;
    require(parsed->question_end <= bytes.size() && !parsed->name.empty());
    const std::array<asio::ip::address, 3> addresses{asio::ip::make_address("192.0.2.7"),
                                                     asio::ip::make_address("2001:db8::7"),
                                                     asio::ip::make_address("192.0.2.8")};
    const auto reply = mdns::encode_mdns_reply(bytes, *parsed, addresses, mtu);
    if (!reply) return;
    require(reply->size() <= static_cast<std::size_t>(std::max(mtu, std::uint16_t{48}) - 48));
    require(((*reply)[6] << 8 | (*reply)[7]) <= 8 && ((*reply)[2] & 0x80) != 0);
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    namespace ts = korvane::test_support;
    const Bytes query = MessageBuilder(0x1234, 0).question(wire_name("printer.local"), 1, 0x8001);
    const Bytes browse = MessageBuilder(0xbeef, 0)
                             .question(wire_name("_ipp._tcp.local"), 12)
                             .question(pointer(12), 16)
                             .answer(pointer(12), 12, cat({Bytes{3, 'p', 'r', 'n'}, pointer(12)}), 4500);
    const Bytes answer = MessageBuilder(0x1234, 0x8400).answer(wire_name("printer.local"), 1, {192, 0, 2, 1});
    return {ts::mdns_query_packet_v4("10.77.0.2", 40000, query), ts::mdns_query_packet_v6("fd77::2", 40001, browse),
            cat({Bytes{0x05}, query}), answer, MessageBuilder(1, 0x0100).question(wire_name("NAS.Local"), 255)};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check_query_packet(bytes);
    const std::uint16_t mtu = size == 0 ? 1280 : static_cast<std::uint16_t>(40 + 16 * std::size_t{data[0]});
    check_answer(bytes, mtu);
    check_local_name(bytes, mtu);
    if (size > 0) check_local_name(bytes.subspan(1), mtu);
    return 0;
}
