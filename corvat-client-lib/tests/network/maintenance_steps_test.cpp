// The maintenance steps on a manager without relays: stale peers, the
// maintenance report and its failure count, and the steps that find
// nothing to do. Failures are made by verifying a circuit whose first relay
// has no connection.
#include "corvat/network/maintenance_steps.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "corvat/network/circuits/circuit_verification.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "support/network_manager_fixture.hpp"

namespace korvane::corvat::network {
namespace {

using test::NetworkManagerTest;
using namespace std::chrono_literals;

// Each test starts with one registered identity, because the constructor's body runs after both
// members are initialised: `identity_` already holds its key when `add_identity` takes it.
class MaintenanceStepsTest : public NetworkManagerTest {
protected:
    MaintenanceStepsTest() { key_ = add_identity(identity_); }

    // The queued event jobs run first, since a posted line reaches the listener only when its job
    // runs. Reading does not clear the lines: a second call returns the earlier ones too, so the
    // expected lists cover the whole test so far.
    std::vector<std::string> logs() {
        run_events();
        return listeners_.front()->logs();
    }
    // The label differs from manager to manager, so the expected text has to be built from this
    // manager's own label.
    std::string labelled(std::string_view text) const { return fmt::format("[{}] {}", manager_->log_label, text); }

    // A one-relay circuit of the identity through a relay the pool has no
    // connection to.
    relay::circuit::CircuitId unreachable_circuit(std::uint32_t relay) {
        // The range is narrowed to one relay before registering, so that a path of the owner and a
        // single relay fits it.
        relay::circuit::set_hop_range(*manager_->circuits, 1, 1);
        std::vector<relay::dht::NodeRecord> path{
            relay::dht::new_node_record(key_, "0.0.0.0", 0, 0, 1),
            relay::dht::new_node_record(test::numbered_identity(200 + relay)->text(), "127.0.0.1",
                                        static_cast<std::uint16_t>(5000 + relay), relay::dht::relay_node_type, 1)};
        auto id = relay::circuit::register_circuit(*manager_->circuits, std::move(path),
                                                   relay::circuit::RegistrationMode::planned);
        // A refused registration marks the test as failed but does not stop it; the caller then
        // goes on with an empty identifier.
        EXPECT_TRUE(id);
        return id.value_or("");
    }

    std::shared_ptr<const relay::crypto::IdentityKey> identity_ = test::numbered_identity(7);
    std::string key_;
};

// A peer last seen exactly a week ago stays; a second more and it goes.
TEST_F(MaintenanceStepsTest, PeersUnseenForMoreThanAWeekExpire) {
    // The instant lies 365 days after the clock's zero, so that taking a week off it still gives a
    // time after zero.
    const platform::runtime::Instant now = platform::runtime::Instant{} + std::chrono::hours(24 * 365);
    // A week is 7 * 86,400 = 604,800 seconds. The row 999 ms past it stays and the one at 604,801
    // s goes, so the age counts in whole seconds with the fraction dropped.
    const std::vector<std::pair<std::chrono::milliseconds, bool>> ages{
        {604'800s, true}, {604'800s + 999ms, true}, {604'801s, false}, {0s, true}, {1s, true}};
    for (std::size_t i = 0; i < ages.size(); ++i)
        manager_->peer_directory->insert(test::numbered_identity(30 + static_cast<std::uint32_t>(i))->text(),
                                         now - ages[i].first);
    expire_stale_peers(*manager_, now);
    for (std::size_t i = 0; i < ages.size(); ++i) {
        EXPECT_EQ(
            manager_->peer_directory->contains(test::numbered_identity(30 + static_cast<std::uint32_t>(i))->text()),
            ages[i].second)
            << "last seen " << ages[i].first.count() << " ms ago";
    }
    EXPECT_EQ(logs(), std::vector<std::string>{labelled("Expired 1 stale peers (>7d unseen)")});

    // The same instant again: the peer that was too old has already left the directory, so the log
    // keeps its single line.
    expire_stale_peers(*manager_, now);
    EXPECT_EQ(logs().size(), 1u) << "nothing expired, nothing posted";
}

// A report takes the failure count and leaves zero: of the 2 stored here, the first report shows 2
// and the second 0. The listener counters are only read, so their value stays at 3 after the
// report.
TEST_F(MaintenanceStepsTest, TheReportTakesTheFailuresCountedSinceTheLastOne) {
    manager_->verification_failures->store(2);
    report_maintenance(*manager_);
    report_maintenance(*manager_);
    manager_->events.counters->dropped.fetch_add(3);
    report_maintenance(*manager_);
    // The line on listener callbacks appears only after the third report, because both counters
    // were still zero during the first two.
    EXPECT_EQ(logs(), (std::vector<std::string>{
                          labelled("Maintenance: 0 active authenticated circuits, 2 failed verification(s) since last "
                                   "report"),
                          labelled("Maintenance: 0 active authenticated circuits, 0 failed verification(s) since last "
                                   "report"),
                          labelled("Maintenance: 0 active authenticated circuits, 0 failed verification(s) since last "
                                   "report"),
                          labelled("Listener callbacks dropped=3 failed=0"),
                      }));
    const auto events = listeners_.front()->events();
    EXPECT_EQ(std::ranges::count(events, events::NetworkEvent{events::CircuitCount{0}}), 3);
    EXPECT_EQ(manager_->events.counters->dropped.load(), 3u) << "the counters are not reset";
}

// A verification that fails (its first relay is not connected) counts once,
// and shows in the next report, not the one before.
TEST_F(MaintenanceStepsTest, AFailedVerificationIsCountedInTheNextReport) {
    // The circuit is registered before the first report, so both reports count 1 active circuit
    // and differ only in the failures.
    const auto circuit = unreachable_circuit(1);
    report_maintenance(*manager_);
    circuits::CircuitVerificationInput input{
        .circuits = manager_->circuits,
        .identity = identity_,
        .node = relay::dht::new_node_record(key_, "0.0.0.0", 0, 0),
        .circuit = circuit,
        .relay = test::unconnected_relay("127.0.0.1:5001"),
        .response_timeout = std::chrono::seconds(1),
    };
    // The result checked next is not the verification's outcome: it must be set although the
    // verification failed. The failure shows only in the shared counter.
    const auto run = rt_.block_on(circuits::counted_circuit_verification(input, manager_->verification_failures));
    ASSERT_TRUE(run);
    EXPECT_EQ(manager_->verification_failures->load(), 1u);
    report_maintenance(*manager_);
    const auto lines = logs();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              labelled("Maintenance: 1 active authenticated circuits, 0 failed verification(s) since last report"));
    EXPECT_EQ(lines[1],
              labelled("Maintenance: 1 active authenticated circuits, 1 failed verification(s) since last report"));
}

// With no live links and no circuits, the ping step still posts its line with zero counts, while
// the other steps post nothing.
TEST_F(MaintenanceStepsTest, StepsWithNothingToDoPostOnlyThePingReport) {
    const auto node = relay::dht::new_node_record(key_, "0.0.0.0", 0, 0);
    const RelayLinks links = live_relay_links(*manager_);
    EXPECT_TRUE(links.empty());
    stagger_ping_verification(*manager_, identity_, node, links);
    verify_pending_circuits(*manager_, identity_, node, links, std::nullopt, std::chrono::seconds(15));
    retire_circuits_without_first_hop(*manager_, std::vector<std::string>{key_});
    report_route_suspects(*manager_);
    EXPECT_EQ(logs(), std::vector<std::string>{labelled(
                          "PING verification: 0 circuit(s) staggered, 0 carrying live traffic left undisturbed")});
}

// Circuits whose first relay has no live connection go, counted once.
TEST_F(MaintenanceStepsTest, CircuitsWithoutALiveFirstRelayAreRemoved) {
    (void)unreachable_circuit(1);
    (void)unreachable_circuit(2);
    // Only circuit 1's relay gets a pool entry, and that entry has no connection. Both circuits
    // are removed all the same, so an entry alone does not keep a circuit; a live connection is
    // needed.
    add_relay(test::unconnected_relay("127.0.0.1:5001"), {"127.0.0.1:5001"});
    retire_circuits_without_first_hop(*manager_, std::vector<std::string>{key_});
    EXPECT_EQ(manager_->circuits->circuits.size(), 0u);
    EXPECT_EQ(logs(), std::vector<std::string>{labelled("Removed 2 circuit(s) without a live first-hop relay")});
}

}  // namespace
}  // namespace korvane::corvat::network
