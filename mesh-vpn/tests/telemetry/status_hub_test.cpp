// The status hub: which writes count as changes and notify, the counters'
// notification throttle on a manual clock, the Home DNS observation rules
// under a bound authorization, the host report revision, the runtime flag,
// reset, and many writers beside a snapshot reader.
#include "mesh_vpn/telemetry/status_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane::mesh_vpn::telemetry {
namespace {

using namespace std::chrono_literals;
using errors::HomeAccessDenial;
using errors::HomeAdmissionRefusal;
using errors::HomeRefusalKind;
using errors::ServiceError;
using home_runtime::HomeDnsFailure;
using home_runtime::HomeDnsObservation;
using platform::runtime::ManualClock;

// A Home authorization whose checks fail once it ended; it ends by hand or
// after a given number of checks.
class FakeAuthorization final : public admission::HomeAuthorizationView {
public:
    // The default mode 0 lets observations be stored; a test passes
    // admission::kDnsObservationsExcluded to get the other case.
    explicit FakeAuthorization(std::uint64_t generation, std::uint8_t dns_mode = 0)
        : generation_(generation), dns_mode_(dns_mode) {}

    // Fails after end(), or once more checks were made than end_after_ allows; an end_after_ of 0
    // sets no limit. After end_after_checks(1) the first check counts 1 and passes, the second
    // counts 2 and fails.
    std::expected<void, ServiceError> check_current() const override {
        // The incremented value is kept in a local, so that checks on several threads each judge
        // their own number.
        const int checks = ++checks_;
        if (ended_ || (end_after_ > 0 && checks > end_after_)) {
            return std::unexpected(ServiceError{ServiceError::HomeReadmissionRequired{}});
        }
        return {};
    }
    // The object's own address, so two fakes are told apart even if they share a generation.
    const void* identity() const noexcept override { return this; }
    std::uint8_t dns_mode() const override { return dns_mode_; }
    std::uint64_t policy_generation() const override { return generation_; }
    // Filled with the low byte of the generation, so a test can tell from any byte of the id which
    // authorization it came from: generation 7 gives sixteen sevens.
    std::array<std::uint8_t, 16> home_session_id() const override {
        std::array<std::uint8_t, 16> id{};
        id.fill(static_cast<std::uint8_t>(generation_));
        return id;
    }

    void end() { ended_ = true; }
    // Restarts the count as well, so that checks made earlier do not use up the new allowance.
    void end_after_checks(int checks) {
        checks_ = 0;
        end_after_ = checks;
    }

private:
    std::uint64_t generation_;
    std::uint8_t dns_mode_;
    std::atomic<bool> ended_{false};
    // Mutable because check_current is const, and atomic because writer threads may check the same
    // authorization at once.
    mutable std::atomic<int> checks_{0};
    int end_after_ = 0;
};

// The ordinal is offset by 40 so that it can't be mistaken for the sequence: sequence 3 goes with
// ordinal 43. The outcome is one the hub accepts as consistent.
HomeDnsObservation observation(std::uint64_t sequence, home_runtime::HomeDnsObservationAge age = {}) {
    return HomeDnsObservation{
        .sequence = sequence, .query_ordinal = 40 + sequence, .outcome = {0, false, std::nullopt}, .age = age};
}

class StatusHubTest : public testing::Test {
protected:
    void SetUp() override {
        set_status_observer(*hub, [this] { ++notifications; });
        // Registering calls the observer once; the tests count from after that.
        notifications = 0;
    }

    // Has to stay above the hub, which is built from it.
    std::shared_ptr<ManualClock> clock = ManualClock::create();
    std::shared_ptr<StatusHub> hub = new_status_hub(clock);
    std::atomic<int> notifications{0};
};

TEST(StatusHub, ANewHubIsReadyWithNothingElse) {
    auto hub = new_status_hub(ManualClock::create());
    const auto snapshot = read_status_snapshot(*hub);
    EXPECT_EQ(snapshot.phase, 0);
    EXPECT_EQ(snapshot.status_text, "Ready");
    EXPECT_EQ(snapshot.refusal, std::nullopt);
    // Generation 0 means that no status was set yet. The first set that differs from "Ready" makes
    // it 1.
    EXPECT_EQ(snapshot.status_generation, 0u);
    EXPECT_EQ(snapshot.identity_text, "");
    EXPECT_EQ(snapshot.packets_sent + snapshot.bytes_received + snapshot.packets_dropped, 0u);
    EXPECT_EQ(snapshot.host_policy, std::nullopt);
    EXPECT_EQ(snapshot.dns_observation, std::nullopt);
    EXPECT_EQ(home_admission_state(*hub), std::nullopt);
    EXPECT_FALSE(relay_access_revoked_now(*hub));
    EXPECT_FALSE(status_hub_runtime_flag(*hub));
}

// The rows build on each other: each is compared with the status the row before left, so moving or
// removing one can change what the next should expect.
TEST_F(StatusHubTest, AStatusEqualToTheStoredOneKeepsTheGeneration) {
    using Refusal = std::optional<HomeAdmissionRefusal>;
    const Refusal none;
    // A denial without a reason and one whose reason has the value 0 have to stay different; a
    // comparison that read a missing detail as 0 would miss the change between them.
    const Refusal denied_without_reason = HomeAdmissionRefusal::access_denied(std::nullopt);
    const Refusal denied_not_allowed = HomeAdmissionRefusal::access_denied(HomeAccessDenial::DeviceNotAllowed);
    // Equal to the value made from bytes 11 and 9: this kind has no detail, so the 9 is dropped
    // and that row counts as no change.
    const Refusal busy = HomeAdmissionRefusal(HomeRefusalKind::Busy);
    const struct Row {
        const char* name;
        std::uint8_t phase;
        const char* text;
        Refusal refusal;
        bool changes;
    } rows[] = {
        {"the same again", 1, "Preparing VPN connection", none, false},
        {"another text", 1, "Contacting relays", none, true},
        {"another phase", 2, "Contacting relays", none, true},
        {"kind 3 with no detail", 2, "Contacting relays", denied_without_reason, true},
        {"kind 3 with no detail again", 2, "Contacting relays", denied_without_reason, false},
        {"kind 3 with detail 0", 2, "Contacting relays", denied_not_allowed, true},
        {"kind 3 with detail 0 again", 2, "Contacting relays", denied_not_allowed, false},
        {"kind 4 detail 0", 2, "Contacting relays", HomeAdmissionRefusal::from_bytes(4, 0), true},
        {"kind 4 detail 1", 2, "Contacting relays", HomeAdmissionRefusal::from_bytes(4, 1), true},
        {"a kind without detail", 2, "Contacting relays", busy, true},
        {"the same kind, detail bytes dropped", 2, "Contacting relays", HomeAdmissionRefusal::from_bytes(11, 9), false},
        {"no refusal", 2, "Contacting relays", none, true},
    };
    // Working is phase 1, so the first row repeats this status exactly.
    set_connection_status(*hub, ConnectionPhase::Working, "Preparing VPN connection");
    std::uint64_t generation = read_status_snapshot(*hub).status_generation;
    ASSERT_EQ(generation, 1u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        notifications = 0;
        set_connection_status(*hub, row.phase, row.text, row.refusal);
        const auto snapshot = read_status_snapshot(*hub);
        EXPECT_EQ(snapshot.status_generation, generation + (row.changes ? 1 : 0));
        EXPECT_EQ(notifications, row.changes ? 1 : 0);
        EXPECT_EQ(snapshot.phase, row.phase);
        EXPECT_EQ(snapshot.status_text, row.text);
        // Checked for unchanged rows too: the stored status must equal the given one whether or
        // not the generation moved.
        EXPECT_EQ(snapshot.refusal, row.refusal);
        generation = snapshot.status_generation;
    }
}

TEST_F(StatusHubTest, AFailureShowsItsTextAndAHomeRefusal) {
    const auto refusal = HomeAdmissionRefusal::access_denied(HomeAccessDenial::HostNotLinked);
    const ServiceError rejected{ServiceError::HomeRejected{refusal, "This home host is not linked"}};
    set_failure_status(*hub, rejected);
    auto snapshot = read_status_snapshot(*hub);
    EXPECT_EQ(snapshot.phase, 4);
    EXPECT_EQ(snapshot.status_text, errors::to_string(rejected));
    EXPECT_EQ(snapshot.refusal, refusal);

    const ServiceError plain{ServiceError::Config{"bad value"}};
    // The second failure carries no Home refusal, so the one stored by the first has to go instead
    // of staying beside the new text.
    set_failure_status(*hub, plain);
    snapshot = read_status_snapshot(*hub);
    EXPECT_EQ(snapshot.status_text, "configuration error: bad value");
    EXPECT_EQ(snapshot.refusal, std::nullopt);
    EXPECT_EQ(notifications, 2);
}

// Each setter is called with 1, 1 and 2, and the calls should notify, stay silent and notify
// again. The setters of a flag turn the number into v == 1, giving true, true, false. The hub is
// shared by all rows, and the checks after the loop read the values left by the last call.
TEST_F(StatusHubTest, SettersNotifyOnlyWhenTheValueChanges) {
    const struct Row {
        const char* name;
        std::function<void(StatusHub&, int)> set;  // called with 1, 1, 2
    } rows[] = {
        {"identity text", [](StatusHub& h, int v) { set_device_identity_text(h, "identity-" + std::to_string(v)); }},
        {"Home session text", [](StatusHub& h, int v) { set_home_session_text(h, "korvane" + std::to_string(v)); }},
        {"Home admission state",
         [](StatusHub& h, int v) { set_home_admission_state(h, static_cast<std::uint8_t>(v)); }},
        {"routes suspended", [](StatusHub& h, int v) { set_home_routes_suspended(h, v == 1); }},
        {"connected relays", [](StatusHub& h, int v) { set_connected_relay_count(h, static_cast<std::uint64_t>(v)); }},
        {"host policy",
         [](StatusHub& h, int v) { set_host_report_record(h, HostPolicyRecord{static_cast<std::uint8_t>(v)}); }},
        {"unrecognised host",
         [](StatusHub& h, int v) { set_unrecognised_host_id(h, HostId{static_cast<std::uint8_t>(v)}); }},
        {"runtime flag", [](StatusHub& h, int v) { set_status_hub_runtime_flag(h, v == 1); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        notifications = 0;
        row.set(*hub, 1);
        EXPECT_EQ(notifications, 1);
        row.set(*hub, 1);
        EXPECT_EQ(notifications, 1) << "the same value again";
        row.set(*hub, 2);
        EXPECT_EQ(notifications, 2);
    }
    const auto snapshot = read_status_snapshot(*hub);
    EXPECT_EQ(snapshot.identity_text, "identity-2");
    EXPECT_EQ(snapshot.home_session_text, "korvane2");
    EXPECT_EQ(home_admission_state(*hub), 2);
    EXPECT_FALSE(snapshot.home_routes_suspended);
    EXPECT_EQ(snapshot.connected_relays, 2u);
    EXPECT_EQ(snapshot.host_policy, HostPolicyRecord{2});
    EXPECT_EQ(snapshot.unrecognised_host_id, HostId{2});
    EXPECT_EQ(snapshot.host_policy_revision, 4u) << "two changes of each host report value";
    EXPECT_FALSE(status_hub_runtime_flag(*hub));

    // 255 is no admission state.
    set_home_admission_state(*hub, 255);
    EXPECT_EQ(home_admission_state(*hub), std::nullopt);
    // None equals none; a withdrawn policy counts as a change.
    set_host_report_record(*hub, std::nullopt);
    set_host_report_record(*hub, std::nullopt);
    set_unrecognised_host_id(*hub, std::nullopt);
    set_unrecognised_host_id(*hub, std::nullopt);
    // The revision was 4. Withdrawing the policy and withdrawing the unrecognised host add one
    // each, and the repeated withdrawals add nothing.
    EXPECT_EQ(read_status_snapshot(*hub).host_policy_revision, 6u);
}

TEST_F(StatusHubTest, CountersNotifyAtMostOncePer250MillisecondsAndNotInTheFirst) {
    std::vector<platform::runtime::Duration> notified_at;
    const auto created = clock->now();
    set_status_observer(*hub, [&] { notified_at.push_back(clock->now() - created); });
    // Drops the entry made by registering the observer at 0 ms.
    notified_at.clear();

    // 1,000 updates of each counter within the first 100 ms.
    for (int i = 0; i < 1000; ++i) {
        add_sent_traffic(*hub, 1, 1400);
        add_received_traffic(*hub, 2, 100);
        count_dropped_packet(*hub);
        count_refused_frame(*hub);
        count_refused_introduction(*hub);
        notify_status_observers_throttled(*hub);
        clock->advance(100us);
    }
    // The loop moved the clock by 1,000 times 100 microseconds, which is 100 ms. The first
    // interval runs from the hub's creation and not from the first update, so nothing is due yet.
    EXPECT_TRUE(notified_at.empty());

    // Then one update of some counter every millisecond up to 2 s.
    for (int ms = 101; ms <= 2000; ++ms) {
        // The clock moves before the update, so the update of round ms happens exactly ms
        // milliseconds after creation and the expected times are exact.
        clock->advance(1ms);
        // The counters share one stamp. The multiples of 250 fall in case 0, so sent traffic
        // notifies at 250 ms, and the received traffic at 251 ms has to wait; a stamp for each
        // counter would have added an entry there.
        switch (ms % 5) {
            case 0: add_sent_traffic(*hub, 1, 1400); break;
            case 1: add_received_traffic(*hub, 1, 1400); break;
            case 2: count_dropped_packet(*hub); break;
            case 3: count_refused_frame(*hub); break;
            default: count_refused_introduction(*hub); break;
        }
    }
    const std::vector<platform::runtime::Duration> expected{250ms,  500ms,  750ms,  1000ms,
                                                            1250ms, 1500ms, 1750ms, 2000ms};
    EXPECT_EQ(notified_at, expected);

    const auto snapshot = read_status_snapshot(*hub);
    // The 1,900 rounds from 101 to 2000 give each of the five cases 380 updates, on top of the
    // 1,000 from the first loop. Updates that did not notify are counted all the same.
    EXPECT_EQ(snapshot.packets_sent, 1000u + 380u);
    EXPECT_EQ(snapshot.bytes_sent, (1000u + 380u) * 1400);
    // The first loop adds two received packets a round and the second adds one, hence 2,000 + 380.
    EXPECT_EQ(snapshot.packets_received, 2000u + 380u);
    EXPECT_EQ(snapshot.bytes_received, 1000u * 100 + 380u * 1400);
    EXPECT_EQ(snapshot.packets_dropped, 1000u + 380u);
    EXPECT_EQ(snapshot.frames_refused, 1000u + 380u);
    EXPECT_EQ(snapshot.introductions_refused, 1000u + 380u);

    // Unthrottled setters leave the stamp: 250 ms after the last throttled
    // notification a counter notifies, though a setter notified 1 ms ago.
    clock->advance(249ms);
    // At 2,249 ms a plain setter notifies at once, without regard to the interval.
    set_device_identity_text(*hub, "someone");
    ASSERT_EQ(notified_at.size(), 9u);
    clock->advance(1ms);
    count_dropped_packet(*hub);
    EXPECT_EQ(notified_at.size(), 10u);
    // The drop just counted took the stamp at 2,250 ms, so a notification at the same instant is
    // held back. The next one goes through at 2,500 ms.
    notify_status_observers_throttled(*hub);
    EXPECT_EQ(notified_at.size(), 10u) << "the throttled notification alone waits too";
    clock->advance(250ms);
    notify_status_observers_throttled(*hub);
    EXPECT_EQ(notified_at.size(), 11u);
}

TEST(StatusHub, WithoutAnObserverCountersStillCountAndTheStampWaits) {
    auto clock = ManualClock::create();
    auto hub = new_status_hub(clock);
    clock->advance(1s);
    for (int i = 0; i < 10; ++i) {
        add_sent_traffic(*hub, 3, 300);
        count_dropped_packet(*hub);
        // The steps are longer than the 250 ms interval, so with an observer present every round
        // could have notified. This is what shows that the stamp is left alone without one.
        clock->advance(300ms);
    }
    auto snapshot = read_status_snapshot(*hub);
    EXPECT_EQ(snapshot.packets_sent, 30u);
    EXPECT_EQ(snapshot.bytes_sent, 3000u);
    EXPECT_EQ(snapshot.packets_dropped, 10u);

    int notifications = 0;
    set_status_observer(*hub, [&] { ++notifications; });
    EXPECT_EQ(notifications, 1) << "registering notifies";
    // No counter claimed the stamp while nobody listened.
    count_dropped_packet(*hub);
    // The clock has not moved since registering, so this also shows that the notification on
    // registering does not take the stamp. The next drop, at the same instant, finds it taken.
    EXPECT_EQ(notifications, 2);
    count_dropped_packet(*hub);
    EXPECT_EQ(notifications, 2);
}

TEST_F(StatusHubTest, TheNetworkShutdownReadsTheCountersAndClearsTheRelayCount) {
    add_sent_traffic(*hub, 2, 200);
    add_received_traffic(*hub, 3, 300);
    count_dropped_packet(*hub);
    set_connected_relay_count(*hub, 3);
    // Setting the relay count to 3 notified; the calls below are counted from here.
    notifications = 0;

    // The same hub seen through its base interface, so the calls read and write the values set
    // above. The drop count is named dropped_packets there.
    std::shared_ptr<corvat::network::shutdown::StatusHub> view = hub;
    const auto counters = view->read_status_snapshot();
    EXPECT_EQ(counters.packets_sent, 2u);
    EXPECT_EQ(counters.bytes_sent, 200u);
    EXPECT_EQ(counters.packets_received, 3u);
    EXPECT_EQ(counters.bytes_received, 300u);
    EXPECT_EQ(counters.dropped_packets, 1u);
    // In this interface the status counter is the connected relay count. Going from 3 to 0
    // notifies, while setting 0 again does not.
    view->set_status_counter(0);
    EXPECT_EQ(read_status_snapshot(*hub).connected_relays, 0u);
    EXPECT_EQ(notifications, 1);
    view->set_status_counter(0);
    EXPECT_EQ(notifications, 1);
}

TEST_F(StatusHubTest, DnsObservationsAreKeptOnlyUnderTheBoundCurrentAuthorization) {
    auto bound = std::make_shared<FakeAuthorization>(7);
    auto other = std::make_shared<FakeAuthorization>(8);
    auto ended = std::make_shared<FakeAuthorization>(9);
    ended->end();

    // Nothing is bound yet.
    auto unbound = set_home_dns_observation(*hub, *bound, observation(1));
    // The result is an expected around a bool: ASSERT_FALSE on it means an error, whereas a stored
    // or not stored answer is compared with true or false below.
    ASSERT_FALSE(unbound);
    EXPECT_EQ(errors::to_string(unbound.error()),
              "security validation failed: Home DNS telemetry authorization changed");

    // An authorization that is no longer current is not bound.
    auto refused = install_home_client_authorization(*hub, ended);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<ServiceError::HomeReadmissionRequired>());
    // Neither refused call may notify.
    EXPECT_EQ(notifications, 0);

    ASSERT_TRUE(install_home_client_authorization(*hub, bound));
    EXPECT_EQ(notifications, 1);
    ASSERT_TRUE(install_home_client_authorization(*hub, bound));
    EXPECT_EQ(notifications, 1) << "binding the bound one again";

    EXPECT_EQ(set_home_dns_observation(*hub, *bound, std::nullopt), false) << "no observation given";
    EXPECT_EQ(set_home_dns_observation(*hub, *bound, observation(5)), true);
    EXPECT_EQ(notifications, 2);
    // An observation is stored only if its sequence is higher than the stored one. A repeated or
    // older one is no error; the answer is just false.
    EXPECT_EQ(set_home_dns_observation(*hub, *bound, observation(5)), false) << "not newer";
    EXPECT_EQ(set_home_dns_observation(*hub, *bound, observation(4)), false) << "older";

    // Sequence 6 is newer than the stored 5 and the authorization is the bound one, so the outcome
    // alone is the reason for the refusal.
    auto inconsistent = observation(6);
    inconsistent.outcome = {3, true, HomeDnsFailure::ErrorResponse};
    auto rejected = set_home_dns_observation(*hub, *bound, inconsistent);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(errors::to_string(rejected.error()), "VPN protocol error: Home DNS observation is inconsistent");

    // This authorization is itself still current; it is refused because another one is bound.
    auto changed = set_home_dns_observation(*hub, *other, observation(9));
    ASSERT_FALSE(changed);
    EXPECT_EQ(errors::to_string(changed.error()),
              "security validation failed: Home DNS telemetry authorization changed");

    // Ended between the first check and the second, under the lock.
    bound->end_after_checks(1);
    // The count was just restarted, so the check before the lock is number 1 and passes, and the
    // one under the lock is number 2 and fails. Without the second check, sequence 10 would be
    // stored for an authorization that had already ended.
    auto lapsed = set_home_dns_observation(*hub, *bound, observation(10));
    ASSERT_FALSE(lapsed);
    EXPECT_TRUE(lapsed.error().is<ServiceError::HomeReadmissionRequired>());

    // Only sequence 5 was stored.
    EXPECT_EQ(notifications, 2);
    // Sequence 5 was stored, but the snapshot checks the bound authorization again and leaves out
    // an observation whose authorization no longer passes.
    EXPECT_EQ(read_status_snapshot(*hub).dns_observation, std::nullopt) << "the bound authorization has ended";
}

TEST_F(StatusHubTest, TheSnapshotAgesTheObservationAndShowsTheAuthorizationsValues) {
    auto bound = std::make_shared<FakeAuthorization>(7);
    ASSERT_TRUE(install_home_client_authorization(*hub, bound));
    ASSERT_EQ(set_home_dns_observation(*hub, *bound, observation(3, {.seconds = 2, .nanoseconds = 600'000'000})), true);
    clock->advance(1500ms);
    auto shown = read_status_snapshot(*hub).dns_observation;
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->sequence, 3u);
    EXPECT_EQ(shown->query_ordinal, 43u);
    EXPECT_EQ(shown->outcome, (home_runtime::HomeDnsOutcome{0, false, std::nullopt}));
    // The age given with the observation grows by the time since it was stored: 2.6 s + 1.5 s =
    // 4.1 s. The nanoseconds add up to 1,100,000,000, so one second has to be carried.
    EXPECT_EQ(shown->age, (home_runtime::HomeDnsObservationAge{.seconds = 4, .nanoseconds = 100'000'000}));
    // The generation and the session id are not part of the observation; they come from the bound
    // authorization.
    EXPECT_EQ(shown->policy_generation, 7u);
    EXPECT_EQ(shown->home_session_id[15], 7);

    // Binding another authorization clears the observation.
    auto next = std::make_shared<FakeAuthorization>(8);
    ASSERT_TRUE(install_home_client_authorization(*hub, next));
    // The new authorization passes its checks, so the observation is missing because the binding
    // cleared it and not because it is hidden.
    EXPECT_EQ(read_status_snapshot(*hub).dns_observation, std::nullopt);
}

TEST_F(StatusHubTest, AnAdmissionThatExcludesDnsObservationsStoresNone) {
    auto current_network = std::make_shared<FakeAuthorization>(7, admission::kDnsObservationsExcluded);
    ASSERT_TRUE(install_home_client_authorization(*hub, current_network));
    // Leaving the observation out is not an error: the answer is false, as for one that is not
    // newer.
    EXPECT_EQ(set_home_dns_observation(*hub, *current_network, observation(1)), false);
    auto inconsistent = observation(2);
    inconsistent.sequence = 0;
    // Sequence 0 is refused as inconsistent. EXPECT_FALSE on the expected itself asks for an
    // error, so a plain answer of false would not pass here.
    EXPECT_FALSE(set_home_dns_observation(*hub, *current_network, inconsistent)) << "still checked";
    EXPECT_EQ(read_status_snapshot(*hub).dns_observation, std::nullopt);
}

// Gives a value to what a reset should clear and to what it should keep, so that a value left out
// of the reset shows up below. The phase, status text, generation, unrecognised host and runtime
// flag stay.
TEST_F(StatusHubTest, ResetClearsTheRunButKeepsTheStatusAndTheUnrecognisedHost) {
    auto authorization = std::make_shared<FakeAuthorization>(7);
    set_connection_status(*hub, ConnectionPhase::Connected, "Connected");
    set_device_identity_text(*hub, "device identity");
    set_home_session_text(*hub, "korvane0");
    set_home_admission_state(*hub, 2);
    set_home_routes_suspended(*hub, true);
    set_connected_relay_count(*hub, 3);
    clock->advance(1s);
    add_sent_traffic(*hub, 1, 10);
    add_received_traffic(*hub, 1, 10);
    count_dropped_packet(*hub);
    count_refused_frame(*hub);
    count_refused_introduction(*hub);
    set_host_report_record(*hub, HostPolicyRecord{2});
    set_unrecognised_host_id(*hub, HostId{9});
    set_status_hub_runtime_flag(*hub, true);
    ASSERT_TRUE(install_home_client_authorization(*hub, authorization));
    ASSERT_EQ(set_home_dns_observation(*hub, *authorization, observation(1)), true);
    set_relay_observation_capacity(*hub, 4);
    ASSERT_TRUE(open_relay_observation(*hub, "relay-a"));
    record_relay_access_change(*hub, "relay-a", RelayAssignment{.assignment_class = 1});
    // Subscribed after the revocation, so the change seen further down can only come from the
    // reset.
    auto verdict = subscribe_relay_access(*hub);
    const auto before = read_status_snapshot(*hub);
    ASSERT_TRUE(relay_access_revoked_now(*hub));

    notifications = 0;
    reset_status_hub(*hub);
    // Many values are cleared, but the reset notifies once for them together.
    EXPECT_EQ(notifications, 1);

    const auto after = read_status_snapshot(*hub);
    EXPECT_EQ(after.phase, 2);
    EXPECT_EQ(after.status_text, "Connected");
    // Keeping the status also means that the reset does not count as a new status.
    EXPECT_EQ(after.status_generation, before.status_generation);
    EXPECT_EQ(after.identity_text, "");
    EXPECT_EQ(after.home_session_text, "");
    EXPECT_EQ(after.connected_relays + after.packets_sent + after.bytes_sent + after.packets_received +
                  after.bytes_received + after.packets_dropped + after.frames_refused + after.introductions_refused,
              0u);
    EXPECT_FALSE(after.home_routes_suspended);
    EXPECT_EQ(after.host_policy, std::nullopt);
    // Withdrawing the stored policy is one change of the host report. The unrecognised host stays
    // and adds none.
    EXPECT_EQ(after.host_policy_revision, before.host_policy_revision + 1);
    EXPECT_EQ(after.unrecognised_host_id, HostId{9});
    EXPECT_EQ(after.dns_observation, std::nullopt);
    EXPECT_EQ(home_admission_state(*hub), std::nullopt);
    EXPECT_TRUE(status_hub_runtime_flag(*hub));
    // With the capacity back at 0, no relay can be opened until it is set again.
    EXPECT_EQ(read_relay_observations(*hub).capacity(), 0u);
    EXPECT_EQ(read_relay_observations(*hub).size(), 0u);
    EXPECT_FALSE(relay_access_revoked_now(verdict));
    EXPECT_EQ(verdict.has_changed(), true) << "the verdict's receivers are woken";

    // The authorization is unbound: its observations are refused now.
    EXPECT_FALSE(set_home_dns_observation(*hub, *authorization, observation(2)));
    // No host policy stored: a second reset leaves the revision.
    reset_status_hub(*hub);
    EXPECT_EQ(read_status_snapshot(*hub).host_policy_revision, after.host_policy_revision);
}

TEST_F(StatusHubTest, TheRuntimeFlagIsPublishedOnItsWatch) {
    auto changes = subscribe_status_hub_runtime_flag(*hub);
    EXPECT_EQ(changes.has_changed(), false);
    // The flag reads as false before it was ever set, but the hub keeps "not set" apart from
    // false, so this first false is still published.
    set_status_hub_runtime_flag(*hub, false);
    EXPECT_EQ(changes.has_changed(), true) << "the first setting is a change from none";
    // Also marks the value as seen, so the next has_changed tells of the second setting alone.
    EXPECT_FALSE(changes.borrow_and_update());
    set_status_hub_runtime_flag(*hub, false);
    EXPECT_EQ(changes.has_changed(), false);
    set_status_hub_runtime_flag(*hub, true);
    EXPECT_EQ(changes.has_changed(), true);
    EXPECT_TRUE(changes.borrow_and_update());
    EXPECT_TRUE(status_hub_runtime_flag(*hub));
    // From none to false and from false to true; setting false again did not notify.
    EXPECT_EQ(notifications, 2);
}

TEST_F(StatusHubTest, AThrowingObserverLeavesEverySectionUsable) {
    // Takes the clock past the first 250 ms. Otherwise the counter update further down would be
    // held back, the observer would not run and nothing would be thrown.
    clock->advance(1s);
    // The observer is called as it is registered, so its exception already comes out of this call.
    // It stays registered all the same, which is why the setters below throw too.
    EXPECT_THROW(set_status_observer(*hub, [] { throw std::runtime_error("repaint failed"); }), std::runtime_error);
    auto authorization = std::make_shared<FakeAuthorization>(7);
    EXPECT_THROW(set_connection_status(*hub, ConnectionPhase::Working, "Preparing VPN connection"), std::runtime_error);
    EXPECT_THROW(set_device_identity_text(*hub, "identity"), std::runtime_error);
    EXPECT_THROW(set_home_session_text(*hub, "korvane0"), std::runtime_error);
    EXPECT_THROW(set_home_admission_state(*hub, 1), std::runtime_error);
    EXPECT_THROW(set_host_report_record(*hub, HostPolicyRecord{1}), std::runtime_error);
    EXPECT_THROW(set_status_hub_runtime_flag(*hub, true), std::runtime_error);
    // The authorization is bound before the observer runs, so it stays bound although the call
    // throws. The next line depends on it: for an unbound one the hub would return an error and
    // not reach the observer.
    EXPECT_THROW((void)install_home_client_authorization(*hub, authorization), std::runtime_error);
    EXPECT_THROW((void)set_home_dns_observation(*hub, *authorization, observation(1)), std::runtime_error);
    // Setting the capacity does not notify, so it does not throw. It is needed for the open below
    // to find a free place.
    set_relay_observation_capacity(*hub, 1);
    EXPECT_THROW((void)open_relay_observation(*hub, "relay-a"), std::runtime_error);
    EXPECT_THROW(add_sent_traffic(*hub, 1, 100), std::runtime_error) << "the first counter after 250 ms";
    EXPECT_THROW(reset_status_hub(*hub), std::runtime_error);

    // An exception from the observer must not leave any section marked as poisoned, whichever
    // setter it passed through.
    EXPECT_FALSE(hub->any_section_poisoned());
    // Every section is read and written as before.
    int notifications_after = 0;
    set_status_observer(*hub, [&] { ++notifications_after; });
    set_connection_status(*hub, ConnectionPhase::Connected, "Connected");
    set_device_identity_text(*hub, "identity 2");
    set_home_session_text(*hub, "korvane1");
    set_host_report_record(*hub, HostPolicyRecord{3});
    // Succeeds with a notification because the reset above unbound the authorization, even though
    // that call ended in an exception.
    ASSERT_TRUE(install_home_client_authorization(*hub, authorization));
    EXPECT_EQ(set_home_dns_observation(*hub, *authorization, observation(2)), true);
    set_relay_observation_capacity(*hub, 1);
    EXPECT_TRUE(open_relay_observation(*hub, "relay-b"));
    const auto snapshot = read_status_snapshot(*hub);
    EXPECT_EQ(snapshot.status_text, "Connected");
    EXPECT_EQ(snapshot.identity_text, "identity 2");
    EXPECT_EQ(snapshot.home_session_text, "korvane1");
    EXPECT_EQ(snapshot.host_policy, HostPolicyRecord{3});
    ASSERT_TRUE(snapshot.dns_observation);
    EXPECT_EQ(snapshot.dns_observation->sequence, 2u);
    // One for registering, then one each for the status, the identity, the session text, the
    // policy, the binding, the observation and the opened relay. Setting the capacity adds none.
    EXPECT_EQ(notifications_after, 8);
}

// Run under the ThreadSanitizer preset too: sixteen writers of every kind
// beside a reader taking snapshots.
TEST(StatusHub, SixteenWritersBesideASnapshotReader) {
    auto clock = ManualClock::create();
    auto hub = new_status_hub(clock);
    // The observer runs on the writers' threads, several at a time, so its counter is atomic.
    std::atomic<std::uint64_t> notifications{0};
    set_status_observer(*hub, [&] { notifications.fetch_add(1, std::memory_order_relaxed); });
    // Enough for the four relays the writers open, so no open is refused for lack of room.
    set_relay_observation_capacity(*hub, 16);
    auto authorization = std::make_shared<FakeAuthorization>(5);
    // Bound before the threads start, since the observation writers would otherwise be refused.
    ASSERT_TRUE(install_home_client_authorization(*hub, authorization));

    constexpr int kWriters = 16;
    constexpr int kRounds = 400;
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        std::uint64_t last_generation = 0;
        std::uint64_t last_sent = 0;
        while (writing.load()) {
            // The text and the generation have to be read together; a snapshot that took them
            // apart could pair the text of one step with the number of another.
            const auto snapshot = read_status_snapshot(*hub);
            // Each status text names the generation it was stored with.
            if (snapshot.status_generation != 0 &&
                snapshot.status_text != "step " + std::to_string(snapshot.status_generation)) {
                ++torn;
            }
            // Neither number may go back from one snapshot to the next.
            if (snapshot.status_generation < last_generation || snapshot.packets_sent < last_sent) ++torn;
            last_generation = snapshot.status_generation;
            last_sent = snapshot.packets_sent;
        }
    });
    // Held over both the increment and the set, so that step n is stored as generation n. Without
    // it two writers could store step 6 before step 5, and the reader would count a mismatch that
    // the hub did not cause. It guards next_step as well.
    std::mutex status_order;
    std::uint64_t next_step = 0;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            const std::string relay = "relay-" + std::to_string(w);
            for (int round = 0; round < kRounds; ++round) {
                // Four writers of each kind: traffic, status, relay observations, and identity,
                // host policy and DNS observations together.
                switch (w % 4) {
                    case 0:
                        add_sent_traffic(*hub, 1, 100);
                        add_received_traffic(*hub, 2, 50);
                        count_dropped_packet(*hub);
                        clock->advance(std::chrono::microseconds(100));
                        break;
                    case 1: {
                        std::lock_guard order(status_order);
                        ++next_step;
                        set_connection_status(*hub, ConnectionPhase::Working, "step " + std::to_string(next_step));
                        break;
                    }
                    case 2:
                        (void)open_relay_observation(*hub, relay);
                        // The relay name belongs to this writer alone, so no other thread can
                        // close it between the open and this call. The classes run through 0, 1
                        // and 2, which leave, revoke and restore the verdict.
                        record_relay_access_change(
                            *hub, relay, RelayAssignment{.assignment_class = static_cast<std::uint16_t>(round % 3)});
                        // Closing in odd rounds makes the table shrink and grow while others use
                        // it; in between, the open finds the relay already there.
                        if (round % 2) close_relay_observation(*hub, relay);
                        break;
                    // The four writers of this kind offer the same sequences 1 to 400. One that
                    // comes late is simply not stored, so the results are ignored and 400 is what
                    // remains.
                    default:
                        set_device_identity_text(*hub, relay + "/" + std::to_string(round % 5));
                        set_host_report_record(*hub, HostPolicyRecord{static_cast<std::uint8_t>(round % 3)});
                        (void)set_home_dns_observation(*hub, *authorization,
                                                       observation(static_cast<std::uint64_t>(round + 1)));
                        count_refused_frame(*hub);
                        break;
                }
            }
        });
    }
    // The writers are joined before the flag is cleared, so the reader can take snapshots during
    // the whole run. Its own join comes before the mismatch count is read.
    for (auto& writer : writers)
        writer.join();
    writing = false;
    reader.join();

    EXPECT_EQ(torn.load(), 0);
    const auto snapshot = read_status_snapshot(*hub);
    // 16 / 4 writers times 400 rounds is 1,600 for each kind.
    constexpr std::uint64_t kPerKind = kWriters / 4 * kRounds;
    EXPECT_EQ(snapshot.packets_sent, kPerKind);
    EXPECT_EQ(snapshot.bytes_sent, kPerKind * 100);
    EXPECT_EQ(snapshot.packets_received, kPerKind * 2);
    EXPECT_EQ(snapshot.packets_dropped, kPerKind);
    EXPECT_EQ(snapshot.frames_refused, kPerKind);
    // Each step has a new text, so every set counted as a change and the generation equals the
    // number of sets.
    EXPECT_EQ(snapshot.status_generation, kPerKind);
    ASSERT_TRUE(snapshot.dns_observation);
    // The highest sequence offered wins, in whatever order the four writers came.
    EXPECT_EQ(snapshot.dns_observation->sequence, static_cast<std::uint64_t>(kRounds));
    EXPECT_FALSE(hub->any_section_poisoned());
}

}  // namespace
}  // namespace korvane::mesh_vpn::telemetry
