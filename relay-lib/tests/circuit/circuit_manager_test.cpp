#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/circuit_store.hpp"

#include <gtest/gtest.h>

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/notify.hpp"
#include "support/circuit_pool.hpp"

#include <atomic>
#include <set>
#include <thread>

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Runtime;
using platform::runtime::Task;
using test_support::CircuitPool;

TEST(CircuitManager, StartsEmptyWithTheConfiguredCapacity) {
    CircuitPool pool(7);
    const CircuitManager& m = *pool.manager;
    EXPECT_TRUE(m.circuits.empty());
    EXPECT_EQ(m.min_hops.load(), 1u);
    EXPECT_EQ(m.max_hops.load(), 3u);
    EXPECT_EQ(circuit_capacity(m), 7u);
    EXPECT_EQ(circuit_change_generation(m), 0u);
    // The default settings carry no usable handshake difficulty.
    EXPECT_FALSE(m.identity_difficulty_policy.has_value());
}

TEST(CircuitManager, HopRangeKeepsAtLeastOneRelayAndMaxNotBelowMin) {
    struct Row {
        std::uint64_t min, max, stored_min, stored_max;
    };
    platform::logging::TestSink sink("info");
    CircuitPool pool;
    for (const Row& row : {Row{0, 0, 1, 1}, Row{4, 2, 4, 4}, Row{2, 5, 2, 5}}) {
        SCOPED_TRACE(testing::Message() << row.min << " - " << row.max);
        set_hop_range(*pool.manager, row.min, row.max);
        EXPECT_EQ(pool.manager->min_hops.load(), row.stored_min);
        EXPECT_EQ(pool.manager->max_hops.load(), row.stored_max);
        const std::string line = "CircuitManager: Updated hop range to " + std::to_string(row.stored_min) + " - " +
                                 std::to_string(row.stored_max);
        EXPECT_EQ(sink.count(kStorageLogTarget, line), 1u);
    }
}

TEST(CircuitManager, CarriesTheLabelItWasMadeWith) {
    Runtime rt(Runtime::current_thread());
    auto manager = new_circuit_manager(std::make_shared<config::NetworkConfig>(),
                                       platform::runtime::ManualClock::create(), rt.handle(), "1a2b3c4d");
    EXPECT_EQ(manager->log_label, "1a2b3c4d");
    platform::logging::TestSink sink("info");
    set_hop_range(*manager, 1, 1);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("log_label"), "1a2b3c4d");
}

TEST(CircuitManager, CapacityFollowsTheSettingAndTheLatestWish) {
    struct Row {
        std::uint64_t setting, wanted, capacity;
    };
    for (const Row& row : {Row{10, 3, 10}, Row{10, 25, 25}, Row{0, 0, 1}}) {
        CircuitPool pool(row.setting);
        EXPECT_EQ(raise_circuit_capacity(*pool.manager, row.wanted), row.capacity);
        EXPECT_EQ(circuit_capacity(*pool.manager), row.capacity);
    }
    CircuitPool pool(10);
    raise_circuit_capacity(*pool.manager, 25);
    EXPECT_EQ(raise_circuit_capacity(*pool.manager, 3), 10u);  // lowered again
}

TEST(CircuitManager, SetupTimeoutIsAtLeastOneSecond) {
    for (const auto& [setting, timeout] : {std::pair{0u, 1s}, std::pair{8u, 8s}, std::pair{30u, 30s}}) {
        auto config = std::make_shared<config::NetworkConfig>();
        config->routing.verify_timeout_secs = setting;
        Runtime rt(Runtime::current_thread());
        auto manager = new_circuit_manager(config, platform::runtime::ManualClock::create(), rt.handle());
        EXPECT_EQ(circuit_setup_timeout(*manager), timeout);
    }
}

TEST(CircuitId, IsALowercaseVersionFourUuid) {
    const auto well_formed = [](const CircuitId& id) {
        if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos)
            return false;
        for (std::size_t i = 0; i < id.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            const bool digit = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
            if (dash ? id[i] != '-' : !digit) return false;
        }
        return true;
    };
    std::set<CircuitId> seen;
    for (int i = 0; i < 64; ++i) {
        const CircuitId id = new_circuit_id();
        EXPECT_TRUE(well_formed(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(CircuitStore, QueriesSkipRetiredCircuits) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    const auto retired = pool.add({"owner", "r1", "r9"});
    const auto first = pool.add({"owner", "r2", "r9"});
    const auto second = pool.add({"owner", "r3", "r9"});
    pool.add({"other", "r1"});
    m.circuits.modify(retired, [](CircuitRecord& r) { r.retired = true; });

    EXPECT_EQ(count_owner_circuits(m, "owner"), 2u);
    EXPECT_EQ(count_owner_circuits(m, "nobody"), 0u);
    const auto endpoint = find_endpoint_circuit(m, "owner", "r9");
    ASSERT_TRUE(endpoint);
    EXPECT_TRUE(*endpoint == first || *endpoint == second);
    EXPECT_FALSE(find_endpoint_circuit(m, "owner", "r1"));

    std::set<CircuitId> live;
    for (const auto& sample : live_circuit_paths(m))
        live.insert(sample.id);
    EXPECT_EQ(live.size(), 3u);
    EXPECT_FALSE(live.contains(retired));
    EXPECT_EQ(circuit_candidate_snapshot(m).size(), 3u);
    EXPECT_EQ(circuit_route(m, retired)->size(), 3u);  // retired circuits keep their route
    EXPECT_FALSE(circuit_route(m, "unknown"));
}

TEST(CircuitStore, VerifiedTargetsMoveTheQualityGenerationOnlyWhenTheyChange) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    const auto a = pool.add({"owner", "r1"});
    const auto b = pool.add({"owner", "r2"});
    const auto c = pool.add({"owner", "r3"});
    for (const auto& id : {a, b, c})
        add_verified_target(m, id, "peer");
    EXPECT_EQ(m.quality_generation.load(), 3u);
    add_verified_target(m, a, "peer");
    add_verified_target(m, "unknown", "peer");
    EXPECT_EQ(m.quality_generation.load(), 3u);

    // A snapshot shares the set with the stored record.
    const auto snapshot = circuit_candidate_snapshot(m);
    EXPECT_TRUE(snapshot.front().verified_targets->contains(std::string_view("peer")));

    EXPECT_TRUE(circuit_reaches_target(m, a, "peer"));
    m.circuits.modify(a, [](CircuitRecord& r) { r.retired = true; });
    EXPECT_FALSE(circuit_reaches_target(m, a, "peer"));

    forget_verified_target(m, "peer");
    EXPECT_EQ(m.quality_generation.load(), 4u);
    forget_verified_target(m, "peer");
    EXPECT_EQ(m.quality_generation.load(), 4u);
    EXPECT_FALSE(circuit_reaches_target(m, b, "peer"));
}

TEST(CircuitStore, SendsAndAcknowledgementsAreCounted) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    const auto id = pool.add({"owner", "r1"});
    m.circuits.modify(id, [](CircuitRecord& r) {
        r.retired = true;
        r.use_count = std::numeric_limits<std::uint64_t>::max() - 1;
    });
    pool.clock->advance(5s);
    touch_circuit(m, id);
    touch_circuit(m, id);
    count_circuit_ack(m, id);
    touch_circuit(m, "unknown");
    const auto record = pool.record(id);
    EXPECT_EQ(record.use_count, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(record.ack_count, 1u);
    EXPECT_EQ(record.last_used, pool.clock->now());
    EXPECT_EQ(last_activity(record), pool.clock->now());
}

TEST(CircuitStore, AnAttachedCircuitStartsAtARelayWithADifficultyPolicy) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    const auto id = pool.add({"owner", "r1", "r2"});
    EXPECT_FALSE(owner_has_attached_circuit(m, "owner"));
    ASSERT_TRUE(
        build_identity_difficulty_policy(m.relay_difficulty_policies, "r2", pow::smallest_difficulty(false), 1));
    EXPECT_FALSE(owner_has_attached_circuit(m, "owner"));  // r2 is not the first relay
    ASSERT_TRUE(
        build_identity_difficulty_policy(m.relay_difficulty_policies, "r1", pow::smallest_difficulty(false), 1));
    EXPECT_TRUE(owner_has_attached_circuit(m, "owner"));
    m.circuits.modify(id, [](CircuitRecord& r) { r.retired = true; });
    EXPECT_FALSE(owner_has_attached_circuit(m, "owner"));
}

TEST(CircuitStore, TargetAttachmentsAreTheTargetsRelayNeighbours) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    {
        std::unique_lock write(m.route_graph_lock);
        for (auto node : {test_support::client_node("peer"), test_support::relay_node("r2"),
                          test_support::relay_node("r1"), test_support::client_node("c1")})
            routing::route_graph_add_node(m.route_graph, node);
        for (const char* next : {"r2", "c1", "r1", "r2", "gone"})
            routing::route_graph_add_edge(m.route_graph, "peer", next, 1'000'000, 10);
    }
    EXPECT_EQ(target_attachment_relays(m, "peer"), (std::vector<std::string>{"r1", "r2"}));
    EXPECT_TRUE(target_attachment_relays(m, "stranger").empty());
}

// A waiter taken before the pool is looked at sees a change signalled at any
// moment after it was taken: rounds where the signal lands before, during
// and after the look and the wait.
TEST(CircuitManager, AChangeWaiterTakenBeforeItsCheckNeverMissesASignal) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    constexpr std::uint64_t rounds = 2000;
    std::atomic<std::uint64_t> subscribed{0};
    std::thread signaller([&] {
        for (std::uint64_t round = 1; round <= rounds; ++round) {
            while (subscribed.load() < round)
                std::this_thread::yield();
            signal_circuit_change(m);
        }
    });
    Runtime rt(Runtime::multi_thread(2, "change-test"));
    auto outcome = rt.block_on([](CircuitManager& m, std::atomic<std::uint64_t>& subscribed) -> Task<void> {
        auto clock = platform::runtime::system_clock();
        for (std::uint64_t round = 1; round <= rounds; ++round) {
            auto waiter = circuit_change_subscription(m);
            subscribed.store(round);
            if (circuit_change_generation(m) >= round) continue;
            // A missed signal would leave this wait hanging: bound it.
            auto woke = co_await platform::runtime::timeout(*clock, 60s, waiter.wait());
            EXPECT_TRUE(woke) << "round " << round;
            if (!woke) {
                subscribed.store(rounds);  // let the signaller finish
                co_return;
            }
            EXPECT_GE(circuit_change_generation(m), round);
        }
    }(m, subscribed));
    signaller.join();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(circuit_change_generation(m), rounds);
}

}  // namespace
}  // namespace korvane::relay::circuit
