// Strict Home DNS over UDP on outside bytes: the input is a client's query
// and a resolver's datagram, split where the first two bytes say. The
// query goes through the strict checks and the reply the client would get;
// the datagram through the receive loop's judgement against the query. A
// datagram is taken only when it is at most 4,096 bytes, parses and matches
// the query; the client gets it only then, and otherwise a server-failure
// answer that carries the query's ID with QR set, or nothing for a
// response or a cut header.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "harness/fuzz_seeds.hpp"
#include "harness/round_trip.hpp"
#include "mesh_vpn/dns/dns_message.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/udp/strict_dns_udp.hpp"
#include "support/dns_messages.hpp"

namespace {

namespace udp = korvane::mesh_vpn::userspace_gateway::home_dns::udp;
namespace dns = korvane::mesh_vpn::dns;
namespace tsd = korvane::test_support::dns;
using korvane::fuzz::require;
using Bytes = std::vector<std::uint8_t>;

Bytes framed(const Bytes& query, const Bytes& answer) {
    Bytes out{static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
    out.insert(out.end(), query.begin(), query.end());
    out.insert(out.end(), answer.begin(), answer.end());
    return out;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    const Bytes query = tsd::query(0x4242, "nas.home.test", 1);
    Bytes answer = tsd::MessageBuilder(0x4242, 0x8180)
                       .question(tsd::wire_name("nas.home.test"), 1)
                       .answer(tsd::pointer(12), 1, {192, 0, 2, 7});
    Bytes other_id = answer;
    other_id[1] ^= 1;
    Bytes response = query;
    response[2] |= 0x80;
    const Bytes with_opt = tsd::MessageBuilder(7, 0x0100).question(tsd::wire_name("a.local"), 28).opt(8192);
    return {framed(query, answer),
            framed(query, other_id),
            framed(response, answer),
            framed(with_opt, with_opt),
            framed(query, Bytes(5000, 0)),
            framed(Bytes(12, 0), {}),
            {0}};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t split = std::min<std::size_t>(size - 2, (std::size_t{data[0]} << 8) | data[1]);
    const std::span<const std::uint8_t> query(data + 2, split);
    const std::span<const std::uint8_t> datagram(data + 2 + split, size - 2 - split);
    const bool valid = dns::validate_strict_home_dns_query(query).has_value();

    std::optional<Bytes> answer;
    if (valid) {
        const std::optional<dns::ParsedDnsMessage> parsed = dns::parse_dns_message(query);
        require(parsed.has_value());
        const udp::StrictDnsUdpDatagram judged = udp::judge_strict_dns_udp_datagram(*parsed, datagram, datagram.size());
        if (datagram.size() > udp::kHomeDnsUdpLimit) require(judged == udp::StrictDnsUdpDatagram::TooLarge);
        if (judged == udp::StrictDnsUdpDatagram::Answer) {
            const auto taken = dns::parse_dns_message(datagram);
            require(taken.has_value() && dns::answer_matches_query(*parsed, *taken));
            answer.emplace(datagram.begin(), datagram.end());
        }
        // The rewrite the datagram path sends keeps the query valid.
        const Bytes sent = dns::clamp_edns_udp_payload_size(query, 0, udp::kHomeDnsUdpLimit);
        require(dns::validate_strict_home_dns_query(sent).has_value());
    }

    const std::optional<Bytes> reply = udp::home_dns_udp_reply(query, answer);
    if (answer) {
        require(reply == answer);
        return 0;
    }
    const bool answerable = query.size() >= 12 && (query[2] & 0x80) == 0;
    require(reply.has_value() == (valid || answerable));
    if (reply) {
        require(reply->size() >= 12 && (*reply)[0] == query[0] && (*reply)[1] == query[1]);
        require(((*reply)[2] & 0x80) != 0 && ((*reply)[3] & 0x0F) == 2);
        if (valid) require(dns::validate_dns_response_for_query(query, *reply).has_value());
    }
    return 0;
}
