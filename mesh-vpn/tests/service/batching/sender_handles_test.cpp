#include "mesh_vpn/service/batching/sender_handles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace korvane::mesh_vpn::service::batching {
namespace {

struct Entry {
    std::atomic<std::uint64_t> stamp;
    std::optional<int> attachment;
};

TEST(SenderRetryGate, OpensAtItsLimitAndClearsTheStamp) {
    struct Case {
        std::uint64_t stamp;
        bool attached;
        std::uint64_t now;
        bool open;
        std::uint64_t stamp_after;
    };
    const Case cases[] = {
        {kNoRetryStamp, false, 0, true, kNoRetryStamp},
        {10'000, false, 39'999, false, 10'000},
        {10'000, false, 40'000, true, kNoRetryStamp},
        {10'000, true, 40'000, false, 10'000},
        {10'000, true, 69'999, false, 10'000},
        {10'000, true, 70'000, true, kNoRetryStamp},
        // A clock behind the stamp counts as no time elapsed.
        {50'000, false, 10'000, false, 50'000},
        {0, false, ~std::uint64_t{0} - 1, true, kNoRetryStamp},
    };
    for (const Case& c : cases) {
        Entry entry{{c.stamp}, c.attached ? std::optional<int>(7) : std::nullopt};
        EXPECT_EQ(sender_retry_gate(entry, c.now), c.open) << c.stamp << " at " << c.now;
        EXPECT_EQ(entry.stamp.load(), c.stamp_after) << c.stamp << " at " << c.now;
    }
}

TEST(SenderRetryGate, RacingCallersAllSeeTheGateOpen) {
    // Every caller past the limit answers true: the one whose swap wins and
    // those that then read the cleared stamp.
    Entry entry{{1'000}, std::nullopt};
    std::atomic<int> open{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            if (sender_retry_gate(entry, 100'000)) open.fetch_add(1);
        });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(open.load(), 8);
    EXPECT_EQ(entry.stamp.load(), kNoRetryStamp);
}

TEST(SenderHandleClone, SharesTheHandleAndCopiesTheName) {
    NamedSenderHandle<int> record{"sharing-link", std::make_shared<int>(5)};
    auto [handle, name] = sender_handle_clone(record);
    EXPECT_EQ(handle.get(), record.handle.get());
    EXPECT_EQ(record.handle.use_count(), 2);
    record.name = "changed";
    EXPECT_EQ(name, "sharing-link");
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::batching
