// Acknowledgements without a route, on a manual clock: the task waits for a
// route until exactly the route wait limit and then fails with its text; a
// sender with 32 acknowledgements in flight gets the next one deferred;
// the sender's place comes back when the task fails and when it is aborted.
#include "support/network_manager_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvat/delivery/ack/ack_task.hpp"
#include "corvat/network/delivery_outcomes.hpp"
#include "corvat/network/relay_routes.hpp"

namespace korvane::corvat::delivery {
namespace {

using namespace std::chrono_literals;

class AckTaskTest : public test::NetworkManagerTest {
protected:
    // Only the local identity is added to the manager. The peer exists as key text alone and no
    // route to it is set up, which is what keeps the task waiting.
    AckTaskTest() {
        local_ = add_identity(test::identity_starting_with('A'));
        peer_ = test::identity_starting_with('B')->text();
        token_.fill(3);
    }

    // Runs pending events first; otherwise an empty log could merely mean that a line had not
    // reached the listener yet.
    std::vector<std::string> logs() {
        run_events();
        return listeners_.front()->logs();
    }

    // A sender without an entry counts as 0, the same as one whose count fell to 0.
    std::size_t in_flight() const {
        std::lock_guard guard(manager_->ack_tracker.in_flight->lock);
        const auto found = manager_->ack_tracker.in_flight->by_sender.find(peer_);
        return found == manager_->ack_tracker.in_flight->by_sender.end() ? 0 : found->second;
    }

    std::string local_;
    std::string peer_;
    relay::api::AckToken token_{};
};

TEST_F(AckTaskTest, WithoutARouteTheTaskFailsExactlyAtTheRouteWaitLimit) {
    const auto limit = network::route_wait_limit(*manager_);
    // The abort test advances the clock by 10s and relies on this bound to be past the limit.
    ASSERT_LE(limit, platform::runtime::Duration(10s));
    ASSERT_TRUE(send_delivery_ack(manager_, local_, peer_, "message-1", token_));
    // Read before any event has run, so the place is taken inside the call itself and not later by
    // the task.
    EXPECT_EQ(in_flight(), 1u);
    EXPECT_TRUE(logs().empty());
    // One nanosecond short of the limit nothing may be posted; the single nanosecond added below
    // reaches it exactly.
    clock_->advance(limit - 1ns);
    EXPECT_TRUE(logs().empty()) << "still waiting for a route";
    EXPECT_EQ(manager_->ack_tracker.send_permits.available_permits(), network::kAckSendPermits);
    // A waiting task holds a route wait permit but no send permit, so waiting for a route does not
    // use up sending capacity.
    EXPECT_EQ(manager_->ack_tracker.route_wait_permits.available_permits(), network::kAckRouteWaitPermits - 1);
    clock_->advance(1ns);
    const auto lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    // Ids are cut to 8 characters, so "message-1" appears as "message-". Only this prefix is
    // compared; the reason after the last colon is left open.
    const std::string expected = "ACK FAILED for message- to " + peer_.substr(0, 8) + ": no verified route to " +
                                 peer_.substr(0, 8) + " for ACK: ";
    EXPECT_EQ(lines.front().substr(0, expected.size()), expected) << lines.front();
    EXPECT_EQ(in_flight(), 0u);
    EXPECT_EQ(manager_->ack_tracker.route_wait_permits.available_permits(), network::kAckRouteWaitPermits);
}

TEST_F(AckTaskTest, TheThirtyThirdAcknowledgementToOnePeerIsDeferred) {
    // Keeps all 32 slots alive until the test ends, so the peer is still at its maximum when the
    // next send asks for one.
    std::vector<network::AckSlot> taken;
    for (int i = 0; i < 32; ++i)
        taken.push_back(std::move(*network::take_ack_slot(*manager_, peer_)));
    EXPECT_FALSE(send_delivery_ack(manager_, local_, peer_, "message-33", token_));
    EXPECT_EQ(manager_->ack_tracker.tasks.size(), 0u);
    EXPECT_EQ(logs(), std::vector<std::string>{"ACK deferred for message- to " + peer_.substr(0, 8) +
                                               ": sender already has its maximum of in-flight acknowledgements; "
                                               "sender will retry"});
}

TEST_F(AckTaskTest, AnAcknowledgementToAnUnreadablePeerIsDeferredWithTheSealingText) {
    EXPECT_FALSE(send_delivery_ack(manager_, local_, "not-an-identity", "m", token_));
    EXPECT_EQ(logs(), std::vector<std::string>{"ACK deferred for m to not-an-i: acknowledgement encryption failed: "
                                               "Failed to parse target public key for encryption; sender will retry"});
    // Looks at the whole map, since in_flight() would only look up peer_ and miss a place left
    // behind for this other text.
    std::lock_guard guard(manager_->ack_tracker.in_flight->lock);
    EXPECT_TRUE(manager_->ack_tracker.in_flight->by_sender.empty());
}

TEST_F(AckTaskTest, AnAbortedTaskGivesItsPlaceBackAndPostsNothing) {
    ASSERT_TRUE(send_delivery_ack(manager_, local_, peer_, "message-1", token_));
    // Lets the task get under way, so that the abort meets it waiting for a route.
    run_events();
    EXPECT_EQ(in_flight(), 1u);
    network::abort_network_tasks(*manager_);
    run_events();
    EXPECT_EQ(in_flight(), 0u);
    EXPECT_EQ(manager_->ack_tracker.route_wait_permits.available_permits(), network::kAckRouteWaitPermits);
    // Long enough to pass the route wait limit: a task that had survived the abort would post its
    // failure here.
    clock_->advance(10s);
    EXPECT_TRUE(logs().empty());
}

}  // namespace
}  // namespace korvane::corvat::delivery
