// Home DNS queries that multicast DNS answers: the test whether a unicast
// query asks for an address under "local", and the conversion of a
// multicast DNS answer into the unicast answer the client gets. Pure
// functions on the strict parser; every refusal gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mesh_vpn/dns/dns_reader.hpp"

namespace korvane::mesh_vpn::dns {

// At most this many address records reach the client, each with at most
// this TTL, in an answer of at most kMaxMulticastAnswerBytes.
inline constexpr std::size_t kMaxMulticastAnswerRecords = 16;
inline constexpr std::uint32_t kMaxMulticastAnswerTtl = 10;
inline constexpr std::size_t kMaxMulticastAnswerBytes = 4096;

// The question of a query that multicast DNS may answer: the query parses,
// QR, opcode and TC are clear (flags & 0xFA00 is 0), it has exactly one
// question, of class IN and type A or AAAA, whose last label is "local" in
// any letter case (the name "local" itself included).
std::optional<DnsQuestion> read_multicast_question(std::span<const std::uint8_t> query);
bool is_multicast_question(std::span<const std::uint8_t> query);

// The unicast answer to `query` from a multicast DNS answer, or nothing.
// The multicast answer must parse, carry the query's ID, have QR set and
// opcode and TC clear, response code 0 (the extended part too) and the
// query's question list. The result is the query's header and question with
// QR and RA set, RD kept and every other flag clear, followed by the
// answer's records for the asked name and type with class IN (cache-flush
// bit ignored) and a TTL above 0, written uncompressed with class IN and
// the TTL cut to 10 s. Addresses a client cannot use are left out: for A
// 0.0.0.0, 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4 and 255.255.255.255,
// for AAAA ::, ::1, fe80::/10 and ff00::/8. Nothing when no record is left,
// or when the answer would reach 4,097 bytes; at most 16 records.
std::optional<std::vector<std::uint8_t>> translate_multicast_answer(std::span<const std::uint8_t> query,
                                                                    std::span<const std::uint8_t> answer);

}  // namespace korvane::mesh_vpn::dns
