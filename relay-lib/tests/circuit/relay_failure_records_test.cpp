#include "relay/circuit/relay_failure_records.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Duration;
using platform::runtime::Instant;

const Instant t0{1000s};

TEST(RelayRetryWait, GrowsFromTheThirdFailureToTheCap) {
    RelayRetryState pool;
    const std::vector<std::pair<std::uint32_t, Duration>> waits = {{1, 2s},  {2, 2s},  {3, 4s},  {4, 8s},
                                                                   {5, 16s}, {6, 30s}, {7, 30s}, {40, 30s}};
    std::uint32_t recorded = 0;
    for (const auto& [failures, wait] : waits) {
        while (recorded < failures)
            recorded = record_relay_failure(pool.failures, "relay-a", false, t0);
        EXPECT_EQ(relay_retry_wait(pool, "relay-a", t0), wait) << failures << " failures";
    }
    EXPECT_EQ(pool.failures.get(std::string_view("relay-a"))->failures, 40u);
}

TEST(RelayRetryWait, CountsDownFromTheLatestFailure) {
    RelayRetryState pool;
    EXPECT_EQ(relay_retry_wait(pool, "relay-a", t0), std::nullopt) << "no record";
    for (int i = 0; i < 3; ++i)
        record_relay_failure(pool.failures, "relay-a", false, t0);
    EXPECT_EQ(relay_retry_wait(pool, "relay-a", t0 + 1500ms), 2500ms);
    EXPECT_EQ(relay_retry_wait(pool, "relay-a", t0 + 4s - 1ns), 1ns);
    EXPECT_EQ(relay_retry_wait(pool, "relay-a", t0 + 4s), std::nullopt) << "the full wait has passed";
    EXPECT_EQ(relay_retry_wait(pool, "relay-a", t0 - 1s), 4s) << "a clock reading earlier counts as no time";
    EXPECT_EQ(relay_retry_wait(pool, "relay-b", t0), std::nullopt);

    // A later failure restarts the wait and keeps counting.
    EXPECT_EQ(record_relay_failure(pool.failures, "relay-a", false, t0 + 10s), 4u);
    EXPECT_EQ(relay_retry_wait(pool, "relay-a", t0 + 11s), 7s);
}

TEST(RelayRetryWait, CapFollowsStickinessThenTheList) {
    RelayRetryState pool;
    pool.policy.listed_cap = 20s;
    pool.policy.sticky_cap = 10s;
    pool.listed_relays = {"listed"};
    for (int i = 0; i < 5; ++i) {
        record_relay_failure(pool.failures, "plain", false, t0);
        record_relay_failure(pool.failures, "listed", false, t0);
    }
    EXPECT_EQ(relay_retry_wait(pool, "plain", t0), 16s);

    record_relay_failure(pool.failures, "plain", true, t0);
    record_relay_failure(pool.failures, "listed", false, t0);
    EXPECT_EQ(relay_retry_wait(pool, "plain", t0), 10s) << "sticky cap";
    EXPECT_EQ(relay_retry_wait(pool, "listed", t0), 20s) << "listed cap";
    record_relay_failure(pool.failures, "plain", true, t0);
    EXPECT_EQ(relay_retry_wait(pool, "plain", t0), 10s);
    record_relay_failure(pool.failures, "plain", false, t0);
    EXPECT_EQ(relay_retry_wait(pool, "plain", t0), 30s) << "a plain failure clears the flag";
    EXPECT_FALSE(pool.failures.get(std::string_view("plain"))->sticky);
}

TEST(RelayRetryWait, ExtremeCountsAndPoliciesStayBounded) {
    RelayRetryState pool;
    pool.failures.insert("relay-a", {t0, std::numeric_limits<std::uint32_t>::max(), false});
    EXPECT_EQ(record_relay_failure(pool.failures, "relay-a", false, t0), std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(relay_retry_wait(pool, "relay-a", t0), 30s);

    // A product too large for a duration counts as unbounded: the cap.
    pool.policy.max_doublings = 64;
    pool.policy.base_delay = Duration::max() / 4;
    EXPECT_EQ(relay_retry_wait(pool, "relay-a", t0), 30s);
    pool.policy.unlisted_cap = Duration::max();
    EXPECT_EQ(relay_retry_wait(pool, "relay-a", t0), Duration::max());
    // From 32 doublings on the factor is 4,294,967,295.
    pool.policy.base_delay = 1ns;
    EXPECT_EQ(relay_retry_wait(pool, "relay-a", t0), Duration(4'294'967'295));
}

}  // namespace
}  // namespace korvane::relay::circuit
