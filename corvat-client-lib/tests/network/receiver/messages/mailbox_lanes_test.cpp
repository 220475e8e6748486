// Mailbox identity lanes: one lane per target identity and registration,
// at most 16 of them and 16 workers, retired lanes removed first, and the
// worker's drop of a delivery that waited past its receipt deadline.
#include "support/inbound_message_fixture.hpp"

#include <limits>

namespace korvane::corvat::test {
namespace {

using namespace std::chrono_literals;
using network::receiver::acquire_mailbox_lane;
using network::receiver::MailboxItem;

class MailboxLanesTest : public InboundMessageTest {
protected:
    std::expected<network::receiver::MailboxQueue, std::string> acquire(const std::string& key) {
        return acquire(key, network::identity_peer_sessions(*manager_, key));
    }
    std::expected<network::receiver::MailboxQueue, std::string> acquire(
        const std::string& key, const std::shared_ptr<relay::circuit::PeerSessionManager>& token) {
        std::lock_guard guard(lanes_->lock);
        auto queue = acquire_mailbox_lane(*lanes_, manager_, key, token);
        return queue;
    }
    // Identities 2, 3, ... registered beside the first.
    std::vector<std::string> more_identities(std::size_t count) {
        std::vector<std::string> keys;
        for (std::uint32_t n = 0; n < count; ++n)
            keys.push_back(register_identity(numbered_identity(n + 2), std::make_shared<RecordingListener>()));
        return keys;
    }
};

TEST_F(MailboxLanesTest, DeliveriesForOneIdentityShareItsLaneUntilItsRegistrationChanges) {
    const auto first = acquire(local_);
    const auto second = acquire(local_);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->same_channel(*second));
    EXPECT_EQ(lanes_->lanes.size(), 1u);

    const auto old_token = network::identity_peer_sessions(*manager_, local_);
    network::unregister_local_identity(*manager_, local_);
    ASSERT_EQ(register_identity(local_key_, app_), local_);
    rt_.run_until_idle();
    const auto renewed = acquire(local_);
    ASSERT_TRUE(renewed);
    EXPECT_FALSE(renewed->same_channel(*first)) << "the new registration gets a lane of its own";
    EXPECT_EQ(acquire(local_, old_token),
              std::unexpected(std::string("delivery target identity changed before mailbox dispatch")));
    EXPECT_TRUE(lanes_->lanes.empty()) << "the stale lane went first";
    EXPECT_EQ(acquire(numbered_identity(40)->text(), nullptr),
              std::unexpected(std::string("delivery targets unknown identity")));
}

TEST_F(MailboxLanesTest, SixteenLanesAtMostAndARetiredOneDoesNotCount) {
    auto keys = more_identities(16);
    for (std::size_t n = 0; n < 15; ++n)
        ASSERT_TRUE(acquire(keys[n])) << n;
    ASSERT_TRUE(acquire(local_));
    rt_.run_until_idle();
    EXPECT_EQ(lanes_->worker_permits.available_permits(), 0u);
    EXPECT_EQ(acquire(keys[15]), std::unexpected(std::string("mailbox identity lane capacity exhausted")));

    // One identity goes: its worker stops and retires its lane.
    network::unregister_local_identity(*manager_, keys[3]);
    rt_.run_until_idle();
    EXPECT_EQ(lanes_->worker_permits.available_permits(), 1u);
    EXPECT_TRUE(acquire(keys[15])) << "the retired lane was removed before the capacity check";
    EXPECT_EQ(lanes_->lanes.size(), 16u);
}

TEST_F(MailboxLanesTest, WorkerPermitsAndGenerationsRunOut) {
    auto held = lanes_->worker_permits.try_acquire(network::receiver::kMailboxWorkerLimit);
    ASSERT_TRUE(held);
    EXPECT_EQ(acquire(local_), std::unexpected(std::string("mailbox worker capacity exhausted")));
    held = std::unexpected(rt::TryAcquireError::no_permits);
    lanes_->generation = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(acquire(local_), std::unexpected(std::string("mailbox lane generation exhausted")));
    lanes_->generation = 0;
    EXPECT_TRUE(acquire(local_));
}

TEST_F(MailboxLanesTest, ADeliveryQueuedForThirtySecondsIsDroppedUnanswered) {
    auto queue = acquire(local_);
    ASSERT_TRUE(queue);
    MailboxItem item{.message = routed(relay_, {1, 2, 3}, network::receiver::kMailboxDeliveryCommand, local_),
                     .relay_connection = connection_,
                     .send_half = nullptr,
                     .receipt_deadline = clock_->now() + network::receiver::kMailboxReceiptWindow,
                     .wall_deadline = std::chrono::system_clock::now() + network::receiver::kMailboxReceiptWindow};
    ASSERT_TRUE(queue->try_send(std::move(item)));
    clock_->advance(30s);
    EXPECT_TRUE(posted("MAILBOX DROP: receipt deadline expired in delivery queue"));
    for (const auto& line : logs())
        EXPECT_FALSE(line.starts_with("MAILBOX: ")) << line;
}

}  // namespace
}  // namespace korvane::corvat::test
