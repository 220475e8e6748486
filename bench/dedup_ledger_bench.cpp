// Cost of the message dedup ledger's receive path: one new message checked
// and its reservation committed, with the ledger held at a steady size so
// that every check evicts exactly one entry. At 1,000 entries the oldest
// message expires on each check; at the full 65,536 the ledger is under
// pressure and each check evicts a message past the 120 s eviction age. The
// target: the full ledger costs within 2 times the small one (each check does
// amortised constant work). Also reports the commit order's largest length,
// which stays bounded because stale items are purged above 131,072.
#include "platform/runtime/clock.hpp"
#include "relay/circuit/message_dedup_ledger.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace circuit = korvane::relay::circuit;
using namespace std::chrono_literals;

constexpr std::size_t kSenders = 64;
constexpr std::uint8_t kText = 1;

struct Traffic {
    std::vector<std::string> senders;
    std::array<std::uint8_t, 64> content{};
    std::uint64_t next_id = 0;
    std::uint64_t refused = 0;

    Traffic() {
        for (std::size_t i = 0; i < kSenders; ++i)
            senders.push_back("sender-identity-" + std::to_string(1000 + i));
        content.fill(0x5A);
    }

    // Checks and commits one new message; false when it was not new.
    bool deliver(circuit::MessageDedupLedger& ledger) {
        const std::uint64_t id = next_id++;
        std::array<std::uint8_t, 8> id_bytes{};
        for (std::size_t i = 0; i < id_bytes.size(); ++i)
            id_bytes[i] = static_cast<std::uint8_t>(id >> (8 * i));
        const std::string& sender = senders[id % kSenders];
        circuit::DedupOutcome outcome = ledger.check_and_reserve_message(
            {reinterpret_cast<const std::uint8_t*>(sender.data()), sender.size()}, id_bytes, kText, content);
        if (outcome.kind != circuit::DedupOutcomeKind::Fresh) return false;
        circuit::commit_reservation(*outcome.reservation);
        return true;
    }
};

// `step` is how far the clock moves per message: the ledger's size times the
// step reaches the age at which its oldest message leaves.
void run(benchmark::State& state, std::size_t entries, std::chrono::nanoseconds step) {
    auto clock = korvane::platform::runtime::ManualClock::create();
    auto ledger = circuit::MessageDedupLedger::create(clock);
    Traffic traffic;
    for (std::size_t i = 0; i < entries; ++i) {
        clock->advance(step);
        if (!traffic.deliver(*ledger)) ++traffic.refused;
    }
    std::size_t longest_order = ledger->counts().commit_order;
    std::uint64_t n = 0;
    for (auto _ : state) {
        clock->advance(step);
        if (!traffic.deliver(*ledger)) ++traffic.refused;
        if ((++n & 1023) == 0) longest_order = std::max(longest_order, ledger->counts().commit_order);
    }
    const circuit::DedupLedgerCounts counts = ledger->counts();
    if (traffic.refused != 0) state.SkipWithError("a new message was not accepted");
    if (counts.committed != entries) state.SkipWithError("the ledger did not stay at its size");
    state.counters["entries"] = static_cast<double>(counts.committed + counts.pending);
    state.counters["longest_commit_order"] = static_cast<double>(std::max(longest_order, counts.commit_order));
}

void CheckAndCommitExpiring1000(benchmark::State& state) {
    run(state, 1000, 300ms);  // the message 1,000 steps old is 300 s old
}
BENCHMARK(CheckAndCommitExpiring1000);

void CheckAndCommitFullUnderPressure(benchmark::State& state) {
    run(state, circuit::kDedupCapacity, 2ms);  // 65,536 x 2 ms = 131 s, past 120 s and short of 300 s
}
BENCHMARK(CheckAndCommitFullUnderPressure);

}  // namespace
