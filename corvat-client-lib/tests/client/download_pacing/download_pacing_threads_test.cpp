// Download pacing shared by receive tasks on several worker threads, on the
// system clock, while the policy keeps changing between two rates and a
// zero rate: every request ends admitted, expired or refused, the deadline
// queue is left empty, and no more bytes are admitted than the rates and
// the full buckets of the changes can have paid for.
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "corvat/client/download_pacing/download_pacing.hpp"

// Where g++ 12 inlines a coroutine into the one that spawns it, it takes
// Asio's recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::client {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

constexpr std::uint64_t kFastRate = 200'000;
constexpr std::uint64_t kSlowRate = 50'000;
constexpr std::uint64_t kLargestPayload = 1'049'088;

struct Tally {
    std::atomic<std::uint64_t> issued{0};
    std::atomic<std::uint64_t> admitted{0};
    std::atomic<std::uint64_t> admitted_bytes{0};
    std::atomic<std::uint64_t> expired{0};
    std::atomic<std::uint64_t> refused{0};
};

rt::Task<void> receiver(std::shared_ptr<DownloadPacing> pacing, std::uint32_t seed, Tally* tally) {
    std::mt19937 random(seed);
    for (int i = 0; i < 40; ++i) {
        const std::uint64_t bytes = 1 + random() % 20'000;
        const auto deadline = pacing->clock().now() + std::chrono::milliseconds(1 + random() % 40);
        tally->issued.fetch_add(1);
        const auto outcome = co_await await_download_admission(pacing, bytes, deadline);
        if (!outcome) {
            tally->refused.fetch_add(1);
        } else if (*outcome == DownloadWait::Expired) {
            tally->expired.fetch_add(1);
        } else {
            tally->admitted.fetch_add(1);
            tally->admitted_bytes.fetch_add(bytes);
        }
    }
}

// Counts the changes that start a full bucket: from no policy or from a
// zero rate to a non-zero rate.
rt::Task<std::uint64_t> changing_policy(std::shared_ptr<DownloadPacing> pacing,
                                        std::shared_ptr<std::atomic<bool>> done) {
    std::uint64_t full_buckets = 1;
    for (std::uint64_t turn = 0; !done->load(); ++turn) {
        switch (turn % 8) {
            case 0: apply_download_bandwidth_policy(*pacing, 1, PacerPolicy{kSlowRate, 8192}); break;
            case 1: apply_download_bandwidth_policy(*pacing, 2, PacerPolicy{kFastRate, 4096}); break;
            case 2: apply_download_bandwidth_policy(*pacing, 2, std::nullopt); break;
            case 3: apply_download_bandwidth_policy(*pacing, 3, PacerPolicy{kSlowRate, 1024}); break;
            case 4: apply_download_bandwidth_policy(*pacing, 3, std::nullopt); break;
            case 5: apply_download_bandwidth_policy(*pacing, 2, PacerPolicy{kFastRate, 4096}); break;
            case 6: apply_download_bandwidth_policy(*pacing, 1, PacerPolicy{0, 8192}); break;
            default:
                apply_download_bandwidth_policy(*pacing, 1, PacerPolicy{kFastRate, 8192});
                ++full_buckets;
                break;
        }
        co_await pacing->clock().sleep(3ms);
    }
    co_return full_buckets;
}

TEST(DownloadPacingUnderThreads, EveryRequestEndsAndNoMoreIsAdmittedThanPaidFor) {
    rt::Runtime runtime(rt::Runtime::multi_thread(4, "pacing-test"));
    const auto pacing = new_download_pacing();
    apply_download_bandwidth_policy(*pacing, 1, PacerPolicy{kSlowRate, 8192});
    Tally tally;
    const auto started = std::chrono::steady_clock::now();
    const auto run =
        runtime.block_on([](std::shared_ptr<DownloadPacing> pacing, Tally* tally) -> rt::Task<std::uint64_t> {
            auto done = std::make_shared<std::atomic<bool>>(false);
            auto changer = rt::spawn(changing_policy(pacing, done));
            std::vector<rt::JoinHandle<void>> receivers;
            for (std::uint32_t seed = 1; seed <= 16; ++seed)
                receivers.push_back(rt::spawn(receiver(pacing, seed, tally)));
            for (auto& handle : receivers)
                EXPECT_TRUE(co_await handle.join());
            done->store(true);
            auto full_buckets = co_await changer.join();
            co_return full_buckets.value_or(0);
        }(pacing, &tally));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run);

    EXPECT_EQ(tally.issued.load(), 16u * 40u);
    EXPECT_EQ(tally.admitted.load() + tally.expired.load() + tally.refused.load(), tally.issued.load());
    EXPECT_GT(tally.admitted.load(), 0u);
    EXPECT_EQ(pacing->deadline_queue().view().waiters, 0u);
    EXPECT_EQ(pacing->deadline_queue().view().head, std::nullopt);
    const auto nanos =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    const PacingUnits paid_for = PacingUnits{nanos} * kFastRate + PacingUnits{*run} * kLargestPayload * 1'000'000'000;
    EXPECT_LE(PacingUnits{tally.admitted_bytes.load()} * 1'000'000'000, paid_for);
}

}  // namespace
}  // namespace korvane::corvat::client
