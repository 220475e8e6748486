// The gateway's classification of an upstream DNS answer against its query,
// on outside bytes: the first two input bytes give the length of the query
// (big-endian, cut to what follows), the rest is the answer. A class comes
// exactly when the answer parses and matches the query, and a positive
// answer always has records.
#include <algorithm>

#include "harness/round_trip.hpp"
#include "mesh_vpn/dns/dns_message.hpp"
#include "mesh_vpn/gateway/egress/egress_sockets.hpp"
#include "support/dns_messages.hpp"

namespace {

using namespace korvane::test_support::dns;
namespace dns = korvane::mesh_vpn::dns;
namespace egress = korvane::mesh_vpn::gateway::egress;

korvane::fuzz::Input pair(const Bytes& query, const Bytes& answer) {
    return cat({u16(static_cast<std::uint16_t>(query.size())), query, answer});
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    const Bytes q = MessageBuilder(0x1234, 0x0100).question(wire_name("nas.home.test"), 1).opt(1232);
    const Bytes positive = MessageBuilder(0x1234, 0x8180)
                               .question(wire_name("nas.home.test"), 1)
                               .answer(pointer(12), 1, {192, 0, 2, 20})
                               .opt(1232);
    const Bytes negative = MessageBuilder(0x1234, 0x8183)
                               .question(wire_name("nas.home.test"), 1)
                               .authority(pointer(16), 6, cat({wire_name("ns"), pointer(16), Bytes(20, 1)}));
    const Bytes truncated = MessageBuilder(0x1234, 0x8380).question(wire_name("nas.home.test"), 1);
    return {pair(q, positive), pair(q, negative), pair(q, truncated), pair(q, q), pair({}, Bytes(12, 0))};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t query_size = std::min<std::size_t>((std::size_t{data[0]} << 8) | data[1], size - 2);
    const std::span<const std::uint8_t> query_bytes(data + 2, query_size);
    const std::span<const std::uint8_t> answer(data + 2 + query_size, size - 2 - query_size);
    const auto query = dns::parse_dns_message(query_bytes);
    if (!query) return 0;
    const auto parsed_answer = dns::parse_dns_message(answer);
    const auto matched = egress::match_dns_response(*query, answer);
    korvane::fuzz::require(matched.has_value() == (parsed_answer && dns::answer_matches_query(*query, *parsed_answer)));
    korvane::fuzz::require(egress::dns_answer_matches_query(*query, answer) == matched.has_value());
    if (matched == egress::DnsUpstreamAnswerClass::Positive) korvane::fuzz::require(parsed_answer->answer_count > 0);
    return 0;
}
