// The strict DNS checks on the packet path of a Home client's DNS traffic:
// the query check on a 40-byte query, the answer check of 512- and
// 4,096-byte answers against that query, and the question key of all
// three. Targets: no allocation per call, and at least 1,000,000 answer
// checks per second of the 512-byte answer (the items_per_second counter).
// ParseOnly shows the parser's share of the answer check.
#include <benchmark/benchmark.h>

#include "../mesh-vpn/tests/support/dns_messages.hpp"
#include "counting_allocations.hpp"
#include "mesh_vpn/dns/dns_message.hpp"

namespace {

using namespace korvane::mesh_vpn::dns;
using namespace korvane::test_support::dns;

// 12 header bytes, a 24-byte name and type and class.
const Bytes kQuery = query(0x2B2B, "abcdefghi.home.example", kDnsTypeA);

// An answer of exactly `size` bytes to kQuery, as a resolver writes a large
// one: a CNAME, then A and AAAA records with compressed owners, a TXT
// record that takes the bytes left over, and an OPT record.
Bytes answer_of(std::size_t size) {
    MessageBuilder answer(0x2B2B, 0x8180);
    answer.question(wire_name("abcdefghi.home.example"), kDnsTypeA);
    answer.answer(pointer(12), kDnsTypeCname, cat({Bytes{3, 'w', 'e', 'b'}, pointer(22)}));
    const std::uint16_t target = 40 + 12;
    constexpr std::size_t kOpt = 11;
    constexpr std::size_t kSmallestTxt = 13;
    for (std::uint8_t i = 0; answer.bytes().size() + 28 + kSmallestTxt + kOpt <= size; ++i) {
        if (i % 3 == 2) {
            answer.answer(pointer(target), kDnsTypeAaaa, cat({Bytes{0x20, 0x01, 0x0d, 0xb8}, Bytes(11, 0), Bytes{i}}));
        } else {
            answer.answer(pointer(target), kDnsTypeA, {192, 0, 2, i});
        }
    }
    std::size_t data = size - answer.bytes().size() - kOpt - 12;
    Bytes strings;
    while (data > 0) {
        const std::size_t text = std::min<std::size_t>(data - 1, 255);
        strings.push_back(static_cast<std::uint8_t>(text));
        strings.insert(strings.end(), text, 't');
        data -= text + 1;
    }
    answer.answer(pointer(target), kDnsTypeTxt, strings);
    answer.opt(1232);
    return answer;
}

const Bytes kAnswer512 = answer_of(512);
const Bytes kAnswer4096 = answer_of(4096);

const Bytes& answer_for(std::int64_t size) {
    return size == 512 ? kAnswer512 : kAnswer4096;
}

void report(benchmark::State& state, std::uint64_t allocations_before, std::size_t bytes) {
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["allocations_per_call"] =
        static_cast<double>(g_allocations.load() - allocations_before) / iterations;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void StrictQueryCheck(benchmark::State& state) {
    if (kQuery.size() != 40 || !validate_strict_home_dns_query(kQuery)) state.SkipWithError("bad query");
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        auto checked = validate_strict_home_dns_query(kQuery);
        benchmark::DoNotOptimize(checked);
    }
    report(state, before, kQuery.size());
}
BENCHMARK(StrictQueryCheck);

void AnswerCheck(benchmark::State& state) {
    const Bytes& answer = answer_for(state.range(0));
    if (answer.size() != static_cast<std::size_t>(state.range(0)) || !validate_dns_response_for_query(kQuery, answer)) {
        state.SkipWithError("bad answer");
    }
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        auto checked = validate_dns_response_for_query(kQuery, answer);
        benchmark::DoNotOptimize(checked);
    }
    report(state, before, answer.size());
}
BENCHMARK(AnswerCheck)->Arg(512)->Arg(4096);

void QuestionKey(benchmark::State& state) {
    const bool query = state.range(0) == 40;
    const Bytes& message = query ? kQuery : answer_for(state.range(0));
    if (!parse_dns_message_single_question(message, !query)) state.SkipWithError("no key");
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        auto key = parse_dns_message_single_question(message, !query);
        benchmark::DoNotOptimize(key);
    }
    report(state, before, message.size());
}
BENCHMARK(QuestionKey)->Arg(40)->Arg(512)->Arg(4096);

void ParseOnly(benchmark::State& state) {
    const Bytes& answer = answer_for(state.range(0));
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        auto parsed = parse_dns_message(answer);
        benchmark::DoNotOptimize(parsed);
    }
    report(state, before, answer.size());
}
BENCHMARK(ParseOnly)->Arg(512)->Arg(4096);

}  // namespace
