// Messages end to end through a level-2 test relay on UDP loopback, on a
// manual clock: A's reliably sent messages reach B's application once, B
// acknowledges each and A settles it; and a message A sends while B is away
// is kept by the relay, handed to B as a mailbox delivery once B is back,
// and deleted after the relay verified B's signed receipt.
// First: it sets the diagnostics the runtime's headers need.
#include "support/peer_session_rig.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "corvat/delivery/retry/delivery_retry.hpp"
#include "corvat/network/delivery_outcomes.hpp"
#include "corvat/network/pending_deliveries.hpp"
#include "relay/api/chat_message.hpp"

namespace korvane::corvat::test {
namespace {

using namespace std::chrono_literals;

class MessagesOverRelay : public PeerSessionRig {
protected:
    MessagesOverRelay() : PeerSessionRig(0) {
        relay_mailbox_ = true;
        add_relay(0);
    }

    bool queue(const std::string& key, std::size_t size, std::uint8_t token) {
        relay::api::AckToken receipt{};
        receipt.fill(token);
        receipt[0] = static_cast<std::uint8_t>(key.size());
        receipt[1] = static_cast<std::uint8_t>(std::hash<std::string>{}(key));
        receipt[2] = static_cast<std::uint8_t>(std::hash<std::string>{}(key) >> 8);
        return network::queue_pending_delivery(
            *a_.manager, network::DeliveryRequest{a_.key, b_.key, key, payload_of(size), true, receipt});
    }

    void pass() {
        run([](std::shared_ptr<network::NetworkManager> manager) -> rt::Task<bool> {
            co_await delivery::retry_pending_deliveries(std::move(manager));
            co_return true;
        }(a_.manager));
    }

    std::set<std::string> delivered_ids(const End& end) {
        std::set<std::string> ids;
        for (const auto& message : end.listener->messages())
            if (auto chat = relay::api::decode_chat_message(message.content)) ids.insert(chat->id);
        return ids;
    }
    std::size_t acknowledged(const End& end) {
        std::size_t count = 0;
        for (const auto& [key, status] : end.listener->statuses())
            if (status == events::DeliveryStatus::Acknowledged) ++count;
        return count;
    }
};

TEST_F(MessagesOverRelay, EachAcknowledgedMessageReachesTheApplicationOnceAndIsSettled) {
    ASSERT_TRUE(start_both());
    b_.listener->persist = true;
    constexpr std::size_t kMessages = 300;
    for (std::size_t n = 0; n < kMessages; ++n)
        ASSERT_TRUE(queue("msg-" + std::to_string(n), 256, 1));
    pass();
    // Attempts beyond what the acknowledgement ledger tracks wait out their
    // back-off; what B could not acknowledge at once A sends again once the
    // attempt expired, and B hands no copy over twice.
    for (int round = 0; round < 40 && acknowledged(a_) < kMessages; ++round) {
        // Until acknowledgements stop coming in.
        for (std::size_t before = acknowledged(a_);; before = acknowledged(a_)) {
            std::this_thread::sleep_for(200ms);
            if (acknowledged(a_) == before) break;
        }
        if (acknowledged(a_) == kMessages) break;
        clock_->advance(round % 10 == 9 ? 30s : 1s);
        network::expire_ack_attempts(*a_.manager);
        pass();
    }
    ASSERT_TRUE(relay::test::eventually([&] { return acknowledged(a_) == kMessages; }, 60s))
        << "acknowledged " << acknowledged(a_);
    EXPECT_EQ(b_.listener->messages().size(), kMessages) << "each once";
    EXPECT_EQ(delivered_ids(b_).size(), kMessages);
    EXPECT_TRUE(network::pending_delivery_snapshot(*a_.manager).empty());
    EXPECT_TRUE(node(0).refusals().empty());
}

TEST_F(MessagesOverRelay, AMessageKeptWhileTheRecipientWasAwayReachesItAndIsDeletedOnItsReceipt) {
    ASSERT_TRUE(start_both());
    // B goes away; the relay forgets its attachment.
    b_.manager->shutdown.send_replace(true);
    network::close_relay_connections(*b_.manager);
    ASSERT_TRUE(relay::test::eventually(
        [&] {
            const auto attached = node(0).attached_clients();
            return std::find(attached.begin(), attached.end(), b_.key) == attached.end();
        },
        10s));
    b_.manager.reset();

    ASSERT_TRUE(queue("msg-kept", 300, 7));
    pass();
    ASSERT_TRUE(relay::test::eventually([&] { return node(0).kept_messages(b_.key) == 1; }, 10s))
        << ::testing::PrintToString(a_.logs());

    // B comes back with the same identity and takes the kept message.
    b_.listener = std::make_shared<RecordingListener>();
    b_.listener->persist = true;
    ASSERT_TRUE(start(b_, 62));
    ASSERT_TRUE(relay::test::eventually([&] { return node(0).accepted_receipts() == 1; }, 30s))
        << ::testing::PrintToString(b_.logs()) << ::testing::PrintToString(node(0).refusals().size());
    EXPECT_EQ(node(0).kept_messages(b_.key), 0u) << "the relay deleted the message";
    EXPECT_EQ(delivered_ids(b_), std::set<std::string>{"msg-kept"});
    EXPECT_TRUE(
        relay::test::eventually([&] { return b_.count_logs("MAILBOX: signed delivery receipt sent") == 1; }, 5s));
    EXPECT_TRUE(node(0).refusals().empty());
}

}  // namespace
}  // namespace korvane::corvat::test
