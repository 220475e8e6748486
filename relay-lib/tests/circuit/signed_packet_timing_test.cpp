#include "relay/circuit/signed_packet_timing.hpp"

#include <gtest/gtest.h>

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t second = 1'000'000'000;

TEST(SignedTimestampWindow, NineSecondsEitherWay) {
    const __int128 wall = __int128{1'800'000'000} * second;
    const Deadline mono{1000s};
    const auto deadline = [&](std::int64_t offset) {
        return signed_timestamp_deadline(static_cast<std::int64_t>(wall) + offset, wall, mono);
    };
    EXPECT_EQ(deadline(-9 * second).error(), SignedTimingError::OutsideWindow) << "exactly 9 s old is stale";
    EXPECT_EQ(deadline(-9 * second + 1), mono + 1ns);
    EXPECT_EQ(deadline(0), mono + 9s);
    EXPECT_EQ(deadline(9 * second), mono + 18s);
    EXPECT_EQ(deadline(9 * second + 1).error(), SignedTimingError::OutsideWindow);

    EXPECT_EQ(signed_timestamp_deadline(0, std::nullopt, mono).error(), SignedTimingError::ClockUnavailable);
    EXPECT_FALSE(signed_timestamp_in_tolerance(0, std::nullopt));
    EXPECT_TRUE(signed_timestamp_in_tolerance(static_cast<std::int64_t>(wall) + 9 * second, wall));
    EXPECT_FALSE(signed_timestamp_in_tolerance(static_cast<std::int64_t>(wall) - 9 * second, wall));
    // Extreme stamps are compared without overflow.
    EXPECT_FALSE(signed_timestamp_in_tolerance(INT64_MIN, wall));
    EXPECT_FALSE(signed_timestamp_in_tolerance(INT64_MAX, wall));

    const Deadline late_mono{Deadline::duration::max() - Deadline::duration(5)};
    EXPECT_EQ(signed_timestamp_deadline(static_cast<std::int64_t>(wall), wall, late_mono).error(),
              SignedTimingError::MonotonicOverflow);
    EXPECT_EQ(to_string(SignedTimingError::OutsideWindow), "Signed packet timestamp is stale or too far in the future");
}

TEST(EmissionDeadline, PassedAtOrAfterTheDeadline) {
    const Deadline now{500s};
    EXPECT_TRUE(check_emission_deadline(std::nullopt, now));
    EXPECT_TRUE(check_emission_deadline(now + 1ns, now));
    EXPECT_EQ(check_emission_deadline(now, now).error(), SignedTimingError::ExpiredBeforeEmission);
    EXPECT_EQ(emission_deadline_error(std::nullopt, "stream reset", now).message(), "stream reset");
    EXPECT_EQ(emission_deadline_error(now + 1s, "stream reset", now).message(), "stream reset");
    EXPECT_EQ(emission_deadline_error(now - 1s, "stream reset", now).message(),
              "signed packet expired before transport emission");

    EXPECT_EQ(earlier_deadline(now, std::nullopt), now);
    EXPECT_EQ(earlier_deadline(now, now - 1ns), now - 1ns);
    EXPECT_EQ(earlier_deadline(now, now + 1ns), now);
}

TEST(SendGuards, PayloadSizeProtocolContextAndNonces) {
    EXPECT_EQ(check_batch_payload_size(0).error(), SignedTimingError::EmptyBatchPayload);
    EXPECT_TRUE(check_batch_payload_size(1));
    EXPECT_TRUE(check_batch_payload_size(1'049'088));
    EXPECT_EQ(check_batch_payload_size(1'049'089).error(), SignedTimingError::BatchPayloadTooLarge);

    EXPECT_TRUE(negotiated_session_batch_protocol("pirvola-session-batch-v1"));
    EXPECT_FALSE(negotiated_session_batch_protocol("pirvola-session-v2"));
    EXPECT_FALSE(negotiated_session_batch_protocol(std::nullopt));

    const auto [availability, context] = peer_session_context();
    EXPECT_EQ(availability, Availability::Available);
    EXPECT_EQ(context, crypto::blake3_hash(std::span<const std::uint8_t>(
                           reinterpret_cast<const std::uint8_t*>("pirvola-peer-session-context-v1"), 31)));

    std::array<std::uint8_t, 32> same{};
    same.fill(0xFF);
    auto bumped = same;
    std::fill(bumped.begin(), bumped.begin() + 8, 0x00);  // the first 8 bytes wrap around
    EXPECT_EQ(distinct_from(same, same), bumped);
    EXPECT_EQ(distinct_from(same, std::nullopt), same);
    const auto first = fresh_distinct_nonce(std::nullopt);
    EXPECT_NE(fresh_distinct_nonce(first), first);
}

}  // namespace
}  // namespace korvane::relay::circuit
