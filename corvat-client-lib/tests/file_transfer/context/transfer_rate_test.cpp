#include "corvat/file_transfer/context/transfer_rate.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvane::corvat::file_transfer::context {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Instant;

TEST(TransferRate, MovesAQuarterOfTheWayToEachSampleTruncatingTowardZero) {
    const Instant start{};
    const struct {
        const char* what;
        std::uint64_t old_rate_bytes;  // gained in the first second, which sets the old rate
        std::uint64_t gained;
        std::chrono::nanoseconds after;
        std::uint64_t rate;
    } rows[] = {
        // 1,000,000 bytes in 250 ms is a sample of 4,000,000 B/s.
        {"rising", 2'000'000, 1'000'000, 250ms, 2'500'000},
        // A sample of 1,000,000 against 2,000,003: the quarter of -1,000,003
        // is -250,000 when truncated toward zero.
        {"falling", 2'000'003, 250'000, 250ms, 1'750'003},
        {"equal", 4'000'000, 1'000'000, 250ms, 4'000'000},
    };
    for (const auto& row : rows) {
        TransferRate rate(start);
        rate.update(row.old_rate_bytes, start + 1s);
        ASSERT_EQ(rate.rate(), row.old_rate_bytes) << row.what;
        rate.update(row.old_rate_bytes + row.gained, start + 1s + row.after);
        EXPECT_EQ(rate.rate(), row.rate) << row.what;
    }
}

TEST(TransferRate, NoElapsedTimeKeepsTheRateAndFewerBytesSampleZero) {
    const Instant start{};
    TransferRate rate(start);
    rate.update(500, start);
    EXPECT_EQ(rate.rate(), 0u);
    rate.update(8'000, start + 1s);
    EXPECT_EQ(rate.rate(), 8'000u);
    rate.update(9'000, start + 1s);
    EXPECT_EQ(rate.rate(), 8'000u);
    // Fewer bytes than the last sample (a restarted count) sample as zero.
    rate.update(4'000, start + 2s);
    EXPECT_EQ(rate.rate(), 6'000u);
    // A sample beyond 64 bits saturates.
    TransferRate fast(start);
    fast.update(std::numeric_limits<std::uint64_t>::max(), start + 1ns);
    EXPECT_EQ(fast.rate(), std::numeric_limits<std::uint64_t>::max());
    // Restarting forgets rate and count.
    fast.restart(start + 2s);
    EXPECT_EQ(fast.rate(), 0u);
    fast.update(1'000, start + 3s);
    EXPECT_EQ(fast.rate(), 1'000u);
}

}  // namespace
}  // namespace korvane::corvat::file_transfer::context
