// The emission gate shared by tasks on several worker threads: they acquire
// (some with deadlines, some patient, some under a time limit that
// withdraws them), start, shrink and drop reservations while the policy
// keeps changing. Afterwards every request was answered or withdrawn,
// nothing is held or queued, and no two schedulers ever ran at once.
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

#include "relay/transport/emission_gate/emission_gate.hpp"
#include "support/emission_gate_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <vector>

// Where g++ 12 inlines a coroutine into the one that spawns it, it takes
// Asio's recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::relay::transport {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using test::view;

struct Tally {
    std::atomic<std::uint64_t> issued{0};
    std::atomic<std::uint64_t> granted{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> withdrawn{0};
};

rt::Task<void> sender(EmissionGate gate, std::uint32_t seed, Tally* tally) {
    std::mt19937 random(seed);
    rt::Clock& clock = *rt::system_clock();
    for (int i = 0; i < 60; ++i) {
        const std::uint64_t bytes = 1 + random() % 300'000;
        EmissionDeadline deadline;
        if (random() % 2 == 0) deadline = clock.now() + std::chrono::milliseconds(1 + random() % 30);
        const bool patient = random() % 3 == 0;
        tally->issued.fetch_add(1);
        auto limited = co_await rt::timeout(clock, std::chrono::milliseconds(1 + random() % 20),
                                            acquire_emission_reservation(gate, bytes, deadline, patient));
        if (!limited) {
            tally->withdrawn.fetch_add(1);
            continue;
        }
        if (!*limited) {
            tally->refused.fetch_add(1);
            continue;
        }
        tally->granted.fetch_add(1);
        EmissionReservation reservation = std::move(**limited);
        switch (random() % 4) {
            case 0: (void)start_emission_reservation(reservation); break;
            case 1: (void)resize_emission_reservation(reservation, 1 + random() % bytes); break;
            case 2: co_await rt::yield_now(); break;
            default: break;
        }
    }
}

rt::Task<void> changing_policy(EmissionGate gate, std::shared_ptr<std::atomic<bool>> done) {
    rt::Clock& clock = *rt::system_clock();
    for (std::uint64_t turn = 0; !done->load(); ++turn) {
        switch (turn % 4) {
            case 0: set_emission_policy(gate, true, 50'000'000, 65'536); break;
            case 1: set_emission_policy(gate, true, 5'000'000, 4096); break;
            case 2: set_emission_policy(gate, true, 0, 0); break;
            default: set_emission_policy(gate, false, 0, 0); break;
        }
        co_await clock.sleep(2ms);
    }
    set_emission_policy(gate, false, 0, 0);
}

TEST(EmissionGateUnderThreads, EveryRequestIsAnsweredOrWithdrawnAndNothingIsLeft) {
    rt::Runtime runtime(rt::Runtime::multi_thread(4, "gate-test"));
    EmissionGate gate = new_emission_gate();
    Tally tally;
    auto outcome = runtime.block_on([](EmissionGate gate, Tally* tally) -> rt::Task<void> {
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto policy = rt::spawn(changing_policy(gate, done));
        std::vector<rt::JoinHandle<void>> senders;
        for (std::uint32_t seed = 1; seed <= 32; ++seed)
            senders.push_back(rt::spawn(sender(gate, seed, tally)));
        for (auto& handle : senders)
            EXPECT_TRUE(co_await handle.join());
        done->store(true);
        EXPECT_TRUE(co_await policy.join());
        // The scheduler ends on its next step once the queue is empty.
        for (int i = 0; i < 5000 && view(gate).scheduler_running; ++i)
            co_await rt::system_clock()->sleep(1ms);
    }(gate, &tally));
    ASSERT_TRUE(outcome) << outcome.error();

    EXPECT_EQ(tally.issued.load(), 32u * 60u);
    EXPECT_EQ(tally.granted.load() + tally.refused.load() + tally.withdrawn.load(), tally.issued.load());
    EXPECT_GT(tally.granted.load(), 0u);
    const test::GateView after = view(gate);
    EXPECT_EQ(after.outstanding, 0u);
    EXPECT_EQ(after.waiters, 0u);
    EXPECT_EQ(after.needs, 0u);
    EXPECT_EQ(after.deadlines, 0u);
    EXPECT_FALSE(after.scheduler_running);
    EXPECT_LE(gate.most_concurrent_schedulers(), 1u);
}

}  // namespace
}  // namespace korvane::relay::transport
