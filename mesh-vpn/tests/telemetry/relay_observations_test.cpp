// The status hub's relay observation table and relay-access verdict: the
// capacity, which assignments revoke and restore, the warnings and their
// once-only logs, the receivers woken by every store, and a reset.
#include "mesh_vpn/telemetry/status_hub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/logging/test_sink.hpp"

namespace korvane::mesh_vpn::telemetry {
namespace {

using namespace std::chrono_literals;
using platform::logging::TestSink;
using platform::runtime::ManualClock;

// The tests count log lines by these texts, so they have to be kept the same as the hub's own
// wording.
constexpr std::string_view kCapacityReached = "Subscription relay observations reached configured capacity";
constexpr std::string_view kNotObserved = "Subscription assignment arrived without an active relay observation";
constexpr std::string_view kRevoked = "Korvane relays revoked this identity's access";
constexpr std::string_view kRestored = "Korvane relays restored this identity's access";

// With the rates left at zero, assignment(1) is the form that revokes access. The detail is fixed
// at 7 so that a stored observation can be checked for it.
RelayAssignment assignment(std::uint16_t kind, std::uint64_t assigned = 0, std::uint64_t upload = 0,
                           std::uint64_t download = 0) {
    return RelayAssignment{.assignment_class = kind,
                           .detail = 7,
                           .assigned_bytes_per_second = assigned,
                           .upload_bytes_per_second = upload,
                           .download_bytes_per_second = download};
}

class RelayObservationsTest : public testing::Test {
protected:
    void SetUp() override {
        set_status_observer(*hub, [this] { ++notifications; });
        // Registering the observer already calls it once, so the count starts again from zero
        // here.
        notifications = 0;
    }

    // Declared before the hub, whose initializer uses it.
    std::shared_ptr<ManualClock> clock = ManualClock::create();
    std::shared_ptr<StatusHub> hub = new_status_hub(clock);
    int notifications = 0;
    TestSink sink;
};

TEST_F(RelayObservationsTest, TheTableHoldsAtMostItsCapacity) {
    set_relay_observation_capacity(*hub, 2);
    EXPECT_EQ(notifications, 0) << "setting the capacity does not notify";
    EXPECT_TRUE(open_relay_observation(*hub, "relay-a"));
    EXPECT_TRUE(open_relay_observation(*hub, "relay-b"));
    EXPECT_FALSE(open_relay_observation(*hub, "relay-c"));
    // The third open finds both places taken: it is refused and logged, yet it still notifies.
    EXPECT_EQ(sink.count(kTelemetryLogTarget, kCapacityReached), 1u);
    // A relay already in the table needs no new place, so opening it succeeds even when the table
    // is full. This is the fourth notification.
    EXPECT_TRUE(open_relay_observation(*hub, "relay-a")) << "already observed";
    EXPECT_EQ(read_relay_observations(*hub).size(), 2u);
    EXPECT_EQ(notifications, 4) << "every open notifies";

    // The refused relay's assignments are dropped until it is opened again.
    record_relay_access_change(*hub, "relay-c", assignment(1));
    // The assignment for an unobserved relay is logged and leaves both the verdict and the
    // notification count alone.
    EXPECT_EQ(sink.count(kTelemetryLogTarget, kNotObserved), 1u);
    EXPECT_FALSE(relay_access_revoked_now(*hub));
    EXPECT_EQ(notifications, 4);

    // The second close finds no such relay but notifies as well, which takes the count from 4 to
    // 6. The place freed by the first one lets relay-c in below.
    close_relay_observation(*hub, "relay-b");
    close_relay_observation(*hub, "relay-b");
    EXPECT_EQ(notifications, 6) << "every close notifies";
    EXPECT_TRUE(open_relay_observation(*hub, "relay-c"));
    const auto table = read_relay_observations(*hub);
    EXPECT_TRUE(table.observed("relay-a"));
    EXPECT_FALSE(table.observed("relay-b"));
    EXPECT_TRUE(table.observed("relay-c"));
    EXPECT_FALSE(table.observed("relay-"));  // names compare whole
}

// Class 1 revokes when its rates are zero, classes 2, 3 and 5 restore, and classes 0 and 6 leave
// the verdict as it is. Class 5 restores even with zero rates.
TEST_F(RelayObservationsTest, AssignmentsRevokeAndRestoreTheVerdict) {
    set_relay_observation_capacity(*hub, 4);
    ASSERT_TRUE(open_relay_observation(*hub, "relay-a"));
    ASSERT_TRUE(open_relay_observation(*hub, "relay-b"));
    auto receiver = subscribe_relay_access(*hub);
    EXPECT_EQ(receiver.has_changed(), false) << "positioned at the current version";
    notifications = 0;

    // The rows run in order on one hub, each starting from the verdict the row before left. There
    // is one verdict for the whole hub, not one per relay: relay-b's class 2 lifts a revocation
    // that relay-a's class 1 began.
    const struct Row {
        const char* name;
        const char* relay;
        RelayAssignment assignment;
        bool revoked_after;
        bool wakes;
        // Both log counts are running totals, since the sink is not emptied between rows. A second
        // revocation while already revoked therefore keeps the total at 1, although it wakes the
        // receiver.
        std::size_t revoked_logs;
        std::size_t restored_logs;
    } rows[] = {
        {"class 0 leaves the verdict", "relay-a", assignment(0), false, false, 0, 0},
        {"a restoration while not revoked is still stored", "relay-a", assignment(3, 1000), false, true, 0, 0},
        {"class 1 with zero rates revokes", "relay-a", assignment(1), true, true, 1, 0},
        {"a second revocation logs nothing new", "relay-b", assignment(1), true, true, 1, 0},
        {"class 1 with a download rate leaves it", "relay-b", assignment(1, 0, 0, 500), true, false, 1, 0},
        {"class 1 with an upload rate leaves it", "relay-b", assignment(1, 0, 500, 0), true, false, 1, 0},
        {"class 6 leaves it", "relay-a", assignment(6), true, false, 1, 0},
        {"class 2 restores", "relay-b", assignment(2, 1000), false, true, 1, 1},
        {"class 1 with zero rates again", "relay-a", assignment(1), true, true, 2, 1},
        {"class 5 restores", "relay-a", assignment(5, 0, 0, 0), false, true, 2, 2},
    };
    int expected_notifications = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        record_relay_access_change(*hub, row.relay, row.assignment);
        // An assignment for an observed relay notifies the status observer even when it leaves the
        // verdict alone; the receiver is stricter and wakes only when a verdict is stored.
        ++expected_notifications;
        EXPECT_EQ(relay_access_revoked_now(*hub), row.revoked_after);
        // Reading the verdict through the receiver must not mark it seen, or has_changed would be
        // false on the next line in the rows that wake.
        EXPECT_EQ(relay_access_revoked_now(receiver), row.revoked_after);
        EXPECT_EQ(receiver.has_changed(), row.wakes);
        // Without this, a wake from one row would still show in the next.
        receiver.mark_seen();
        EXPECT_EQ(sink.count(kTelemetryLogTarget, kRevoked), row.revoked_logs);
        EXPECT_EQ(sink.count(kTelemetryLogTarget, kRestored), row.restored_logs);
        EXPECT_EQ(notifications, expected_notifications);
    }
}

TEST_F(RelayObservationsTest, TheObservationKeepsTheLastAssignmentAndWhenItCame) {
    set_relay_observation_capacity(*hub, 1);
    ASSERT_TRUE(open_relay_observation(*hub, "relay-a"));
    EXPECT_EQ(read_relay_observations(*hub).observation("relay-a"), std::nullopt) << "no assignment yet";

    clock->advance(5s);
    record_relay_access_change(*hub, "relay-a", assignment(2, 1000));
    // The manual clock has not moved since the assignment was recorded, so now() is still the time
    // it came.
    EXPECT_EQ(read_relay_observations(*hub).observation("relay-a"),
              (RelayObservation{.assignment_class = 2, .detail = 7, .assigned_at = clock->now()}));
    clock->advance(5s);
    record_relay_access_change(*hub, "relay-a", assignment(1, 10));
    // The new assignment replaces the old one whole: class 1 carries no assigned_at, and the time
    // from the class 2 assignment is not kept.
    EXPECT_EQ(read_relay_observations(*hub).observation("relay-a"),
              (RelayObservation{.assignment_class = 1, .detail = 7, .assigned_at = std::nullopt}));
}

TEST_F(RelayObservationsTest, AfterAResetRelaysObservedBeforeAreIgnored) {
    set_relay_observation_capacity(*hub, 2);
    ASSERT_TRUE(open_relay_observation(*hub, "relay-a"));
    // This one is recorded while relay-a is observed, so it logs nothing under kNotObserved. The
    // single line counted below comes from the assignment after the reset.
    record_relay_access_change(*hub, "relay-a", assignment(1));
    ASSERT_TRUE(relay_access_revoked_now(*hub));

    reset_status_hub(*hub);
    // The reset lifts the revocation itself; no restoring assignment is needed.
    EXPECT_FALSE(relay_access_revoked_now(*hub));
    notifications = 0;
    record_relay_access_change(*hub, "relay-a", assignment(1));
    EXPECT_EQ(sink.count(kTelemetryLogTarget, kNotObserved), 1u);
    EXPECT_FALSE(relay_access_revoked_now(*hub));
    EXPECT_EQ(notifications, 0);
    // Capacity 0 until the next mesh start sets it.
    EXPECT_FALSE(open_relay_observation(*hub, "relay-a"));
    // A relay can be opened again once the capacity is set, so after a reset the capacity has to
    // come before the first open.
    set_relay_observation_capacity(*hub, 2);
    EXPECT_TRUE(open_relay_observation(*hub, "relay-a"));
}

}  // namespace
}  // namespace korvane::mesh_vpn::telemetry
