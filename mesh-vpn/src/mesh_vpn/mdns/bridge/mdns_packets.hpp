// The pure parts of the gateway's multicast DNS bridge: recognising a
// client's query packet to the group, the question-only query the bridge
// sends on the home network, the check of a unicast answer, the IP packet
// that carries an answer back to the client, and the gateway DNS path's
// answer for names under "local" resolved on the host. Every refusal gives
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

namespace korvane::mesh_vpn::mdns {

// A multicast DNS query a tunnel client sent to the group.
struct MdnsQuery {
    std::vector<std::uint8_t> payload;  // the DNS message, at least 12 bytes
    asio::ip::udp::endpoint client;     // source address and port
    asio::ip::udp::endpoint group;      // 224.0.0.251 or ff02::fb, port 5353
    friend bool operator==(const MdnsQuery&, const MdnsQuery&) = default;
};

// An IPv4 (no options checked, fragment and total-length fields ignored) or
// IPv6 (no extension headers) packet carrying UDP to the group's port 5353,
// whose UDP length fits the packet and whose payload is at least a DNS
// header with QR clear. The UDP checksum is not verified.
std::optional<MdnsQuery> parse_mdns_query_packet(std::span<const std::uint8_t> packet);
bool is_mdns_query_packet(std::span<const std::uint8_t> packet);

// The query the bridge sends for a client's payload: its ID, flags 0, its
// questions as they stand and nothing else (no answer, authority or
// additional records). Nothing unless the header and every question read
// strictly.
std::optional<std::vector<std::uint8_t>> build_mdns_bridge_query(std::span<const std::uint8_t> payload);

// A datagram of at least 12 bytes with the query's ID and QR set, from port
// 5353 of an address that is neither unspecified nor multicast.
bool is_mdns_answer_for_query(std::span<const std::uint8_t> datagram, std::size_t length,
                              const asio::ip::udp::endpoint& source, std::uint16_t query_id);

// The IP packet from `responder` (port 5353) to `client` carrying `answer`,
// hop limit 255, checksums filled in; nothing when the families differ or
// the packet would exceed `mtu` (IPv6 needs 48 bytes of headers, IPv4 28).
std::optional<std::vector<std::uint8_t>> build_mdns_answer_packet(const asio::ip::udp::endpoint& responder,
                                                                  const asio::ip::udp::endpoint& client,
                                                                  std::span<const std::uint8_t> answer,
                                                                  std::uint16_t mtu);

// A unicast query for one name under "local".
struct LocalNameQuery {
    std::string name;  // labels joined by ".", no trailing dot
    std::size_t question_end = 0;
    std::uint16_t qtype = 0;
    friend bool operator==(const LocalNameQuery&, const LocalNameQuery&) = default;
};

// A query (QR clear, exactly one question) whose name is uncompressed
// UTF-8 labels ending in "local" (any letter case) and whose class is IN
// (the unicast-response bit ignored); any type.
std::optional<LocalNameQuery> parse_mdns_query_name(std::span<const std::uint8_t> query);

// The answer to such a query from the addresses the host found for the
// name: A takes the IPv4 ones, AAAA the IPv6 ones, ANY all, in list order;
// at most 8 records of TTL 120 while the message stays within mtu - 48
// bytes. Nothing when the question does not fit the query or the limit.
std::optional<std::vector<std::uint8_t>> encode_mdns_reply(std::span<const std::uint8_t> query,
                                                           const LocalNameQuery& parsed,
                                                           std::span<const asio::ip::address> addresses,
                                                           std::uint16_t mtu);

}  // namespace korvane::mesh_vpn::mdns
