// The Home resolver probe's answer check. The first two input bytes are the
// query's identifier, the third the answer's transport (odd: TCP, whose
// first two answer bytes are the length prefix); the rest is the answer.
// What holds: an accepted answer is at least as long as the query, carries
// its identifier, has QR set and RCODE 0, one question and the question
// echoed; every refusal is InvalidData. Seeds: a valid answer, TC set,
// server failure, a changed question, 28 bytes and a TCP length of 11.
#include <algorithm>
#include <string_view>

#include "harness/round_trip.hpp"
#include "mesh_vpn/home_setup/resolver.hpp"

namespace {

using korvane::mesh_vpn::home_setup::build_resolver_probe_query;

korvane::fuzz::Input answer_input(std::uint16_t flags, std::size_t keep, bool tcp, int length = -1) {
    const auto query = build_resolver_probe_query(0x1234);
    korvane::fuzz::Input answer(query.begin(), query.end());
    answer[2] = static_cast<std::uint8_t>(flags >> 8);
    answer[3] = static_cast<std::uint8_t>(flags);
    answer.resize(std::min(keep, answer.size()));
    korvane::fuzz::Input input{0x12, 0x34, static_cast<std::uint8_t>(tcp)};
    if (tcp) {
        const std::size_t prefix = length < 0 ? answer.size() : static_cast<std::size_t>(length);
        input.push_back(static_cast<std::uint8_t>(prefix >> 8));
        input.push_back(static_cast<std::uint8_t>(prefix));
    }
    input.insert(input.end(), answer.begin(), answer.end());
    return input;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    auto changed = answer_input(0x8180, 29, false);
    changed[3 + 26] = 28;
    return {
        answer_input(0x8180, 29, false), answer_input(0x8380, 29, false),    answer_input(0x8182, 29, true), changed,
        answer_input(0x8180, 28, false), answer_input(0x8180, 29, true, 11),
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::mesh_vpn::home_setup;
    using korvane::fuzz::require;
    if (size < 3) return 0;
    const auto query = build_resolver_probe_query(static_cast<std::uint16_t>(data[0] << 8 | data[1]));
    std::span<const std::uint8_t> answer(data + 3, size - 3);
    if (data[2] % 2 == 1) {
        if (answer.size() < 2) return 0;
        const auto length = static_cast<std::uint16_t>(answer[0] << 8 | answer[1]);
        const auto framed = check_resolver_probe_response_length(length);
        require(framed.has_value() == (length >= 12));
        if (!framed) return 0;
        answer = answer.subspan(2, std::min<std::size_t>(length, answer.size() - 2));
    }
    const auto checked = check_resolver_probe_response(query, answer);
    if (!checked) {
        require(checked.error().kind == ResolverExchangeError::Kind::InvalidData);
        return 0;
    }
    require(answer.size() >= query.size());
    require(answer[0] == query[0] && answer[1] == query[1]);
    require((answer[2] & 0x80) != 0 && (answer[3] & 0x0f) == 0);
    require(answer[4] == 0 && answer[5] == 1);
    require(std::equal(query.begin() + 12, query.end(), answer.begin() + 12));
    return 0;
}
