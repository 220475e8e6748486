#include "relay/circuit/circuit_registration.hpp"

#include <gtest/gtest.h>

#include "relay/circuit/circuit_store.hpp"
#include "support/circuit_pool.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Runtime;
using platform::runtime::Task;
using test_support::circuit_path;
using test_support::CircuitPool;
using Mode = RegistrationMode;

// What a registration may change: the stored circuits with their slots.
std::map<CircuitId, std::uint32_t> contents(const CircuitManager& m) {
    std::map<CircuitId, std::uint32_t> out;
    m.circuits.for_each([&](const CircuitId& id, const CircuitRecord& r) { out.emplace(id, r.session_slot); });
    return out;
}

void retire(CircuitPool& pool, const CircuitId& id, std::uint64_t epoch = 0) {
    pool.manager->circuits.modify(id, [&](CircuitRecord& r) {
        r.retired = true;
        r.retired_epoch = epoch;
    });
}

void lease(CircuitPool& pool, const CircuitId& id) {
    RouteKey key{};
    key[0] = static_cast<std::uint8_t>(pool.manager->route_leases.size() + 1);
    RouteLease held{};
    held.circuit_id = id;
    pool.manager->route_leases.insert(key, held);
}

TEST(RegisterCircuit, PathsOutsideTheRulesAreRefused) {
    struct Row {
        const char* name;
        std::vector<dht::NodeRecord> path;
        bool stored;
    };
    auto client_second = circuit_path({"owner", "r1"});
    client_second[1] = test_support::client_node("c1");
    const std::vector<Row> rows{
        {"owner alone", circuit_path({"owner"}), false},
        {"a client after the owner", client_second, false},
        {"a repeated identity", circuit_path({"owner", "r1", "r2", "r1"}), false},
        {"the owner again", circuit_path({"owner", "r1", "owner"}), false},
        {"four relays", circuit_path({"owner", "r1", "r2", "r3", "r4"}), false},
        {"one relay", circuit_path({"owner", "r1"}), true},
        {"three relays", circuit_path({"owner", "r1", "r2", "r3"}), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CircuitPool pool;
        EXPECT_EQ(register_circuit(*pool.manager, row.path, Mode::planned).has_value(), row.stored);
        EXPECT_EQ(pool.manager->circuits.size(), row.stored ? 1u : 0u);
        EXPECT_EQ(circuit_change_generation(*pool.manager), row.stored ? 1u : 0u);
    }
    CircuitPool pool;
    set_hop_range(*pool.manager, 2, 3);
    EXPECT_FALSE(register_circuit(*pool.manager, circuit_path({"owner", "r1"}), Mode::planned));
    EXPECT_TRUE(register_circuit(*pool.manager, circuit_path({"owner", "r1", "r2"}), Mode::planned));
}

TEST(RegisterCircuit, AStoredEquivalentIsReturnedInsteadOfANewCircuit) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    const auto retired = pool.add({"owner", "r1", "r2"});
    retire(pool, retired);
    const auto first = pool.add({"owner", "r3", "r9"});
    const auto generation = circuit_change_generation(m);

    // The same identities, retired or not, in any mode.
    EXPECT_EQ(register_circuit(m, circuit_path({"owner", "r1", "r2"}), Mode::planned), retired);
    EXPECT_EQ(register_circuit(m, circuit_path({"owner", "r3", "r9"}), Mode::on_demand), first);
    // On demand, the same owner and last relay are enough.
    EXPECT_EQ(register_circuit(m, circuit_path({"owner", "r4", "r9"}), Mode::on_demand), first);
    EXPECT_EQ(m.circuits.size(), 2u);
    EXPECT_EQ(circuit_change_generation(m), generation);
    // Planned registrations store a circuit for new middle relays.
    const auto planned = register_circuit(m, circuit_path({"owner", "r4", "r9"}), Mode::planned);
    ASSERT_TRUE(planned);
    EXPECT_NE(*planned, first);
}

TEST(RegisterCircuit, EvictionTable) {
    // The pool holds three circuits of the owner with two relays each, in a
    // state given per row, and one of another owner; a new path with one
    // relay (or two: not shorter) arrives at a full pool (capacity 4) or
    // below it (capacity 5).
    struct Row {
        const char* name;
        Mode mode;
        std::uint64_t capacity;
        bool new_path_shorter;
        // Applied to the stored circuits a, b, c (created 1 s apart, so a
        // is the least recently active).
        std::function<void(CircuitPool&, const std::vector<CircuitId>&)> prepare;
        int evicted;  // index into a, b, c; -1 refused; -2 stored without eviction
    };
    const auto nothing = [](CircuitPool&, const std::vector<CircuitId>&) {};
    const std::vector<Row> rows{
        {"least recently active goes", Mode::planned, 4, true, nothing, 0},
        {"a retired circuit goes first", Mode::planned, 4, true,
         [](CircuitPool& p, const auto& ids) { retire(p, ids[2]); }, 2},
        {"then one without verified targets", Mode::planned, 4, true,
         [](CircuitPool& p, const auto& ids) {
             add_verified_target(*p.manager, ids[0], "owner");
             add_verified_target(*p.manager, ids[2], "owner");
         },
         1},
        {"recent use protects", Mode::planned, 4, true,
         [](CircuitPool& p, const auto& ids) { touch_circuit(*p.manager, ids[0]); }, 1},
        {"a path no shorter is refused", Mode::planned, 4, false, nothing, -1},
        {"leased circuits are kept", Mode::planned, 4, true,
         [](CircuitPool& p, const auto& ids) {
             lease(p, ids[0]);
             lease(p, ids[1]);
         },
         2},
        {"reserved circuits are kept", Mode::planned_replacement, 4, true,
         [](CircuitPool& p, const auto& ids) {
             p.manager->verification_reservations.insert(ids[0]);
             p.manager->verification_reservations.insert(ids[1]);
         },
         2},
        {"all leased or reserved: refused", Mode::planned, 4, true,
         [](CircuitPool& p, const auto& ids) {
             lease(p, ids[0]);
             lease(p, ids[1]);
             p.manager->verification_reservations.insert(ids[2]);
         },
         -1},
        {"below capacity nothing goes", Mode::planned, 5, true, nothing, -2},
        {"a replacement evicts below capacity too", Mode::planned_replacement, 5, true, nothing, 0},
        {"a replacement needs a victim", Mode::planned_replacement, 5, false, nothing, -1},
        {"on demand every circuit qualifies", Mode::on_demand, 4, false,
         [](CircuitPool& p, const auto& ids) {
             lease(p, ids[0]);
             p.manager->verification_reservations.insert(ids[1]);
         },
         0},
        {"on demand below capacity", Mode::on_demand, 5, false, nothing, -2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CircuitPool pool(row.capacity);
        CircuitManager& m = *pool.manager;
        ASSERT_EQ(circuit_capacity(m), row.capacity);
        std::vector<CircuitId> ids;
        for (const char* relay : {"r1", "r2", "r3"}) {
            ids.push_back(pool.add({"owner", relay, "r9"}));
            pool.clock->advance(1s);
        }
        pool.add({"other", "r1"});  // another owner's: never a victim under the owner rule
        row.prepare(pool, ids);
        ASSERT_EQ(m.circuits.size(), 4u);

        const auto before = contents(m);
        const auto generation = circuit_change_generation(m);
        auto path = row.new_path_shorter ? circuit_path({"owner", "r5"}) : circuit_path({"owner", "r5", "r6"});
        const auto stored = register_circuit(m, path, row.mode);
        if (row.evicted == -1) {
            EXPECT_FALSE(stored);
            EXPECT_EQ(contents(m), before);  // a refusal leaves the pool as it was
            EXPECT_EQ(circuit_change_generation(m), generation);
            continue;
        }
        ASSERT_TRUE(stored);
        auto after = contents(m);
        EXPECT_EQ(after.size(), before.size() + (row.evicted == -2 ? 1 : 0));
        if (row.evicted >= 0) {
            const CircuitId& victim = ids[static_cast<std::size_t>(row.evicted)];
            EXPECT_FALSE(after.contains(victim));
            EXPECT_EQ(after.at(*stored), before.at(victim));  // its slot is reused
        }
    }
}

TEST(RegisterCircuit, APoolOverItsLoweredCapacityDoesNotGrow) {
    // Two circuits in a pool of capacity 1 (the capacity was lowered):
    // the pool stays at its size, never grows.
    auto config_pool = CircuitPool(1);
    CircuitManager& m = *config_pool.manager;
    raise_circuit_capacity(m, 2);
    config_pool.add({"owner", "r1", "r2"});
    config_pool.add({"owner", "r3", "r4"});
    raise_circuit_capacity(m, 0);
    ASSERT_EQ(circuit_capacity(m), 1u);
    ASSERT_TRUE(register_circuit(m, circuit_path({"owner", "r5"}), Mode::planned));
    EXPECT_EQ(m.circuits.size(), 2u);
}

// Slot numbers: the smallest freed one first, fresh ones only below the
// capacity, freed ones whatever the capacity.
TEST(SessionSlots, SmallestFreedNumberFirstAndNoFreshOneAtCapacity) {
    CircuitPool pool(3);
    CircuitManager& m = *pool.manager;
    const auto a = pool.add({"owner", "r1"});
    const auto b = pool.add({"owner", "r2"});
    const auto c = pool.add({"owner", "r3"});
    EXPECT_EQ(pool.record(a).session_slot, 0u);
    EXPECT_EQ(pool.record(b).session_slot, 1u);
    EXPECT_EQ(pool.record(c).session_slot, 2u);
    ASSERT_TRUE(remove_circuit(m, b));
    EXPECT_EQ(pool.record(pool.add({"owner", "r4"})).session_slot, 1u);

    SessionSlotPool slots;
    for (std::uint32_t expected : {0u, 1u, 2u})
        EXPECT_EQ(slots.take(3), expected);
    EXPECT_FALSE(slots.take(3));
    slots.give_back(2);
    slots.give_back(1);
    EXPECT_EQ(slots.take(1), 1u);  // freed numbers serve above a lowered capacity
    EXPECT_EQ(slots.take(1), 2u);
    EXPECT_FALSE(slots.take(1));
    EXPECT_FALSE(slots.take(3));  // 3 was never handed out and is not below 3
    EXPECT_EQ(slots.take(4), 3u);
}

TEST(SessionSlots, WithoutAFreeSlotARegistrationIsRefusedAndRemovesNothing) {
    // A slot still held elsewhere (as by a removal under way): the pool is
    // below capacity, but no number is free.
    CircuitPool pool(2);
    CircuitManager& m = *pool.manager;
    pool.add({"owner", "r1"});
    ASSERT_TRUE(m.session_slots.take(2));
    const auto before = contents(m);
    EXPECT_FALSE(register_circuit(m, circuit_path({"owner", "r2"}), Mode::planned));
    EXPECT_FALSE(register_circuit(m, circuit_path({"other", "r2"}), Mode::on_demand));
    EXPECT_EQ(contents(m), before);
    EXPECT_EQ(circuit_change_generation(m), 1u);
}

TEST(SessionSlots, AReplacementWithoutAFreeSlotUsesItsVictims) {
    CircuitPool pool(3);
    CircuitManager& m = *pool.manager;
    const auto victim = pool.add({"owner", "r1", "r2"});
    pool.clock->advance(1s);
    pool.add({"owner", "r3", "r4"});
    ASSERT_TRUE(m.session_slots.take(3));  // the last fresh slot, held outside the pool
    EXPECT_FALSE(m.session_slots.available(3));
    const auto stored = register_circuit(m, circuit_path({"owner", "r5"}), Mode::planned_replacement);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(m.circuits.contains(victim));
    EXPECT_EQ(pool.record(*stored).session_slot, 0u);
}

TEST(RegisterCircuit, ThirtyTwoTasksRegisteringOnePathStoreOneCircuit) {
    CircuitPool pool;
    Runtime rt(Runtime::multi_thread(8, "register-test"));
    auto outcome = rt.block_on([](std::shared_ptr<CircuitManager> m) -> Task<std::set<CircuitId>> {
        std::vector<platform::runtime::JoinHandle<std::optional<CircuitId>>> tasks;
        for (int i = 0; i < 32; ++i)
            tasks.push_back(
                platform::runtime::spawn([](std::shared_ptr<CircuitManager> m) -> Task<std::optional<CircuitId>> {
                    co_return register_circuit(*m, circuit_path({"owner", "r1", "r2"}), Mode::planned);
                }(m)));
        std::set<CircuitId> ids;
        for (auto& task : tasks) {
            auto id = co_await task.join();
            if (id && *id) ids.insert(**id);
        }
        co_return ids;
    }(pool.manager));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->size(), 1u);
    EXPECT_EQ(pool.manager->circuits.size(), 1u);
    EXPECT_EQ(circuit_change_generation(*pool.manager), 1u);
}

TEST(RemoveCircuit, DropsTheHealthRecordAndGivesTheSlotBack) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    const auto id = pool.add({"owner", "r1"});
    m.circuit_health.insert(id, CircuitHealth{});
    const auto generation = circuit_change_generation(m);
    const auto removed = remove_circuit(m, id);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->id, id);
    EXPECT_FALSE(m.circuit_health.contains(id));
    EXPECT_FALSE(remove_circuit(m, id));
    EXPECT_EQ(circuit_change_generation(m), generation);  // callers signal removals
    EXPECT_EQ(pool.record(pool.add({"owner", "r2"})).session_slot, 0u);
}

TEST(RetireStaleCircuits, UseLimitAndLifetimeRetireThenALaterRoundRemoves) {
    struct Row {
        const char* name;
        std::uint64_t uses;
        bool verified;
        std::chrono::seconds age;
        bool retired;
    };
    const std::vector<Row> rows{
        {"young and little used", 99, false, 7199s, false}, {"use limit reached", 100, false, 0s, true},
        {"unverified lifetime", 0, false, 7200s, true},     {"verified lifetime not yet", 0, true, 7200s, false},
        {"verified lifetime", 0, true, 14400s, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CircuitPool pool;
        CircuitManager& m = *pool.manager;
        const auto id = pool.add({"owner", "r1"});
        pool.add({"owner", "r2"});  // a fresh neighbour, so the sweep may remove one
        m.circuits.modify(id, [&](CircuitRecord& r) {
            r.use_count = row.uses;
            r.created_at -= row.age;
        });
        if (row.verified) add_verified_target(m, id, "owner");
        retire_stale_circuits(m, 1);
        ASSERT_TRUE(m.circuits.contains(id));  // never removed in the round that retired it
        EXPECT_EQ(pool.record(id).retired, row.retired);
        if (row.retired) {
            EXPECT_EQ(pool.record(id).retired_epoch, 1u);
        }
        retire_stale_circuits(m, 2);
        EXPECT_EQ(m.circuits.contains(id), !row.retired);
    }
}

TEST(RetireStaleCircuits, OneRoundRemovesAtMostHalfThePool) {
    // Pool size, then its size after each of two rounds.
    for (const auto& [size, first, second] :
         {std::tuple{10u, 5u, 3u}, std::tuple{1u, 0u, 0u}, std::tuple{3u, 2u, 1u}}) {
        SCOPED_TRACE(size);
        CircuitPool pool(size);
        CircuitManager& m = *pool.manager;
        for (unsigned i = 0; i < size; ++i)
            retire(pool, pool.add({"owner", "r" + std::to_string(i)}), 1);
        retire_stale_circuits(m, 2);
        EXPECT_EQ(m.circuits.size(), first);
        retire_stale_circuits(m, 3);
        EXPECT_EQ(m.circuits.size(), second);
    }
}

TEST(TrimOwnerCircuits, RetiredFirstThenUnverifiedThenLeastRecentlyActive) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    std::vector<CircuitId> ids;
    for (const char* relay : {"r1", "r2", "r3", "r4", "r5"}) {
        ids.push_back(pool.add({"owner", relay}));
        pool.clock->advance(1s);
    }
    const auto others = pool.add({"other", "r1"});
    for (std::size_t i : {0u, 1u, 4u})
        add_verified_target(m, ids[i], "owner");
    retire(pool, ids[4]);
    touch_circuit(m, ids[0]);  // the most recently active of the verified ones

    trim_owner_circuits(m, "owner", 5);
    EXPECT_EQ(m.circuits.size(), 6u);
    // Gone in order: 4 (retired), 2 and 3 (unverified, older first), 1.
    const std::vector<std::vector<std::size_t>> kept_after{{0, 1, 2, 3}, {0, 1, 3}, {0, 1}, {0}};
    for (std::uint64_t keep = 4; keep >= 1; --keep) {
        trim_owner_circuits(m, "owner", keep);
        std::set<CircuitId> expected{others};
        for (std::size_t i : kept_after[4 - keep])
            expected.insert(ids[i]);
        const auto now = contents(m);
        std::set<CircuitId> actual;
        for (const auto& [id, slot] : now)
            actual.insert(id);
        EXPECT_EQ(actual, expected) << "keep " << keep;
    }
}

TEST(RetireCircuitsThroughRelay, RemovesEveryCircuitStartingThere) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    const auto live = pool.add({"owner", "r1", "r2"});
    const auto retired = pool.add({"other", "r1"});
    retire(pool, retired);
    const auto kept = pool.add({"owner", "r2", "r1"});
    EXPECT_EQ(retire_circuits_through_relay(m, "r1"), 2u);
    EXPECT_FALSE(m.circuits.contains(live));
    EXPECT_FALSE(m.circuits.contains(retired));
    EXPECT_TRUE(m.circuits.contains(kept));
    EXPECT_EQ(retire_circuits_through_relay(m, "r9"), 0u);
}

}  // namespace
}  // namespace korvane::relay::circuit
