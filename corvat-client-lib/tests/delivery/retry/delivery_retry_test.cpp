// The delivery retry pass without a live relay, on a manual clock: every
// due delivery records "no attempt could be made" and waits out its
// back-off; a delivery is attempted until 120 s and given up then; one that
// asks for an acknowledgement without a token is never sent.
#include "support/network_manager_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvat/delivery/hooks/reliable_delivery_hooks.hpp"
#include "corvat/delivery/retry/delivery_retry.hpp"
#include "corvat/network/delivery_outcomes.hpp"
#include "corvat/network/pending_deliveries.hpp"

// Where g++ 12 inlines a coroutine into the one that spawns it, it takes
// Asio's recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::delivery {
namespace {

using namespace std::chrono_literals;
using network::DeliveryOutcome;
using network::DeliveryRequest;

class DeliveryRetryTest : public test::NetworkManagerTest {
protected:
    DeliveryRetryTest() {
        sender_ = add_identity(test::identity_starting_with('A'));
        target_ = test::identity_starting_with('B')->text();
    }

    void pass() {
        bool done = false;
        rt_.handle().spawn(
            [](std::shared_ptr<network::NetworkManager> manager, bool& done) -> platform::runtime::Task<void> {
                co_await retry_pending_deliveries(std::move(manager));
                done = true;
            }(manager_, done));
        run_events();
        ASSERT_TRUE(done);
    }

    std::optional<network::PendingDelivery> record(const std::string& key) {
        std::lock_guard guard(manager_->pending_deliveries.lock);
        const auto found = manager_->pending_deliveries.by_message.find(key);
        if (found == manager_->pending_deliveries.by_message.end()) return std::nullopt;
        return found->second;
    }

    std::string sender_;
    std::string target_;
};

TEST_F(DeliveryRetryTest, WithoutARelayAttemptsFollowTheBackoff) {
    relay::api::AckToken token{};
    token.fill(7);
    ASSERT_TRUE(
        network::queue_pending_delivery(*manager_, DeliveryRequest{sender_, target_, "m", {1, 2}, true, token}));
    // Attempt n waits min(2^(n-1), 30) s before attempt n + 1.
    const std::vector<std::chrono::seconds> gaps = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
    std::uint32_t attempt = 0;
    for (const auto gap : gaps) {
        pass();
        const auto stored = record("m");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->attempt, ++attempt);
        EXPECT_EQ(stored->last_outcome, DeliveryOutcome::NotAttempted);
        EXPECT_FALSE(stored->attempting);
        EXPECT_EQ(stored->retry_at, clock_->now() + gap) << "attempt " << attempt;
        // One nanosecond early: skipped.
        clock_->advance(gap - 1ns);
        pass();
        EXPECT_EQ(record("m")->attempt, attempt);
        clock_->advance(1ns);
    }
    run_events();
    EXPECT_TRUE(listeners_.front()->logs().empty()) << "no live relay is silent";
}

TEST_F(DeliveryRetryTest, AttemptedAt119Point9SecondsAndGivenUpAt120) {
    auto listener = std::make_shared<test::RecordingListener>();
    ASSERT_TRUE(
        network::queue_pending_delivery(*manager_, DeliveryRequest{sender_, target_, "m", {}, false, std::nullopt}));
    clock_->advance(119s + 900ms);
    pass();
    EXPECT_EQ(record("m")->attempt, 1u);
    // Its retry instant lies ahead; the age limit wins.
    clock_->advance(100ms);
    pass();
    EXPECT_FALSE(record("m"));
}

TEST_F(DeliveryRetryTest, AnAcknowledgedMessageWithoutTokenIsNeverSent) {
    ASSERT_TRUE(
        network::queue_pending_delivery(*manager_, DeliveryRequest{sender_, target_, "m", {}, true, std::nullopt}));
    pass();
    clock_->advance(1s);
    pass();
    EXPECT_EQ(record("m")->attempt, 2u);
    EXPECT_EQ(record("m")->last_outcome, DeliveryOutcome::NotAttempted);
    run_events();
    EXPECT_EQ(listeners_.front()->logs(),
              (std::vector<std::string>(2, "[SEND] acknowledged message lacks a receipt token")));
}

TEST_F(DeliveryRetryTest, AnEmptyTableEndsThePassAndTheHooksRunTheTable) {
    pass();
    const auto hooks = reliable_delivery_hooks();
    EXPECT_FALSE(hooks->next_delivery_deadline(*manager_));
    ASSERT_TRUE(
        network::queue_pending_delivery(*manager_, DeliveryRequest{sender_, target_, "m", {}, false, std::nullopt}));
    EXPECT_EQ(hooks->next_delivery_deadline(*manager_), clock_->now() + network::kDeliveryAgeLimit);
    EXPECT_EQ(hooks->circuit_targets(*manager_), std::vector<std::string>{sender_});
    EXPECT_EQ(hooks->expire_ack_attempts(*manager_), 0u);
}

}  // namespace
}  // namespace korvane::corvat::delivery
