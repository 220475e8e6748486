/*
 * Checks where posted events end up: log lines go to one registered identity, listener events to
 * all of them, and a bandwidth assignment to the listener of the identity it belongs to. Posting
 * only queues a job for the manager's dispatcher, so the tests call `run_events` before they look
 * at what a `RecordingListener` received. Events that find no recipient vanish without touching
 * the counters, whereas events that find the queue full are counted as dropped.
 */
#include "corvat/network/network_events.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "platform/runtime/notify.hpp"
#include "support/network_manager_fixture.hpp"

namespace korvane::corvat::network {
namespace {

namespace rt = platform::runtime;
using test::NetworkManagerTest;
using test::RecordingListener;
using Listeners = std::vector<std::shared_ptr<events::NetworkEventListener>>;

class NetworkEventsTest : public NetworkManagerTest {};

// Recipients are settled when an event is posted, not when jobs run: a listener registered
// afterwards hears nothing of the earlier events. Having no recipient counts neither as a drop nor
// as a failure.
TEST_F(NetworkEventsTest, WithNoIdentityRegisteredEventsAreDiscarded) {
    post_network_event(*manager_, "nobody hears this");
    post_listener_event(*manager_, events::RelayConnected{"relay:443", 12});
    EXPECT_EQ(dropped(), 0u);
    EXPECT_EQ(failed(), 0u);
    EXPECT_TRUE(event_recipients(*manager_, "").empty());

    auto listener = std::make_shared<RecordingListener>();
    add_identity(test::numbered_identity(1), listener);
    run_events();
    EXPECT_TRUE(listener->logs().empty()) << "nothing was queued for later";
    EXPECT_TRUE(listener->events().empty());
    EXPECT_EQ(dropped(), 0u);
    EXPECT_EQ(failed(), 0u);
}

// Log lines are attributed to one identity: the smallest key in byte order,
// whatever the order of registration.
TEST_F(NetworkEventsTest, LogLinesReachTheIdentityWithTheSmallestKey) {
    // Identity `b` is registered first, so a choice by order of registration would pick the wrong
    // listener.
    auto b = std::make_shared<RecordingListener>();
    auto a = std::make_shared<RecordingListener>();
    auto a_later = std::make_shared<RecordingListener>();
    add_identity(test::identity_starting_with('b'), b);
    add_identity(test::identity_starting_with('a'), a);
    const auto second_a = test::identity_starting_with('a', 1);
    add_identity(second_a, a_later);
    // Both keys start with `a`, and what follows decides which is smaller, so the test compares
    // them instead of assuming an order.
    const bool first_a_is_smaller = test::identity_starting_with('a')->text() < second_a->text();
    post_network_event(*manager_, "[label] Relays: 0/1. Connecting 1 available relay(s)");
    run_events();
    const std::vector<std::string> line{"[label] Relays: 0/1. Connecting 1 available relay(s)"};
    EXPECT_EQ(a->logs(), first_a_is_smaller ? line : std::vector<std::string>{});
    EXPECT_EQ(a_later->logs(), first_a_is_smaller ? std::vector<std::string>{} : line);
    EXPECT_TRUE(b->logs().empty());
}

TEST_F(NetworkEventsTest, ListenerEventsReachEveryRegisteredIdentity) {
    std::vector<std::shared_ptr<RecordingListener>> listeners;
    std::vector<std::string> keys;
    for (std::uint32_t n = 0; n < 3; ++n) {
        listeners.push_back(std::make_shared<RecordingListener>());
        keys.push_back(add_identity(test::numbered_identity(10 + n), listeners.back()));
    }
    // An empty key selects every registered identity, a registered key only its own listener, and
    // an unknown key nobody.
    EXPECT_EQ(event_recipients(*manager_, "").size(), 3u);
    EXPECT_EQ(event_recipients(*manager_, keys[1]), Listeners{listeners[1]});
    EXPECT_TRUE(event_recipients(*manager_, "not-registered").empty());

    const events::NetworkEvent lost = events::AllRelaysLost{"relay:443"};
    post_listener_event(*manager_, lost);
    run_events();
    for (const auto& listener : listeners)
        EXPECT_EQ(listener->events(), std::vector<events::NetworkEvent>{lost});
}

// The gate is taken by value, so the coroutine frame holds its own copy and does not depend on the
// lambda that made it. Copies share one state: notifying the test's `gate` wakes this one.
rt::Task<void> hold(rt::Notify gate) {
    co_await gate.notified();
}

TEST_F(NetworkEventsTest, EventsBeyondAFullQueueAreDroppedAndCounted) {
    auto listener = std::make_shared<RecordingListener>();
    add_identity(test::numbered_identity(20), listener);
    rt::Notify gate;
    ASSERT_TRUE(events::dispatch_event(manager_->events, [gate] { return hold(gate); }));
    // The dispatcher takes the holding job off the queue and waits in it, which leaves the full
    // capacity free. Without this run the job would still fill a slot, and the last of the lines
    // below would be dropped.
    run_events();
    for (std::size_t i = 0; i < events::kEventQueueCapacity; ++i)
        post_network_event(*manager_, "line " + std::to_string(i));
    EXPECT_EQ(dropped(), 0u);
    // This event is one more than the queue holds. It is lost for good: once the gate opens, the
    // listener gets every line but never this event.
    post_listener_event(*manager_, events::CircuitCount{3});
    EXPECT_EQ(dropped(), 1u);
    gate.notify_one();
    run_events();
    EXPECT_EQ(listener->logs().size(), events::kEventQueueCapacity);
    EXPECT_TRUE(listener->events().empty());
}

class BandwidthAssignmentTest : public NetworkEventsTest {
protected:
    // A view of `key` on the relay "relay-a:443" whose identity channel
    // holds `installed`.
    connection::RelayIdentityView view_with(const std::string& key,
                                            std::optional<relay::api::BandwidthAssignmentRecord> installed) {
        connection::RelayIdentityView view;
        view.connection = "relay-a:443";
        view.channel_identity = key;
        auto channel = std::make_shared<connection::IdentityChannel>();
        channel->identity = key;
        channel->download_pacing = client::new_download_pacing(clock_);
        channel->upload_pacing = client::new_upload_pacing(clock_);
        // Both pacings must be set before this point, because the constructor call dereferences
        // them.
        channel->bandwidth = std::make_unique<relay::circuit::RelayChannelBandwidth>(
            identity_->public_key().bytes(), key, 1, 7, manager_->circuits->relay_difficulty_policies,
            manager_->circuits->relay_assignments, *channel->upload_pacing, *channel->download_pacing,
            std::unexpected(relay::pow::PowPolicyError{relay::pow::PowPolicyError::Kind::InvalidPolicy, "unused"}));
        // The assignment is put in place directly, so no exchange with a relay is needed;
        // `std::nullopt` stands for a channel that has none yet.
        channel->bandwidth->installed = std::move(installed);
        view.channel = std::move(channel);
        return view;
    }

    std::shared_ptr<const relay::crypto::IdentityKey> identity_ = test::numbered_identity(30);
};

// Every call returns true, even where there is nothing to publish or nobody to tell, so the return
// value does not show whether an event was sent. Only the listeners' records show that: four
// calls, one event.
TEST_F(BandwidthAssignmentTest, TheInstalledAssignmentGoesToTheIdentitysListener) {
    auto listener = std::make_shared<RecordingListener>();
    auto bystander = std::make_shared<RecordingListener>();
    const std::string key = add_identity(identity_, listener);
    add_identity(test::numbered_identity(31), bystander);
    const relay::api::BandwidthAssignmentRecord assignment{
        .difficulty = {.express = true, .n_bits = 2, .hash_len_chars = 32},
        .total_bytes_per_second = 3'000'000,
        .upload_bytes_per_second = 1'000'000,
        .download_bytes_per_second = 2'000'000,
        .generation = 9,
        .valid_for_milliseconds = 60'000,
        .work_quantum_bytes = 4'096,
        .note = {},
        .cooperative_pacing = true};

    EXPECT_TRUE(publish_bandwidth_assignment(*manager_, key, view_with(key, assignment)));
    EXPECT_TRUE(publish_bandwidth_assignment(*manager_, key, view_with(key, std::nullopt)))
        << "none installed: nothing to publish";
    // The view holds an assignment but the key has no registered listener, so nothing is
    // delivered, not even to the identity that the view's channel names.
    EXPECT_TRUE(publish_bandwidth_assignment(*manager_, "not-registered", view_with(key, assignment)));
    EXPECT_TRUE(publish_bandwidth_assignment(*manager_, key, connection::RelayIdentityView{}))
        << "a view without a channel";
    run_events();
    // The event names the relay by the view's `connection`, next to the unchanged assignment.
    const std::vector<events::NetworkEvent> published{events::BandwidthAssigned{"relay-a:443", assignment}};
    EXPECT_EQ(listener->events(), published);
    EXPECT_TRUE(bystander->events().empty());
}

}  // namespace
}  // namespace korvane::corvat::network
