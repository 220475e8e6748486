// Messages end to end through a level-2 test relay on UDP loopback, on a
// manual clock: A's reliably sent messages reach B's application once, B
// acknowledges each and A settles it; and a message A sends while B is away
// is kept by the relay, handed to B as a mailbox delivery once B is back,
// and deleted after the relay verified B's signed receipt. Mailbox lanes
// end to end: a delivery queued past its receipt deadline is dropped, one
// in hand when B registers again ends unanswered yet is remembered once
// the application took it, and
// one connection's seventeenth identity gets no lane.
// First: it sets the diagnostics the runtime's headers need.
#include "support/peer_session_rig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvat/delivery/retry/delivery_retry.hpp"
#include "corvat/network/announce/identity_announcement.hpp"
#include "corvat/network/delivery_outcomes.hpp"
#include "corvat/network/pending_deliveries.hpp"
#include "corvat/network/receiver/control/relay_notices.hpp"
#include "corvat/network/receiver/messages/mailbox_lanes.hpp"
#include "relay/api/chat_message.hpp"
#include "testbed/relay_node/relay_node.hpp"

namespace korvane::corvat::test {
namespace {

using namespace std::chrono_literals;

class MessagesOverRelay : public PeerSessionRig {
protected:
    MessagesOverRelay() : PeerSessionRig(0) {
        relay_mailbox_ = true;
        add_relay(0);
        // A thousand messages and their acknowledgements take more than the
        // relay's first credit.
        drive_pacing_waits();
    }

    // To B, or to `to`.
    bool queue(const std::string& key, std::size_t size, std::uint8_t token, std::string to = {}) {
        // Each message's token its own, as a sender's random ones are: two
        // messages sharing one would settle each other.
        relay::api::AckToken receipt{};
        receipt.fill(token);
        const std::uint64_t serial = ++tokens_;
        for (std::size_t n = 0; n < sizeof serial; ++n)
            receipt[n] = static_cast<std::uint8_t>(serial >> (8 * n));
        return network::queue_pending_delivery(
            *a_.manager, network::DeliveryRequest{a_.key, to.empty() ? b_.key : std::move(to), key, payload_of(size),
                                                  true, receipt});
    }
    // Messages "msg-<first>" to "msg-<first + count - 1>", acknowledged.
    bool queue_range(std::size_t first, std::size_t count) {
        for (std::size_t n = first; n < first + count; ++n)
            if (!queue("msg-" + std::to_string(n), 256, 1)) return false;
        return true;
    }

    void pass() {
        run([](std::shared_ptr<network::NetworkManager> manager) -> rt::Task<bool> {
            co_await delivery::retry_pending_deliveries(std::move(manager));
            co_return true;
        }(a_.manager));
    }

    // A's retry passes, as its scheduler would run them, until `expected`
    // messages are acknowledged: between passes the clock moves on to A's
    // next deadline (an attempt's expiry or a retry's back-off) once
    // acknowledgements stop coming in.
    bool settle(std::size_t expected) {
        pass();
        for (int round = 0; round < 60 && acknowledged(a_) < expected; ++round) {
            for (std::size_t before = acknowledged(a_);; before = acknowledged(a_)) {
                std::this_thread::sleep_for(200ms);
                if (acknowledged(a_) == before) break;
            }
            if (acknowledged(a_) >= expected) break;
            const auto now = clock_->now();
            const auto due = network::next_pending_delivery_deadline(*a_.manager);
            clock_->advance(due && *due > now ? *due - now : rt::Duration(1s));
            network::expire_ack_attempts(*a_.manager);
            pass();
        }
        return relay::test::eventually([&] { return acknowledged(a_) >= expected; }, 60s);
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
    // What A still waits for, for a failure's message.
    std::string unsettled() {
        std::string text;
        for (const auto& [key, record] : network::pending_delivery_snapshot(*a_.manager))
            text += key + " attempt " + std::to_string(record.attempt) + (record.attempting ? " attempting" : "") +
                    (record.retry_at ? "" : " no retry") + "; ";
        for (const auto& [key, status] : a_.listener->statuses())
            if (status != events::DeliveryStatus::Acknowledged) text += key + " ended otherwise; ";
        return text;
    }
    std::size_t logs_starting(const End& end, std::string_view prefix) {
        const auto lines = end.logs();
        return static_cast<std::size_t>(
            std::ranges::count_if(lines, [&](const std::string& line) { return line.starts_with(prefix); }));
    }
    // Each message's one status is Acknowledged, and B's application took
    // each once.
    void expect_each_once(std::size_t messages) {
        EXPECT_EQ(a_.listener->statuses().size(), messages) << "one status each";
        EXPECT_EQ(acknowledged(a_), messages);
        EXPECT_EQ(b_.listener->messages().size(), messages) << "each once";
        EXPECT_EQ(delivered_ids(b_).size(), messages);
        EXPECT_TRUE(network::pending_delivery_snapshot(*a_.manager).empty());
    }
    // The relay's fate for each routed block it hands to `end` (B unless
    // named).
    void to_b(std::function<testbed::relay_node::PacketFate(std::size_t)> fate) { to(b_, std::move(fate)); }
    void to(const End& end, std::function<testbed::relay_node::PacketFate(std::size_t)> fate) {
        testbed::relay_node::RelayFaults faults;
        auto count = std::make_shared<std::size_t>(0);
        faults.packet_fate = [fate = std::move(fate), count,
                              key = end.key](const testbed::relay_node::ForwardedPacket& p) {
            if (p.kind != testbed::relay_node::ForwardedPacket::Kind::RoutedBlock || p.next_hop != key)
                return testbed::relay_node::PacketFate::Forward;
            return fate((*count)++);
        };
        node(0).set_faults(std::move(faults));
    }
    bool only_faults_refused() {
        return std::ranges::all_of(node(0).refusals(), [](const testbed::relay_node::Refusal& refusal) {
            return refusal.kind == testbed::relay_node::RefusalKind::Fault;
        });
    }

    // B goes away (the relay forgets its attachment), A sends `ids`, and the
    // relay keeps each for B; B's next listener is fresh.
    bool keep_while_b_is_away(const std::vector<std::string>& ids) {
        b_.manager->shutdown.send_replace(true);
        network::close_relay_connections(*b_.manager);
        const bool gone = relay::test::eventually(
            [&] {
                const auto attached = node(0).attached_clients();
                return std::find(attached.begin(), attached.end(), b_.key) == attached.end();
            },
            10s);
        if (!gone) return false;
        b_.manager.reset();
        for (std::size_t n = 0; n < ids.size(); ++n)
            if (!queue(ids[n], 300, static_cast<std::uint8_t>(7 + n))) return false;
        pass();
        const bool kept = relay::test::eventually([&] { return node(0).kept_messages(b_.key) == ids.size(); }, 10s);
        EXPECT_TRUE(kept) << ::testing::PrintToString(a_.logs());
        b_.listener = std::make_shared<RecordingListener>();
        return kept;
    }

    std::uint64_t tokens_ = 0;
};

// Holds the application's first `on_message` until released.
class ApplicationGate {
public:
    void hold() {
        std::unique_lock guard(lock_);
        if (entered_) return;
        entered_ = true;
        changed_.notify_all();
        changed_.wait(guard, [&] { return released_; });
    }
    bool entered() const {
        std::lock_guard guard(lock_);
        return entered_;
    }
    void release() {
        std::lock_guard guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

TEST_F(MessagesOverRelay, EachAcknowledgedMessageReachesTheApplicationOnceAndIsSettled) {
    ASSERT_TRUE(start_both());
    b_.listener->persist = true;
    // More than the acknowledgement ledger tracks: attempts beyond it wait
    // out their back-off, and what B could not acknowledge at once A sends
    // again once the attempt expired; B hands no copy over twice.
    constexpr std::size_t kMessages = 1000;
    ASSERT_TRUE(queue_range(0, kMessages));
    ASSERT_TRUE(settle(kMessages)) << "acknowledged " << acknowledged(a_);
    expect_each_once(kMessages);
    EXPECT_TRUE(node(0).refusals().empty());
}

TEST_F(MessagesOverRelay, WhenTheRelayDropsEachFirstCopyARetryDeliversItOnce) {
    ASSERT_TRUE(start_both());
    b_.listener->persist = true;
    // In batches the ledger tracks whole, so that the first blocks to B
    // after each batch is queued are its first copies.
    constexpr std::size_t kBatch = 200;
    constexpr std::size_t kBatches = 5;
    for (std::size_t batch = 0; batch < kBatches; ++batch) {
        to_b([](std::size_t n) {
            return n < kBatch ? testbed::relay_node::PacketFate::Drop : testbed::relay_node::PacketFate::Forward;
        });
        ASSERT_TRUE(queue_range(batch * kBatch, kBatch));
        ASSERT_TRUE(settle((batch + 1) * kBatch))
            << "batch " << batch << ": acknowledged " << acknowledged(a_) << "; " << unsettled();
    }
    expect_each_once(kBatch * kBatches);
    EXPECT_GE(logs_starting(a_, "[" + a_.manager->log_label + "] ACK attempt expired after 30s for "),
              kBatch * kBatches);
    EXPECT_EQ(node(0).refusals().size(), kBatch * kBatches);
    EXPECT_TRUE(only_faults_refused());
}

TEST_F(MessagesOverRelay, AMessageWhoseAcknowledgementWasLostIsAcknowledgedAgainWhenItsRetryComes) {
    ASSERT_TRUE(start_both());
    b_.listener->persist = true;
    // B takes the message, and the relay drops B's acknowledgement on its
    // way to A. A's retry after the attempt expired is the same message,
    // written at the same time, so B knows it and acknowledges it again.
    to(a_, [](std::size_t n) {
        return n == 0 ? testbed::relay_node::PacketFate::Drop : testbed::relay_node::PacketFate::Forward;
    });
    ASSERT_TRUE(queue("msg-unanswered", 256, 5));
    pass();
    ASSERT_TRUE(relay::test::eventually([&] { return node(0).refusals().size() == 1; }, 30s))
        << ::testing::PrintToString(b_.logs());
    // Wall-clock time passes before the retry, as it would have.
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(settle(1)) << unsettled() << ::testing::PrintToString(b_.logs());
    EXPECT_EQ(b_.listener->messages().size(), 1u) << "handed over once";
    EXPECT_EQ(a_.listener->statuses().size(), 1u);
    EXPECT_TRUE(network::pending_delivery_snapshot(*a_.manager).empty());
    EXPECT_EQ(logs_starting(b_, "RX DEDUP: already seen msg msg-unan"), 1u);
    EXPECT_EQ(logs_starting(b_, "CHAT DROP: "), 0u);
    EXPECT_TRUE(only_faults_refused());
}

TEST_F(MessagesOverRelay, ADuplicatedMessageIsHandedOverOnceAndItsRepeatedAcknowledgementIgnored) {
    ASSERT_TRUE(start_both());
    b_.listener->persist = true;
    // Each copy goes after the next packet the relay forwards (the next
    // block to B, or B's acknowledgement to A), so the first copy has had
    // that packet's time to be handed over.
    to_b([](std::size_t) { return testbed::relay_node::PacketFate::DuplicateAfterNext; });
    constexpr std::size_t kMessages = 1000;
    ASSERT_TRUE(queue_range(0, kMessages));
    ASSERT_TRUE(settle(kMessages)) << "acknowledged " << acknowledged(a_);
    expect_each_once(kMessages);
    // Each second copy B has taken is acknowledged again; one still being
    // handed over is left unacknowledged. A copy whose signed deadline the
    // clock passed (A's attempts expire when acknowledgements are slow to
    // come) may end before it reaches the ledger. Counted once every copy
    // has come.
    const auto seen = [&] { return logs_starting(b_, "RX DEDUP: already seen msg "); };
    const auto delivering = [&] { return logs_starting(b_, "RX DEDUP: msg "); };
    const auto expired = [&] { return logs_starting(b_, "RX DROP: signed application deadline expired"); };
    EXPECT_TRUE(relay::test::eventually([&] { return seen() + delivering() + expired() >= kMessages; }, 30s));
    // On a loaded machine the clock can pass every repeat's deadline, so
    // the repeats may all have expired rather than been seen.
    const std::size_t acknowledged_again = seen();
    EXPECT_GT(acknowledged_again + expired(), 0u) << delivering() << " copies came while the first was handed over";
    // B acknowledges each copy it has taken, first or seen again, unless
    // its acknowledgements to A are at their limit just then ("ACK
    // deferred"), and A ignores every acknowledgement beyond a message's
    // first.
    const auto sent = [&] { return logs_starting(b_, "ACK sent for msg "); };
    const auto unsent = [&] { return logs_starting(b_, "ACK deferred for ") + logs_starting(b_, "ACK FAILED for "); };
    const auto ignored = [&] { return logs_starting(a_, "Ignoring late ACK"); };
    EXPECT_TRUE(relay::test::eventually(
        [&] { return sent() + unsent() == kMessages + seen() && ignored() + kMessages == sent(); }, 30s))
        << sent() << " sent, " << unsent() << " not sent, " << ignored() << " ignored, for " << seen() << " seen again";
    EXPECT_EQ(logs_starting(a_, "ACK received for msg "), kMessages);
    EXPECT_TRUE(node(0).refusals().empty());
}

TEST_F(MessagesOverRelay, AMessageTheApplicationDidNotKeepIsNotAcknowledgedAndItsRetryDelivers) {
    ASSERT_TRUE(start_both());
    b_.listener->persist = false;
    ASSERT_TRUE(queue("msg-held", 256, 3));
    pass();
    ASSERT_TRUE(relay::test::eventually(
        [&] { return logs_starting(b_, "RX HOLD: application did not persist msg msg-held from ") == 1; }, 30s))
        << ::testing::PrintToString(b_.logs());
    EXPECT_EQ(logs_starting(b_, "RX: ACK requested for msg msg-held"), 0u);
    EXPECT_EQ(acknowledged(a_), 0u);

    b_.listener->persist = true;
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(b_.listener->messages().size(), 2u) << "offered twice, kept once";
    EXPECT_EQ(delivered_ids(b_), std::set<std::string>{"msg-held"});
    EXPECT_EQ(a_.listener->statuses().size(), 1u);
    EXPECT_EQ(logs_starting(b_, "RX DEDUP: "), 0u) << "the held copy was not counted as seen";
}

TEST_F(MessagesOverRelay, AMessageKeptWhileTheRecipientWasAwayReachesItAndIsDeletedOnItsReceipt) {
    ASSERT_TRUE(start_both());
    ASSERT_TRUE(keep_while_b_is_away({"msg-kept"}));

    // B comes back with the same identity and takes the kept message.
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

TEST_F(MessagesOverRelay, AKeptMessageQueuedBehindABusyDeliveryPastItsReceiptDeadlineIsDroppedUnanswered) {
    ASSERT_TRUE(start_both());
    ASSERT_TRUE(keep_while_b_is_away({"msg-busy", "msg-queued"}));

    // B's application holds the first kept message it is handed, so that
    // the other waits in B's lane queue.
    auto gate = std::make_shared<ApplicationGate>();
    b_.listener->persist = true;
    b_.listener->on_message_hook = [gate] { gate->hold(); };
    ASSERT_TRUE(start(b_, 62));
    ASSERT_TRUE(relay::test::eventually([&] { return gate->entered(); }, 30s));
    // The relay hands both over at once; give the second time to reach the
    // lane's queue behind the first (nothing reports it while the
    // application is held).
    std::this_thread::sleep_for(1s);
    clock_->advance(network::receiver::kMailboxReceiptWindow + 1s);
    gate->release();

    ASSERT_TRUE(relay::test::eventually(
        [&] { return b_.count_logs("MAILBOX DROP: receipt deadline expired in delivery queue") == 1; }, 30s))
        << ::testing::PrintToString(b_.logs());
    EXPECT_EQ(b_.listener->messages().size(), 1u) << "the queued one never reached the application";
    // The held one was persisted; its receipt write is bounded by a
    // deadline already past, and goes out only when it completes at once.
    ASSERT_TRUE(
        relay::test::eventually([&] { return logs_starting(b_, "MAILBOX: signed delivery receipt") == 1; }, 10s));
    const bool receipted = b_.count_logs("MAILBOX: signed delivery receipt sent") == 1;
    if (receipted) {
        ASSERT_TRUE(relay::test::eventually([&] { return node(0).accepted_receipts() == 1; }, 10s));
    }
    EXPECT_EQ(node(0).kept_messages(b_.key), receipted ? 1u : 2u) << "the relay keeps the queued one";
}

TEST_F(MessagesOverRelay, BRegisteringAgainEndsTheDeliveryInHandAndTheNextHandOverIsReceiptedAsARepeat) {
    ASSERT_TRUE(start_both());
    ASSERT_TRUE(keep_while_b_is_away({"msg-kept"}));
    auto gate = std::make_shared<ApplicationGate>();
    b_.listener->persist = true;
    b_.listener->on_message_hook = [gate] { gate->hold(); };
    ASSERT_TRUE(start(b_, 62));
    ASSERT_TRUE(relay::test::eventually([&] { return gate->entered(); }, 30s));

    // The delivery's worker belongs to the registration it was made for: it
    // ends with it, the delivery in hand unanswered. The application has
    // the message, though: its mark stays with the hand-over and is
    // recorded once the application answers.
    ASSERT_EQ(b_.manager->inbound_dedup->counts().pending, 1u);
    ASSERT_EQ(network::register_local_identity(*b_.manager, b_.identity, b_.listener), b_.key);
    const auto announced = run(network::announce::announce_identity_on_relays(b_.manager, b_.key));
    ASSERT_TRUE(announced && *announced == 1);
    gate->release();
    ASSERT_TRUE(relay::test::eventually(
        [&] {
            const auto counts = b_.manager->inbound_dedup->counts();
            return counts.pending == 0 && counts.committed == 1;
        },
        10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(node(0).accepted_receipts(), 0u);
    EXPECT_EQ(logs_starting(b_, "MAILBOX: signed delivery receipt"), 0u) << ::testing::PrintToString(b_.logs());

    // The new registration is authenticated and the relay hands the message
    // over again: a repeat, receipted and not handed to the application.
    ASSERT_EQ(node(0).hand_over_kept(b_.key), 1u);
    ASSERT_TRUE(relay::test::eventually([&] { return node(0).accepted_receipts() == 1; }, 30s))
        << ::testing::PrintToString(b_.logs());
    EXPECT_EQ(node(0).kept_messages(b_.key), 0u);
    // The event follows the write.
    EXPECT_TRUE(
        relay::test::eventually([&] { return b_.count_logs("MAILBOX: signed delivery receipt sent") == 1; }, 10s));
    EXPECT_EQ(logs_starting(b_, "RX DEDUP: already seen msg "), 1u) << ::testing::PrintToString(b_.logs());
    EXPECT_EQ(b_.listener->messages().size(), 1u);
    EXPECT_TRUE(node(0).refusals().empty());
}

TEST_F(MessagesOverRelay, SixteenIdentitiesOnOneConnectionEachGetAMailboxLaneAndASeventeenthIsRefused) {
    ASSERT_TRUE(start_both());
    // Seventeen identities of B's that the relay has not seen: A hears they
    // are reached through it, as gossip would tell it, and the relay keeps
    // A's message for each.
    const auto to_relay = a_.manager->relay_connections->get(address(0)).value_or(nullptr);
    ASSERT_TRUE(to_relay);
    std::vector<std::shared_ptr<const relay::crypto::IdentityKey>> others;
    for (std::uint32_t n = 0; n < network::receiver::kMailboxLaneLimit + 1; ++n) {
        others.push_back(numbered_identity(70 + n));
        network::receiver::learn_gossip_route(*a_.manager, *to_relay, others.back()->text());
        ASSERT_TRUE(queue("msg-for-" + std::to_string(n), 300, 9, others.back()->text()));
    }
    pass();
    ASSERT_TRUE(relay::test::eventually(
        [&] {
            return std::ranges::all_of(others,
                                       [&](const auto& other) { return node(0).kept_messages(other->text()) == 1; });
        },
        30s))
        << ::testing::PrintToString(a_.logs());

    // B takes them on one connection, one identity after another, each
    // handed its kept message once authenticated; each lane's worker stays,
    // waiting for its identity's next delivery.
    b_.listener->persist = true;
    for (std::size_t n = 0; n < others.size(); ++n) {
        const auto key = network::register_local_identity(*b_.manager, others[n], b_.listener);
        const auto announced = run(network::announce::announce_identity_on_relays(b_.manager, key));
        ASSERT_TRUE(announced && *announced == 1) << n;
        ASSERT_EQ(node(0).hand_over_kept(key), 1u) << n;
        if (n + 1 < others.size()) {
            ASSERT_TRUE(relay::test::eventually([&] { return node(0).accepted_receipts() == n + 1; }, 30s))
                << n << ::testing::PrintToString(b_.logs());
        }
    }
    ASSERT_TRUE(relay::test::eventually(
        [&] { return b_.count_logs("MAILBOX DROP: mailbox identity lane capacity exhausted") == 1; }, 30s))
        << ::testing::PrintToString(b_.logs());
    EXPECT_EQ(node(0).accepted_receipts(), network::receiver::kMailboxLaneLimit);
    EXPECT_EQ(node(0).kept_messages(others.back()->text()), 1u) << "the relay keeps the refused one";
    EXPECT_EQ(b_.listener->messages().size(), network::receiver::kMailboxLaneLimit);
}

}  // namespace
}  // namespace korvane::corvat::test
