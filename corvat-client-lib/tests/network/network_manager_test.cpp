/*
 * Exercises the manager as a whole: its initial state and limits, the hop range, closing relay
 * connections, aborting tasks, circuit summaries and what happens on release. The runtime moves
 * only when a test calls `run_events`, so a test decides whether a task has started or a job is
 * still queued at the moment it acts. Effects without a return value are observed from outside,
 * through log messages caught by a `TestSink` and through flags that the destructor of a
 * coroutine's local sets when its frame goes away.
 */
#include "corvat/network/network_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "corvat/network/connected_relays.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_events.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/notify.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/circuit_store.hpp"
#include "relay/dht/node_record.hpp"
#include "relay/transport/quic_client/relay_quic_client.hpp"
#include "support/network_manager_fixture.hpp"

namespace korvane::corvat::network {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using test::NetworkManagerTest;
using test::RecordingListener;

// An empty text passes as well, so the caller checks the length of 8 separately.
bool lower_case_hex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST_F(NetworkManagerTest, TwoManagersHaveTheirOwnLabelsAndCircuitManagers) {
    // Both managers share one runtime and one clock, so the labels cannot owe their difference to
    // either.
    auto other = create_network_manager(NetworkOptions{}, rt_.handle(), clock_);
    for (const auto* manager : {manager_.get(), other.get()}) {
        EXPECT_EQ(manager->log_label.size(), 8u);
        EXPECT_TRUE(lower_case_hex(manager->log_label)) << manager->log_label;
        EXPECT_EQ(manager->circuits->log_label, manager->log_label);
    }
    EXPECT_NE(manager_->log_label, other->log_label);
    EXPECT_NE(manager_->circuits, other->circuits);
}

TEST_F(NetworkManagerTest, StartsEmptyWithOnlyItsDispatcherRunning) {
    EXPECT_TRUE(manager_->identities.empty());
    EXPECT_TRUE(manager_->relay_connections->empty());
    EXPECT_TRUE(manager_->pending_announcements.empty());
    EXPECT_TRUE(manager_->pending_deliveries.by_message.empty());
    EXPECT_EQ(manager_->ack_attempts->capacity(), 256u);
    EXPECT_EQ(manager_->ack_attempts->window(), 30s);
    EXPECT_EQ(manager_->route_evidence->capacity(), 32u);
    EXPECT_EQ(manager_->route_evidence->window(), 10s);
    EXPECT_EQ(manager_->ack_tracker.send_permits.available_permits(), 64u);
    EXPECT_EQ(manager_->ack_tracker.route_wait_permits.available_permits(), 256u);
    EXPECT_EQ(manager_->peer_response_permits.available_permits(), 32u);
    EXPECT_FALSE(manager_->shutdown.borrow());
    EXPECT_EQ(manager_->network_change_pending.load(), 0u);
    EXPECT_EQ(manager_->stream_states->total_usage(), stream_state::StreamStateUsage{});
    EXPECT_EQ(manager_->network_config->access_control, relay::config::AccessControlConfig{})
        << "no settings given: the built-in ones";
    // Running first gives any task that ends at once the chance to finish; what is still alive
    // afterwards is long-lived.
    run_events();
    EXPECT_EQ(rt_.handle().live_tasks(), 1u) << "the dispatcher";
}

TEST_F(NetworkManagerTest, HopRangeKeepsOneRelayAndMaxNotBelowMin) {
    struct Row {
        std::uint64_t min, max, stored_min, stored_max;
    };
    platform::logging::TestSink sink("info");
    // A minimum of 0 is raised to 1, and a maximum below the minimum is raised to it: (0, 0) is
    // stored as (1, 1) and (3, 2) as (3, 3). The log line reports the stored values, not the
    // requested ones.
    for (const Row& row : {Row{0, 0, 1, 1}, Row{3, 2, 3, 3}, Row{1, 1, 1, 1}}) {
        set_circuit_hop_range(*manager_, row.min, row.max);
        EXPECT_EQ(manager_->circuits->min_hops.load(), row.stored_min);
        EXPECT_EQ(manager_->circuits->max_hops.load(), row.stored_max);
        const auto events = sink.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().message, "CircuitManager: Updated hop range to " + std::to_string(row.stored_min) +
                                             " - " + std::to_string(row.stored_max));
        EXPECT_EQ(events.back().field("log_label"), manager_->log_label);
    }
}

TEST_F(NetworkManagerTest, ClosingAnEmptyPoolDoesNothing) {
    platform::logging::TestSink sink("info");
    close_relay_connections(*manager_);
    close_relay_connections(*manager_);
    EXPECT_EQ(sink.count(relay::transport::kQuicClientTarget, "QUIC transport closing"), 0u);
    EXPECT_TRUE(manager_->relay_connections->empty());
}

// A connection kept under two names is closed once; a second call closes
// nothing new, and every entry stays in the pool.
TEST_F(NetworkManagerTest, ClosingTheRelaysClosesEachConnectionOnceAndKeepsTheEntries) {
    auto first = loopback().connect();
    auto second = loopback().connect();
    ASSERT_TRUE(first && second);
    // The pool gets four entries for three relays: two names for the first, one for the second,
    // and one for a relay that never connected. Only two distinct connected relays result, which
    // is also the number of closings expected below.
    add_relay(first, {first->channel_view.connection.str(), "relay-one-identity"});
    add_relay(second, {second->channel_view.connection});
    add_relay(test::unconnected_relay("never-connected:1"), {"never-connected:1"});
    ASSERT_EQ(distinct_connected_relays(*manager_).size(), 2u);

    platform::logging::TestSink sink("info");
    close_relay_connections(*manager_);
    EXPECT_EQ(sink.count(relay::transport::kQuicClientTarget, "QUIC transport closing"), 2u);
    EXPECT_FALSE(first->channel_view.transport->is_alive());
    EXPECT_FALSE(second->channel_view.transport->is_alive());
    EXPECT_TRUE(distinct_connected_relays(*manager_).empty());

    // The entries are still there, but their connections are no longer alive, so the count of
    // closing messages stays at 2.
    close_relay_connections(*manager_);
    EXPECT_EQ(sink.count(relay::transport::kQuicClientTarget, "QUIC transport closing"), 2u);
    EXPECT_EQ(manager_->relay_connections->size(), 4u);
}

// Reports through a shared flag that its owner was destroyed. The flag is shared because the test
// reads it after the coroutine frame is gone; an empty pointer is skipped.
struct FrameFlag {
    std::shared_ptr<bool> gone;
    ~FrameFlag() {
        if (gone) *gone = true;
    }
};

rt::Task<void> wait_forever(rt::Notify never, std::shared_ptr<bool> gone) {
    // As a local of the coroutine, this is destroyed with the frame, whether the task finishes or
    // is aborted while it waits.
    FrameFlag flag{std::move(gone)};
    co_await never.notified();
}

TEST_F(NetworkManagerTest, AbortingTheAcknowledgementTasksLeavesTheirSetEmpty) {
    // Called once with no tasks at all, to show that it does not wait for a task to appear.
    abort_network_tasks(*manager_);
    EXPECT_EQ(manager_->ack_tracker.tasks.size(), 0u) << "an empty set returns at once";

    auto gone = std::make_shared<bool>(false);
    rt::Notify never;
    manager_->ack_tracker.tasks.spawn(wait_forever(never, gone));
    auto kept = std::make_shared<bool>(false);
    manager_->background_tasks.spawn(wait_forever(never, kept));
    // Both tasks have to reach their wait before the abort. A frame destroyed before its body
    // begins would never have built its `FrameFlag`, and `gone` would stay false.
    run_events();
    ASSERT_EQ(manager_->ack_tracker.tasks.size(), 1u);

    abort_network_tasks(*manager_);
    // The set is already empty when the call returns, before the runtime runs again; the flag is
    // read only after another run.
    EXPECT_EQ(manager_->ack_tracker.tasks.size(), 0u);
    run_events();
    EXPECT_TRUE(*gone);
    EXPECT_FALSE(*kept) << "only the acknowledgement tasks";
    EXPECT_EQ(manager_->background_tasks.size(), 1u);
}

rt::Task<void> end_at_once() {
    co_return;
}

// A long-lived set holds its running tasks, not the outcome of every task
// it ever ran.
TEST_F(NetworkManagerTest, TaskSetsForgetTheTasksThatEnded) {
    // The next spawn, not a task's end, takes ended tasks out of the set. After 100 rounds only
    // the last ended task is left, so the size is 1 and not 100.
    for (int i = 0; i < 100; ++i) {
        manager_->peer_response_tasks.spawn(end_at_once());
        run_events();
    }
    EXPECT_EQ(manager_->peer_response_tasks.size(), 1u) << "the last one, not yet reaped";
    auto gone = std::make_shared<bool>(false);
    rt::Notify never;
    // This spawn removes that last ended task, so the size of 1 now stands for the waiting one.
    manager_->peer_response_tasks.spawn(wait_forever(never, gone));
    run_events();
    EXPECT_EQ(manager_->peer_response_tasks.size(), 1u);
}

// Every circuit, retired ones too, sorted by identifier however many there
// are.
TEST_F(NetworkManagerTest, CircuitSummariesListEveryCircuitByIdentifier) {
    // Each count gets a manager of its own, so no circuits carry over from the previous round.
    for (const int count : {0, 3, 20, 21, 45}) {
        auto config = std::make_shared<relay::config::NetworkConfig>();
        // The limit has to be at least the largest count, 45, or registrations would be refused.
        config->routing.max_circuits = 64;
        NetworkOptions options;
        options.network_config = config;
        auto manager = create_network_manager(std::move(options), rt_.handle(), clock_);
        for (int i = 0; i < count; ++i) {
            std::vector<relay::dht::NodeRecord> path{
                relay::dht::new_node_record("owner", "0.0.0.0", 0, 0, 1),
                relay::dht::new_node_record("relay-" + std::to_string(i), "192.0.2.1", 443, relay::dht::relay_node_type,
                                            1),
            };
            if (i % 2 == 1)
                path.push_back(relay::dht::new_node_record("exit", "192.0.2.2", 443, relay::dht::relay_node_type, 1));
            const auto id =
                relay::circuit::register_circuit(*manager->circuits, path, relay::circuit::RegistrationMode::planned);
            ASSERT_TRUE(id);
            // One touch adds one emitted block, so circuit i ends with i blocks and its summary
            // can be told from the others.
            for (int sent = 0; sent < i; ++sent)
                relay::circuit::touch_circuit(*manager->circuits, *id);
            // Circuits 0, 3, 6 and so on get a latency, and only circuit 3 is retired. Circuit 3
            // thus has 1,003 us, 3 path records and 3 blocks, while circuit 4 has no latency, 2
            // records and 4 blocks.
            if (i % 3 == 0)
                manager->circuits->circuits.modify(*id, [&](relay::circuit::CircuitRecord& record) {
                    record.latency_us = 1'000 + i;
                    record.retired = i == 3;
                });
        }
        const auto summaries = circuit_summaries(*manager);
        ASSERT_EQ(summaries.size(), static_cast<std::size_t>(count));
        EXPECT_TRUE(std::ranges::is_sorted(summaries, {}, &CircuitSummary::id)) << count << " circuits";
        for (const auto& summary : summaries) {
            const auto record = manager->circuits->circuits.get(summary.id);
            ASSERT_TRUE(record);
            // Sorting by identifier loses the order of registration, so the index is read back
            // from the first relay's name: `relay-17` without its 6 leading characters gives 17.
            // `path[0]` is the owner.
            const int i = std::stoi(record->path[1].identity.substr(6));
            // The count covers every record of the path, the owner included, so a circuit with one
            // relay shows 2.
            EXPECT_EQ(summary.hop_count, i % 2 == 1 ? 3u : 2u);
            EXPECT_EQ(summary.emitted_blocks, static_cast<std::uint64_t>(i));
            EXPECT_EQ(summary.round_trip_us, i % 3 == 0 ? std::optional<std::uint64_t>(1'000 + i) : std::nullopt);
            EXPECT_EQ(summary.retired, i == 3);
        }
    }
}

// The last strong reference goes: the jobs already queued still run, then
// the dispatcher ends, and every task the manager held is aborted.
TEST_F(NetworkManagerTest, ReleasedManagerLeavesNoTaskBehind) {
    auto listener = std::make_shared<RecordingListener>();
    add_identity(test::numbered_identity(1), listener);
    auto background = std::make_shared<bool>(false);
    auto response = std::make_shared<bool>(false);
    auto ack = std::make_shared<bool>(false);
    rt::Notify never;
    manager_->background_tasks.spawn(wait_forever(never, background));
    manager_->peer_response_tasks.spawn(wait_forever(never, response));
    manager_->ack_tracker.tasks.spawn(wait_forever(never, ack));
    // The three tasks start waiting here, so that their flags exist before the manager is
    // released.
    run_events();
    // Left queued on purpose: no run comes between this post and the release.
    post_network_event(*manager_, "last words");
    std::weak_ptr<NetworkManager> weak = manager_;

    manager_.reset();
    // The manager is gone at once, before anything else runs, so neither the queued job nor the
    // waiting tasks hold a strong reference to it. The job must therefore deliver its line without
    // the manager.
    EXPECT_TRUE(weak.expired());
    run_events();
    EXPECT_EQ(listener->logs(), std::vector<std::string>{"last words"});
    EXPECT_TRUE(*background && *response && *ack);
    // Zero includes the dispatcher, which ends once its queue is drained.
    EXPECT_EQ(rt_.handle().live_tasks(), 0u);
}

}  // namespace
}  // namespace korvane::corvat::network
