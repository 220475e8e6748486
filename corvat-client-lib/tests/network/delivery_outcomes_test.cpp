// The pending-delivery table and how deliveries are settled: the retry
// back-off, the binding of an attempt, acknowledgements that find an
// unexpected identity, no attempt or no pending delivery, expired
// acknowledgement attempts, queued messages whose route came back, the
// acknowledgement places of a sender, and the next instant delivery work is
// due. On a manual clock, through the manager's dispatcher.
#include "support/network_manager_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "corvat/network/delivery_outcomes.hpp"
#include "corvat/network/pending_deliveries.hpp"

namespace korvane::corvat::network {
namespace {

using namespace std::chrono_literals;
using events::DeliveryStatus;
using test::identity_starting_with;

// Records every delivery status with its message key.
class StatusListener final : public events::NetworkEventListener {
public:
    bool on_message(events::InboundMessage) override { return false; }
    void on_data(events::ReceivedData) override {}
    void on_event(const events::NetworkEvent&) override {}
    void on_log(const std::string& text) override {
        std::lock_guard guard(lock_);
        logs_.push_back(text);
    }
    void on_delivery_status(std::span<const std::uint8_t> key, DeliveryStatus status) override {
        std::lock_guard guard(lock_);
        statuses_.emplace_back(std::string(key.begin(), key.end()), status);
    }
    void on_routes_ready() override {}

    std::vector<std::pair<std::string, DeliveryStatus>> statuses() const {
        std::lock_guard guard(lock_);
        return statuses_;
    }
    std::vector<std::string> logs() const {
        std::lock_guard guard(lock_);
        return logs_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, DeliveryStatus>> statuses_;
    std::vector<std::string> logs_;
};

relay::api::AckToken token_of(std::uint8_t n) {
    relay::api::AckToken token{};
    token.fill(n);
    return token;
}

class DeliveryOutcomesTest : public test::NetworkManagerTest {
protected:
    DeliveryOutcomesTest() {
        listener_ = std::make_shared<StatusListener>();
        sender_ = register_local_identity(*manager_, identity_starting_with('A'), listener_);
        target_ = identity_starting_with('B')->text();
    }

    // Queued with a token, then its first attempt begun on `circuit`.
    PendingDelivery queue_and_begin(const std::string& key, const std::string& circuit, bool ack = true,
                                    std::uint8_t token = 1) {
        EXPECT_TRUE(queue_pending_delivery(
            *manager_,
            DeliveryRequest{
                sender_, target_, key, {1, 2, 3}, ack, ack ? std::optional(token_of(token)) : std::nullopt}));
        auto attempt = begin_delivery_attempt(*manager_, key);
        EXPECT_TRUE(attempt);
        EXPECT_TRUE(bind_delivery_attempt(*manager_, key, {circuit, attempt->attempt}));
        attempt->route = circuit;
        return *attempt;
    }

    // The attempt registered in the acknowledgement ledger, as the retry
    // pass registers it.
    void track(const PendingDelivery& attempt, std::uint8_t token = 1) {
        const auto now = clock_->now();
        ASSERT_TRUE(
            manager_->ack_attempts->record_route_attempt(token_of(token), AckAttempt{.circuit_id = attempt.route,
                                                                                     .target_key = attempt.target,
                                                                                     .sent_at = now,
                                                                                     .take_sample = attempt.attempt < 2,
                                                                                     .sender = attempt.sender,
                                                                                     .message_key = attempt.message_key,
                                                                                     .created_at = attempt.created_at,
                                                                                     .attempt = attempt.attempt,
                                                                                     .durable = attempt.attempt < 2}));
        ASSERT_TRUE(bind_delivery_attempt(*manager_, attempt.message_key, attempt.binding(), now));
    }

    std::optional<PendingDelivery> record(const std::string& key) {
        std::lock_guard guard(manager_->pending_deliveries.lock);
        const auto found = manager_->pending_deliveries.by_message.find(key);
        if (found == manager_->pending_deliveries.by_message.end()) return std::nullopt;
        return found->second;
    }

    std::vector<std::string> logs() {
        run_events();
        return listener_->logs();
    }

    std::shared_ptr<StatusListener> listener_;
    std::string sender_;
    std::string target_;
};

TEST(DeliveryRetryBackoff, DoublesFromOneSecondUpToThirty) {
    const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> table = {
        {0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {7, 30s}, {4'000'000'000u, 30s}};
    for (const auto& [attempt, wait] : table)
        EXPECT_EQ(delivery_retry_backoff(attempt), wait) << "attempt " << attempt;
}

TEST_F(DeliveryOutcomesTest, OnlyTheAttemptsOwnBindingCompletesIt) {
    queue_and_begin("m1", "circuit-1");
    // Another circuit, another attempt number: nothing changes.
    EXPECT_FALSE(record_pending_delivery(*manager_, "m1", {"circuit-2", 1}, DeliveryOutcome::SendFailed));
    EXPECT_FALSE(record_pending_delivery(*manager_, "m1", {"circuit-1", 2}, DeliveryOutcome::SendFailed));
    EXPECT_FALSE(record_pending_delivery(*manager_, "other", {"circuit-1", 1}, DeliveryOutcome::SendFailed));
    EXPECT_TRUE(record("m1")->attempting);
    EXPECT_FALSE(begin_delivery_attempt(*manager_, "m1")) << "an attempt in flight is never handed out twice";

    clock_->advance(3s);
    EXPECT_TRUE(record_pending_delivery(*manager_, "m1", {"circuit-1", 1}, DeliveryOutcome::SendFailed));
    const auto after = record("m1");
    EXPECT_FALSE(after->attempting);
    EXPECT_EQ(after->retry_at, clock_->now() + 1s);
    EXPECT_EQ(after->last_outcome, DeliveryOutcome::SendFailed);

    // Due one nanosecond later: not yet.
    clock_->advance(1s - 1ns);
    EXPECT_FALSE(begin_delivery_attempt(*manager_, "m1"));
    clock_->advance(1ns);
    const auto second = begin_delivery_attempt(*manager_, "m1");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->attempt, 2u);
    EXPECT_TRUE(second->route.empty());
    // The first attempt's late completion no longer counts.
    EXPECT_FALSE(record_pending_delivery(*manager_, "m1", {"circuit-1", 1}, DeliveryOutcome::Sent));
}

TEST_F(DeliveryOutcomesTest, OutcomesSetTheRetryInstant) {
    struct Row {
        DeliveryOutcome outcome;
        std::string circuit;
        std::optional<std::chrono::seconds> due_in;  // none: unchanged (none)
        bool waiting_for_route;
    };
    const std::vector<Row> rows = {
        {DeliveryOutcome::Sent, "c", std::nullopt, false}, {DeliveryOutcome::NotAttempted, "", 1s, true},
        {DeliveryOutcome::NotAttempted, "c", 1s, false},   {DeliveryOutcome::SendFailed, "c", 1s, false},
        {DeliveryOutcome::ExpiredDurable, "c", 1s, false}, {DeliveryOutcome::ExpiredReroute, "c", 0s, false},
    };
    int n = 0;
    for (const Row& row : rows) {
        const std::string key = "row" + std::to_string(n++);
        queue_and_begin(key, row.circuit, false);
        ASSERT_TRUE(record_pending_delivery(*manager_, key, {row.circuit, 1}, row.outcome));
        const auto stored = record(key);
        EXPECT_FALSE(stored->attempting) << key;
        if (row.due_in) {
            EXPECT_EQ(stored->retry_at, clock_->now() + *row.due_in) << key;
        } else {
            EXPECT_FALSE(stored->retry_at) << key;
        }
        EXPECT_EQ(stored->waiting_for_route, row.waiting_for_route) << key;
    }
}

TEST_F(DeliveryOutcomesTest, QueueingTwiceKeepsTheFirstAndWakesTheScheduler) {
    EXPECT_TRUE(queue_pending_delivery(*manager_, DeliveryRequest{sender_, target_, "m", {1}, false, std::nullopt}));
    EXPECT_FALSE(queue_pending_delivery(*manager_, DeliveryRequest{sender_, target_, "m", {2}, false, std::nullopt}));
    EXPECT_EQ(record("m")->body, std::vector<std::uint8_t>{1});
    // The wake-up was stored: a wait now completes at once.
    bool woken = false;
    rt_.handle().spawn([](platform::runtime::Notify& notify, bool& woken) -> platform::runtime::Task<void> {
        co_await notify.notified();
        woken = true;
    }(manager_->routes_changed, woken));
    run_events();
    EXPECT_TRUE(woken);
}

TEST_F(DeliveryOutcomesTest, AcknowledgementsThatSettleNothingAreIgnoredWithTheirReason) {
    const std::string stranger = identity_starting_with('C')->text();
    // No attempt registered under the token.
    handle_received_ack(*manager_, target_, token_of(9));
    // An attempt that awaits the target, acknowledged by a stranger: it stays.
    const auto attempt = queue_and_begin("message-1", "circuit-1");
    track(attempt);
    handle_received_ack(*manager_, stranger, token_of(1));
    EXPECT_TRUE(manager_->ack_attempts->contains(token_of(1)));
    // The delivery was given up meanwhile: the attempt finds nothing bound.
    {
        std::lock_guard guard(manager_->pending_deliveries.lock);
        manager_->pending_deliveries.by_message.erase("message-1");
    }
    handle_received_ack(*manager_, target_, token_of(1));
    EXPECT_FALSE(manager_->ack_attempts->contains(token_of(1)));

    const std::vector<std::string> expected = {
        "Ignoring late ACK from " + target_.substr(0, 8) + "; no attempt is pending",
        "Ignoring ACK from unexpected identity " + stranger.substr(0, 8),
        "Ignoring late ACK for terminal msg message- from " + target_.substr(0, 8),
    };
    EXPECT_EQ(logs(), expected);
    EXPECT_TRUE(listener_->statuses().empty());
}

TEST_F(DeliveryOutcomesTest, AnAcknowledgementPastTheAgeLimitIsLate) {
    const auto attempt = queue_and_begin("m", "circuit-1");
    clock_->advance(kDeliveryAgeLimit);
    track(attempt);
    handle_received_ack(*manager_, target_, token_of(1));
    EXPECT_FALSE(record("m"));
    EXPECT_EQ(logs(), std::vector<std::string>{"Ignoring late ACK for terminal msg m from " + target_.substr(0, 8)});
    EXPECT_TRUE(listener_->statuses().empty());
}

TEST_F(DeliveryOutcomesTest, AMatchingAcknowledgementSettlesTheDelivery) {
    const auto attempt = queue_and_begin("message-2", "circuit-1");
    track(attempt);
    handle_received_ack(*manager_, target_, token_of(1));
    EXPECT_FALSE(record("message-2"));
    EXPECT_EQ(logs(), std::vector<std::string>{"ACK received for msg message- from " + target_.substr(0, 8)});
    EXPECT_EQ(listener_->statuses(),
              (std::vector<std::pair<std::string, DeliveryStatus>>{{"message-2", DeliveryStatus::Acknowledged}}));
}

TEST_F(DeliveryOutcomesTest, SentCompletesOnlyWhatAskedForNoAcknowledgement) {
    const auto plain = queue_and_begin("plain", "c", false);
    const auto acked = queue_and_begin("acked", "c", true);
    EXPECT_TRUE(settle_delivery_outcome(*manager_, "plain", plain, DeliveryOutcome::Sent));
    EXPECT_TRUE(settle_delivery_outcome(*manager_, "acked", acked, DeliveryOutcome::Sent));
    EXPECT_FALSE(record("plain"));
    ASSERT_TRUE(record("acked"));
    EXPECT_TRUE(record("acked")->attempting) << "it waits for its acknowledgement";
    run_events();
    EXPECT_EQ(listener_->statuses(),
              (std::vector<std::pair<std::string, DeliveryStatus>>{{"plain", DeliveryStatus::Complete}}));
}

TEST_F(DeliveryOutcomesTest, AGivenUpDeliveryTakesItsAcknowledgementAttemptAlong) {
    const auto attempt = queue_and_begin("m", "circuit-1");
    track(attempt);
    finish_delivery(*manager_, "m", *record("m"));
    EXPECT_FALSE(record("m"));
    EXPECT_FALSE(manager_->ack_attempts->contains(token_of(1)));
    run_events();
    EXPECT_EQ(listener_->statuses(),
              (std::vector<std::pair<std::string, DeliveryStatus>>{{"m", DeliveryStatus::GivenUp}}));
}

TEST_F(DeliveryOutcomesTest, ExpiredAttemptsRequeueFirstAttemptsByBackoffAndLaterOnesAtOnce) {
    const auto first = queue_and_begin("first-attempt", "circuit-1", true, 1);
    track(first, 1);
    // A delivery on its second attempt.
    auto later = queue_and_begin("later-attempt", "circuit-1", true, 2);
    ASSERT_TRUE(record_pending_delivery(*manager_, "later-attempt", later.binding(), DeliveryOutcome::SendFailed));
    clock_->advance(1s);
    later = *begin_delivery_attempt(*manager_, "later-attempt");
    later.route = "circuit-2";
    ASSERT_TRUE(bind_delivery_attempt(*manager_, "later-attempt", later.binding()));
    track(later, 2);  // 1 s after the first attempt's

    clock_->advance(28s);
    EXPECT_EQ(expire_ack_attempts(*manager_), 0u);
    EXPECT_EQ(manager_->ack_attempts->size(), 2u) << "29 s is not yet 30 s";
    clock_->advance(1s);
    EXPECT_EQ(expire_ack_attempts(*manager_), 0u) << "only the first attempt was registered 30 s ago";
    EXPECT_EQ(record("first-attempt")->last_outcome, DeliveryOutcome::ExpiredDurable);
    EXPECT_EQ(record("first-attempt")->retry_at, clock_->now() + 1s);
    clock_->advance(1s);
    EXPECT_EQ(expire_ack_attempts(*manager_), 1u);
    EXPECT_EQ(record("later-attempt")->last_outcome, DeliveryOutcome::ExpiredReroute);
    EXPECT_EQ(record("later-attempt")->retry_at, clock_->now());
    EXPECT_EQ(manager_->ack_attempts->size(), 0u);

    const std::string label = manager_->log_label;
    EXPECT_EQ(logs(), (std::vector<std::string>{
                          "[" + label + "] ACK attempt expired after 30s for first-at; durable retry remains active",
                          "[" + label + "] Rerouting 1 in-flight message(s) whose circuit is no longer usable",
                      }));
}

TEST_F(DeliveryOutcomesTest, QueuedMessagesAskOneRouteQuestionPerPair) {
    const std::string other = identity_starting_with('D')->text();
    for (const auto& [key, target] :
         std::vector<std::pair<std::string, std::string>>{{"m1", target_}, {"m2", target_}, {"m3", other}}) {
        ASSERT_TRUE(queue_pending_delivery(*manager_, DeliveryRequest{sender_, target, key, {}, false, std::nullopt}));
        const auto attempt = begin_delivery_attempt(*manager_, key);
        ASSERT_TRUE(record_pending_delivery(*manager_, key, attempt->binding(), DeliveryOutcome::NotAttempted));
    }
    std::vector<std::pair<std::string, std::string>> questions;
    const auto answered = [&](std::string_view sender, std::string_view target) {
        questions.emplace_back(sender, target);
        return target == target_;
    };
    EXPECT_EQ(retry_routable_messages(*manager_, answered), 2u);
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_EQ(record("m1")->retry_at, clock_->now());
    EXPECT_EQ(record("m2")->retry_at, clock_->now());
    EXPECT_EQ(record("m3")->retry_at, clock_->now() + 1s);
    // Due now: no longer waiting for the question.
    questions.clear();
    EXPECT_EQ(retry_routable_messages(*manager_, answered), 0u);
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_EQ(logs(), std::vector<std::string>{"[" + manager_->log_label +
                                               "] Retrying 2 queued message(s) whose route became available"});
}

TEST_F(DeliveryOutcomesTest, SnapshotAndDeadlineFollowTheTable) {
    EXPECT_FALSE(next_pending_delivery_deadline(*manager_));
    const auto start = clock_->now();
    queue_and_begin("b", "c", false);
    clock_->advance(1s);
    ASSERT_TRUE(queue_pending_delivery(*manager_, DeliveryRequest{sender_, target_, "a", {}, false, std::nullopt}));
    ASSERT_TRUE(queue_pending_delivery(*manager_, DeliveryRequest{sender_, target_, "c", {}, false, std::nullopt}));
    const auto snapshot = pending_delivery_snapshot(*manager_);
    std::vector<std::string> order;
    for (const auto& entry : snapshot)
        order.push_back(entry.first);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
    // In flight, "b" counts with its age limit only.
    EXPECT_EQ(next_pending_delivery_deadline(*manager_), start + kDeliveryAgeLimit);
    ASSERT_TRUE(record_pending_delivery(*manager_, "b", {"c", 1}, DeliveryOutcome::SendFailed));
    EXPECT_EQ(next_pending_delivery_deadline(*manager_), clock_->now() + 1s);

    const auto identities = pending_delivery_identities(*manager_);
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(identities.front().key, sender_);
}

TEST_F(DeliveryOutcomesTest, ASenderHasThirtyTwoAcknowledgementPlaces) {
    std::vector<AckSlot> slots;
    for (int i = 0; i < 32; ++i) {
        auto slot = take_ack_slot(*manager_, target_);
        ASSERT_TRUE(slot) << i;
        slots.push_back(std::move(*slot));
    }
    EXPECT_FALSE(take_ack_slot(*manager_, target_));
    EXPECT_TRUE(take_ack_slot(*manager_, sender_)) << "another sender's places are its own";
    release_ack_slot(slots.front());
    release_ack_slot(slots.front());  // given back once only
    EXPECT_TRUE(take_ack_slot(*manager_, target_));
    slots.clear();
    std::lock_guard guard(manager_->ack_tracker.in_flight->lock);
    EXPECT_TRUE(manager_->ack_tracker.in_flight->by_sender.empty());
}

}  // namespace
}  // namespace korvane::corvat::network
