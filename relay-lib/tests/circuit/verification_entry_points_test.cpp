// The entry points of circuit verification on a manual clock: an on-demand
// caller that finds sessions, finds no path, or waits for the verification
// another task runs; a background task that finds the circuit reserved or
// the permits closed; and the probe set, which reports a probe an exception
// escaped once and a cancelled one never.
#include "relay/circuit/verification_entry_points.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/circuit_session_set.hpp"
#include "relay/circuit/circuit_sessions.hpp"
#include "relay/circuit/circuit_setup_exchange.hpp"
#include "relay/circuit/circuit_store.hpp"
#include "relay/circuit/verification_registration.hpp"
#include "relay/circuit/verification_store.hpp"
#include "support/circuit_setup_peers.hpp"
#include "support/hop_sessions.hpp"
#include "support/task_turns.hpp"

namespace korvane::relay::circuit {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using platform::logging::TestSink;
using Verified = std::expected<void, std::string>;

struct EntryRig {
    EntryRig() {
        id = register_circuit(*manager, relays.records(1), RegistrationMode::planned).value_or("");
        EXPECT_FALSE(id.empty());
    }
    VerifyingIdentity identity() const { return {key, sender}; }
    CircuitVerificationJob job() const {
        return {id, sender, key, key->text(), circuit_setup_timeout(*manager), false};
    }

    rt::Runtime runtime{rt::Runtime::current_thread()};
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<CircuitManager> manager =
        new_circuit_manager(std::make_shared<config::NetworkConfig>(), clock, runtime.handle());
    test::InProcessRelays relays;
    std::shared_ptr<test::InProcessSetupSender> sender = std::make_shared<test::InProcessSetupSender>();
    std::shared_ptr<const crypto::IdentityKey> key = std::make_shared<crypto::IdentityKey>(relays.owner);
    CircuitId id;
};

TEST(VerifyCircuitSession, ACircuitWithSessionsAnswersAtOnceAndOneWithoutPathIsRefused) {
    EntryRig rig;
    test_support::store_fresh_sessions(*rig.manager, rig.id);
    const auto ready = rig.runtime.block_on(verify_circuit_session(rig.manager, rig.identity(), rig.id));
    ASSERT_TRUE(ready);
    EXPECT_TRUE(*ready) << ready->error();
    EXPECT_TRUE(rig.sender->rounds().empty());
    EXPECT_TRUE(reserve_circuit_verification(*rig.manager, rig.id)) << "no reservation was taken";
    rig.manager->verification_reservations.remove(rig.id);

    (void)remove_circuit(*rig.manager, rig.id);
    const auto gone = rig.runtime.block_on(verify_circuit_session(rig.manager, rig.identity(), rig.id));
    ASSERT_TRUE(gone);
    ASSERT_FALSE(*gone);
    EXPECT_EQ(gone->error(), "session circuit owner is unavailable");
}

TEST(VerifyCircuitSession, AWaitingCallerFollowsTheVerificationAnotherTaskRuns) {
    struct Row {
        const char* name;
        // What becomes of the other verification; it holds `registration`.
        std::function<void(EntryRig&, VerificationRegistration&)> other;
        std::optional<std::string> error;
    };
    const std::vector<Row> rows{
        {"it fails", [](EntryRig&, VerificationRegistration& other) { other.release(); },
         "session circuit verification failed"},
        {"it outlives the set-up time-out",
         [](EntryRig& rig, VerificationRegistration&) { rig.clock->advance(circuit_setup_timeout(*rig.manager)); },
         "session circuit verification failed"},
        {"it succeeds",
         [](EntryRig& rig, VerificationRegistration& other) {
             test_support::store_fresh_sessions(*rig.manager, rig.id);
             add_verified_target(*rig.manager, rig.id, rig.key->text());
             other.release();
         },
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EntryRig rig;
        ASSERT_TRUE(reserve_circuit_verification(*rig.manager, rig.id));
        VerificationRegistration other(*rig.manager, rig.id);
        const auto outcome = rig.runtime.block_on(
            [](EntryRig& rig, VerificationRegistration& other, const Row& row) -> rt::Task<Verified> {
                auto caller = rt::spawn(verify_circuit_session(rig.manager, rig.identity(), rig.id));
                EXPECT_TRUE(co_await test::settle([&] { return rig.clock->sleepers() == 1; })) << "the caller waits";
                row.other(rig, other);
                auto joined = co_await caller.join();
                co_return joined ? std::move(*joined) : Verified(std::unexpected(joined.error().message()));
            }(rig, other, row));
        ASSERT_TRUE(outcome);
        if (row.error) {
            ASSERT_FALSE(*outcome);
            EXPECT_EQ(outcome->error(), *row.error);
        } else {
            EXPECT_TRUE(*outcome) << outcome->error();
        }
        EXPECT_TRUE(rig.sender->rounds().empty()) << "the waiting caller sends nothing";
    }
}

TEST(RunCircuitVerificationTask, RunsNothingForAReservedCircuitOrClosedPermits) {
    EntryRig rig;
    const std::size_t permits = rig.manager->verification_permits.available_permits();
    ASSERT_TRUE(reserve_circuit_verification(*rig.manager, rig.id));
    const auto reserved = rig.runtime.block_on(run_circuit_verification_task(rig.manager, rig.job()));
    ASSERT_TRUE(reserved);
    EXPECT_FALSE(*reserved);
    EXPECT_EQ(rig.manager->verification_permits.available_permits(), permits) << "the permit came back";
    EXPECT_TRUE(rig.manager->verification_reservations.contains(rig.id)) << "the other verifier's reservation stays";

    rig.manager->verification_reservations.remove(rig.id);
    rig.manager->verification_permits.close();
    const auto closed = rig.runtime.block_on(run_circuit_verification_task(rig.manager, rig.job()));
    ASSERT_TRUE(closed);
    EXPECT_FALSE(*closed);
    EXPECT_FALSE(rig.manager->verification_reservations.contains(rig.id));
    EXPECT_TRUE(rig.sender->rounds().empty());
}

rt::Task<void> failing_probe(std::shared_ptr<bool> started) {
    *started = true;
    co_await rt::yield_now();
    throw std::runtime_error("probe broke");
}

rt::Task<void> waiting_probe(rt::Notify never) {
    co_await never.notified();
}

TEST(SpawnVerificationProbe, ReportsAProbeAnExceptionEscapedOnceAndACancelledOneNever) {
    EntryRig rig;
    TestSink sink;
    const auto panics = [&] { return sink.count(kSessionVerificationLogTarget, "circuit verification task panicked"); };
    const bool ran = rig.runtime
                         .block_on([](EntryRig& rig) -> rt::Task<bool> {
                             auto started = std::make_shared<bool>(false);
                             spawn_verification_probe(*rig.manager, failing_probe(started));
                             co_await test::pass_turns(50);
                             co_return *started;
                         }(rig))
                         .value_or(false);
    ASSERT_TRUE(ran);
    rt::Notify never;
    spawn_verification_probe(*rig.manager, waiting_probe(never));
    ASSERT_EQ(panics(), 1u);
    EXPECT_EQ(sink.events().back().field("error"), "task panicked: probe broke");
    EXPECT_EQ(rig.manager->verification_tasks.size(), 1u) << "the ended probe was collected";

    rig.manager->verification_tasks.abort_all();
    (void)rig.runtime.block_on(test::pass_turns(50));
    spawn_verification_probe(*rig.manager, waiting_probe(never));
    spawn_verification_probe(*rig.manager, waiting_probe(never));
    EXPECT_EQ(panics(), 1u) << "reported once; the cancelled probe quietly";
    EXPECT_EQ(rig.manager->verification_tasks.size(), 2u);
    abort_background_tasks(rig.manager);
}

}  // namespace
}  // namespace korvane::relay::circuit
