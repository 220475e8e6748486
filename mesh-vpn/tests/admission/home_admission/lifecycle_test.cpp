// A Home admission from its commit to its retirement, against one host: the
// lease addresses and the address capacity, the commit's re-checks of what
// changed after the decision, the replacement of a live session, the
// service loop's request classes, the confirmation before "accepted", the
// maintenance steps and the sharing view.

// Where g++ 12 inlines the join of a spawned task into its caller, it takes
// Asio's recycling frame allocator (in the runtime's headers) for a
// mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <thread>

#include "admission/home_admission/decision_fixture.hpp"
#include "mesh_vpn/admission/home_admission/lifecycle.hpp"
#include "mesh_vpn/admission/home_admission/sharing.hpp"

namespace korvane::mesh_vpn::admission::home_admission::testing {
namespace {

using namespace std::chrono_literals;

// Turns the outcome into one string, so a table row can name the expected error text, or "ok", and
// one comparison covers both success and the exact reason for a refusal.
std::string text_of(const std::expected<void, ServiceError>& outcome) {
    return outcome ? "ok" : errors::to_string(outcome.error());
}

// Starts from an initial request and overwrites what a renewal needs: the session the lease
// already has and the policy generation the client knows. The entry must hold a Home lease,
// because home() is dereferenced unchecked. Tests that need a Replace request change the operation
// on the result.
HomeAdmissionRequest renewal_of(const AdmissionEntryPtr& entry, std::uint8_t attempt) {
    auto request = initial_request(attempt);
    request.operation = HomeOperation::Renew;
    request.session_id = *home::require_home_session_id(entry->home()->authorization.home_session_id());
    request.known_policy_generation = kPolicyGeneration;
    return request;
}

// Counts live admissions, with or without a Home lease. The shared lock is held until the size has
// been read, because table_locked() does no locking for its caller here.
std::size_t admitted(DecisionHost& host) {
    std::shared_lock lock(host.context().table_mutex());
    return host.context().table_locked().identities.size();
}

// Looks the device up by the text of its identity and copies the shared pointer out under the
// lock. The caller can keep using the entry after another thread has taken it out of the table,
// but it may no longer be the current one by then.
AdmissionEntryPtr entry_of(DecisionHost& host, std::uint8_t device) {
    std::shared_lock lock(host.context().table_mutex());
    const auto& identities = host.context().table_locked().identities;
    const auto found = identities.find(device_identity(device).text());
    return found == identities.end() ? nullptr : found->second;
}

// Counts entries that have left the live tables and wait for finish_home_retirement.
std::size_t queued(DecisionHost& host) {
    std::shared_lock lock(host.context().table_mutex());
    return host.context().table_locked().retirement.size();
}

// Runs the decision alone and hands out its prepared admission without committing it. The result
// already holds a tunnel address, so dropping it or failing its commit changes the pool's free
// count.
PreparedHomeAdmission prepare(DecisionHost& host, HomeAdmissionRequest request, std::uint8_t device,
                              const TestSession& on) {
    auto outcome = host.run(std::move(request), device_identity(device), on);
    EXPECT_TRUE(outcome && std::holds_alternative<PreparedHomeAdmission>(*outcome)) << describe(outcome);
    return std::move(std::get<PreparedHomeAdmission>(*outcome));
}

// Two results are nested here: the outer one says whether the task itself ran to its end, the
// inner one whether the commit was accepted. They get different texts, so a task that failed
// cannot pass for a refused commit.
std::string commit_text(DecisionHost& host, PreparedHomeAdmission prepared) {
    auto joined = host.runtime.block_on(commit_home_admission(host.host->context, std::move(prepared)));
    if (!joined) return "commit task failed";
    return *joined ? "committed" : errors::to_string(joined->error());
}

TEST(HomeAdmissionLeases, AddressesComeLowestFirstWithTwinsUntilCapacityWhileRenewalsPass) {
    DecisionHost host;
    std::vector<AuthenticatedIdentity> devices;
    for (int n = 1; n <= 254; ++n)
        devices.push_back(device_identity(static_cast<std::uint8_t>(n)));
    host.approve(devices);
    auto session = host.session(0x11);

    std::vector<AdmissionEntryPtr> leases;
    for (int n = 1; n <= 253; ++n) {
        // Devices are admitted in order and each lease is kept in the vector, so no address
        // returns to the pool and device n must receive host number n + 1.
        auto entry = host.admit(initial_request(1), devices[n - 1], *session);
        ASSERT_NE(entry, nullptr) << "device " << n;
        leases.push_back(entry);
    }
    EXPECT_EQ(leases[0]->tunnel_ipv4(), (Ipv4Address{10, 77, 0, 2}));
    EXPECT_EQ(tcpip::ip_wire::to_string(leases[0]->tunnel_ipv6()), "fd77:a4c1:5e29::2");
    // Index 8 is device 9 with host number 10. The IPv4 text ends in 10 and its IPv6 twin in a,
    // the same number in hexadecimal, which the first lease, with 2 in both, could not show.
    EXPECT_EQ(leases[8]->tunnel_ipv4(), (Ipv4Address{10, 77, 0, 10}));
    EXPECT_EQ(tcpip::ip_wire::to_string(leases[8]->tunnel_ipv6()), "fd77:a4c1:5e29::a");
    EXPECT_EQ(leases[252]->tunnel_ipv4(), (Ipv4Address{10, 77, 0, 254}));
    EXPECT_EQ(host.context().address_pool()->free_count(), 0u);

    // Device 254 is approved but finds no free address. The text checks that this is reported as a
    // capacity error and not as a denied device.
    EXPECT_EQ(describe(host.run(initial_request(1), devices[253], *session)),
              "AddressCapacity: Home address capacity is exhausted");
    EXPECT_EQ(home_admission_request(host.context(), renewal_of(leases[0], 2), devices[0]),
              HomeRequestClass::CurrentSession);
    // With no address free, this passes only because a renewal keeps the lease it has. The outcome
    // is "confirmed" and not a prepared admission, so there is nothing to commit.
    EXPECT_EQ(describe(host.run(renewal_of(leases[0], 2), devices[0], *session)), "confirmed");
    EXPECT_EQ(text_of(confirm_home_lease(host.context(), leases[0])), "ok");
}

// One change made between the decision and the commit, with the error text the commit must answer.
// With password_client set, the device is admitted by password, so that a change to password
// access concerns it.
struct ChangeRow {
    std::string name;
    std::function<void(DecisionHost&, TestSession&)> change;
    std::string expected;
    bool password_client = false;
};

// Each row prepares an admission that would be valid, changes one thing and commits. A refused
// commit must leave the table entry as it was, give back the prepared address and leave the
// authorization unusable.
TEST(HomeAdmissionCommit, ChangeBetweenDecisionAndCommitFailsAndLeavesTablesAndAddress) {
    // The expected texts are part of the test, as they show which check refused. The two password
    // rows that call approve with an empty device list differ just in their flags, yet end in
    // different errors, so swapping the flags breaks both rows.
    const std::vector<ChangeRow> rows{
        {"paired device revoked",
         [](DecisionHost& h, TestSession&) {
             auto lists = std::make_shared<HomeDeviceAccessLists>();
             lists->deny_in_force = true;
             // Device 1 is the device being admitted. It is denied by its key bytes, the same form
             // the request class test uses for its deny list.
             lists->deny.insert(device_identity(1).key().bytes());
             h.context().set_device_access_lists(lists);
         },
         "service state error: Home admission predecessor or policy changed"},
        {"new access password",
         [](DecisionHost& h, TestSession&) { ASSERT_TRUE(h.install_password("another password")); },
         "service state error: Home admission predecessor or policy changed", true},
        {"password access withdrawn", [](DecisionHost& h, TestSession&) { h.approve({}, true, false); },
         "service state error: Home admission predecessor or policy changed", true},
        {"approval record for password access unconfirmed",
         [](DecisionHost& h, TestSession&) { h.approve({}, false, true); },
         "service state error: Home admission changed while preparing", true},
        {"new policy generation",
         [](DecisionHost& h, TestSession&) {
             auto policy = home_policy(true);
             // One above the generation in force when the decision was made is enough: the commit
             // refuses although nothing else in the policy was changed.
             policy.generation.value = kPolicyGeneration + 1;
             h.context().set_home_host_policy(policy);
         },
         "service state error: Home admission predecessor or policy changed"},
        {"predecessor replaced by another commit",
         [](DecisionHost& h, TestSession&) {
             // The same device is admitted over a second session while the first admission is
             // still only prepared. The prepared one expected no predecessor, so it must not
             // overwrite the entry that got in first.
             auto other = h.session(0x22);
             ASSERT_NE(h.admit(initial_request(9), device_identity(1), *other), nullptr);
         },
         "service state error: Home admission predecessor or policy changed"},
        {"approval withdrawn", [](DecisionHost& h, TestSession&) { h.approve({}); },
         "service state error: Home admission changed while preparing"},
        {"endpoint gone", [](DecisionHost& h, TestSession&) { h.link->live = false; },
         "security validation failed: Home payload has no matching live authenticated endpoint"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new host for each row keeps changed lists, policy and approval from reaching the next
        // row.
        DecisionHost host;
        // The password has to be installed and the password route required before the decision, or
        // the device would not be admitted the way these rows are about.
        if (row.password_client) {
            ASSERT_TRUE(host.install_password());
            host.require_password_route();
        }
        auto session = host.session(0x11);
        auto request = initial_request(1);
        if (row.password_client) request.access_password = "correct horse";
        auto prepared = prepare(host, std::move(request), 1, *session);
        // The authorization and the address are copied out now, because the commit below takes the
        // prepared admission by move and both are checked after it has failed.
        const auto authorization = prepared.authorization;
        const auto address = prepared.address.address();

        row.change(host, *session);
        // Read after the change and not before it, since the change may itself admit an entry, as
        // the predecessor row does. What is checked is that the commit adds nothing to that state.
        const auto before = entry_of(host, 1);
        const auto free_before = host.context().address_pool()->free_count();
        EXPECT_EQ(commit_text(host, std::move(prepared)), row.expected);
        EXPECT_EQ(entry_of(host, 1), before);
        // The prepared admission still held its address when free_before was read, so the failed
        // commit must raise the count by exactly one. In the predecessor row 253 addresses drop to
        // 252 with the preparation and to 251 with the rival admission, then rise to 252.
        EXPECT_EQ(host.context().address_pool()->free_count(), free_before + 1);
        EXPECT_TRUE(host.context().address_pool()->is_free(address));
        // The client could still hold a copy of this authorization, so a failed commit has to make
        // it unusable and not just drop it.
        EXPECT_FALSE(check_home_authorization_current(authorization));
    }
}

// Takes a flow permit of `authorization` into `held`.
rt::Task<void> hold_flow(home_authorization::HomeAuthorization authorization,
                         std::optional<home_authorization::HomeFlowPermit>& held) {
    // The authorization is taken by value and so lives in the coroutine's own frame across the
    // wait. The optional belongs to the caller and must outlive the task. If no permit is granted
    // it stays empty, which the caller has to check.
    auto acquiring = home_authorization::acquire_home_flow_permit(authorization);
    auto permit = co_await std::move(acquiring);
    if (permit) held.emplace(std::move(*permit));
}

// A flow permit held by the test stands for traffic still running on the old session. While it
// exists the commit may cancel the old authorization but must not publish the new entry, so the
// two sessions do not serve the device at the same time.
TEST(HomeAdmissionCommit, ReplaceEndsThePreviousSessionsFlowsBeforeTheNewEntryAppears) {
    DecisionHost host;
    auto first = host.session(0x11);
    const auto old_entry = host.admit(initial_request(1), device_identity(1), *first);
    ASSERT_NE(old_entry, nullptr);
    const auto old_authorization = old_entry->home()->authorization;
    std::optional<home_authorization::HomeFlowPermit> flow;
    host.runtime.block_on(hold_flow(old_authorization, flow));
    ASSERT_TRUE(flow.has_value());

    auto second = host.session(0x22);
    auto request = renewal_of(old_entry, 2);
    // The request still names the old session but arrives over the second one, which makes it a
    // replacement from a new connection.
    request.operation = HomeOperation::Replace;
    auto prepared = prepare(host, std::move(request), 1, *second);
    EXPECT_EQ(prepared.replaces, old_entry);

    // Spawned and not run with block_on: the commit waits for a permit that this same thread
    // releases further down, so blocking here would not return.
    auto committing = host.runtime.spawn(commit_home_admission(host.host->context, std::move(prepared)));
    host.runtime.run_until_idle();
    EXPECT_FALSE(committing.is_finished()) << "the commit waits for the running flow";
    // Cancelling comes before waiting. If the order were reversed, new flows could keep starting
    // on the old session and the wait might not end.
    EXPECT_TRUE(home_authorization::is_home_authorization_cancelled(old_authorization));
    EXPECT_EQ(entry_of(host, 1), old_entry) << "no new entry while the old session's flow runs";

    // Dropping the permit ends the flow, which is the one thing the commit is waiting for.
    flow.reset();
    host.runtime.run_until_idle();
    ASSERT_TRUE(committing.is_finished());
    // Three layers are opened one after the other: whether the task can be joined, whether it ran
    // to its end, and whether the commit accepted the admission.
    auto joined = committing.try_join();
    ASSERT_TRUE(joined && *joined);
    const auto& committed = **joined;
    ASSERT_TRUE(committed) << errors::to_string(committed.error());
    const auto new_entry = *committed;
    EXPECT_EQ(entry_of(host, 1), new_entry);
    EXPECT_NE(new_entry->tunnel_ipv4(), old_entry->tunnel_ipv4());
    EXPECT_EQ(text_of(confirm_home_lease(host.context(), new_entry)), "ok");
    EXPECT_EQ(queued(host), 1u) << "the replaced lease waits for retirement";
}

// The class is chosen before any decision is run. A renewal that names the live session is
// recognised before the access lists are looked at; anything else is sorted by the lists into the
// paired or the password route.
TEST(HomeAdmissionRequestClass, RenewalOfTheLiveSessionSkipsTheListsAndOthersTakeTheirRoute) {
    DecisionHost host;
    auto session = host.session(0x11);
    const auto entry = host.admit(initial_request(1), device_identity(1), *session);
    ASSERT_NE(entry, nullptr);
    // Takes effect after device 1 has been admitted, so the device has a live session and is
    // denied at the same time.
    auto deny_device_1 = [&] {
        auto lists = std::make_shared<HomeDeviceAccessLists>();
        lists->deny_in_force = true;
        lists->deny.insert(device_identity(1).key().bytes());
        host.context().set_device_access_lists(lists);
    };
    // Same device and same operation, but a session id that is not the live one. It must not gain
    // the exemption of the live session, so the deny list applies to it.
    auto other_session = renewal_of(entry, 2);
    other_session.session_id = test_support::session(4);

    struct Case {
        std::string name;
        HomeAdmissionRequest request;
        std::uint8_t device;
        HomeRequestClass expected;
    };
    deny_device_1();
    const std::vector<Case> cases{
        {"renewal of the live session", renewal_of(entry, 2), 1, HomeRequestClass::CurrentSession},
        {"renewal of another session, denied", other_session, 1, HomeRequestClass::PasswordRoute},
        {"initial, denied", initial_request(3), 1, HomeRequestClass::PasswordRoute},
        {"initial of another device", initial_request(3), 2, HomeRequestClass::PairedRoute},
    };
    for (const auto& c : cases)
        EXPECT_EQ(home_admission_request(host.context(), c.request, device_identity(c.device)), c.expected) << c.name;

    // The argument is the allow list in force: device 2 is on it and keeps the paired route,
    // device 3 is not and must use the password.
    host.require_password_route({device_identity(2)});
    EXPECT_EQ(home_admission_request(host.context(), initial_request(3), device_identity(2)),
              HomeRequestClass::PairedRoute);
    EXPECT_EQ(home_admission_request(host.context(), initial_request(3), device_identity(3)),
              HomeRequestClass::PasswordRoute);
    // Without an argument the allow list is in force but empty, which admits no device by pairing.
    // Device 2, paired a moment ago, now takes the password route; an empty list does not mean
    // that there is no restriction.
    host.require_password_route();
    EXPECT_EQ(home_admission_request(host.context(), initial_request(3), device_identity(2)),
              HomeRequestClass::PasswordRoute)
        << "an empty allow list in force";
}

// Builds an admission without a Home lease. It takes its address from the same pool as the Home
// leases, so a free one must be left, and it is not in the table until insert() is called.
AdmissionEntryPtr classic_entry(DecisionHost& host, std::uint8_t device) {
    return std::make_shared<AdmissionEntry>(
        device_identity(device), std::move(*allocate_vpn_host_address(host.context().address_pool())),
        std::vector<ClientRoute>{}, std::nullopt, admission_clock_millis(host.context()));
}

// The write guard lives to the end of the function and so covers the whole insertion. Callers must
// not hold the table lock already.
void insert(DecisionHost& host, const AdmissionEntryPtr& entry) {
    AdmissionTableWrite table(host.context());
    insert_admission(*table, entry);
}

// Each row keeps a pointer to an entry and then changes the table, the time or the authorization
// around it. Holding the pointer proves nothing: the entry has to be the one the table names now,
// recently active and still authorized.
TEST(HomeAdmissionConfirm, OnlyTheCurrentEntryWithinItsIdleLimitAndAuthorizationPasses) {
    const std::string gone = "security validation failed: Home lease is no longer current";
    struct Case {
        std::string name;
        // Sets the host up and answers the entry to confirm.
        std::function<AdmissionEntryPtr(DecisionHost&, TestSession&)> setup;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"empty table",
         [](DecisionHost& h, TestSession& s) {
             auto entry = h.admit(initial_request(1), device_identity(1), s);
             AdmissionTableWrite table(h.context());
             // The entry is taken out of the table but stays alive through the pointer that is
             // returned, so the confirmation must look at the table to refuse it.
             evict_admission(*table, entry);
             return entry;
         },
         gone},
        {"identity admitted again",
         [](DecisionHost& h, TestSession& s) {
             auto entry = h.admit(initial_request(1), device_identity(1), s);
             // A second entry under the same identity takes the first one's place. A lookup by
             // identity alone would succeed here, so the confirmation has to compare the entry
             // itself.
             auto again = classic_entry(h, 1);
             insert(h, again);
             return entry;
         },
         gone},
        {"last activity none",
         [](DecisionHost& h, TestSession& s) {
             auto entry = h.admit(initial_request(1), device_identity(1), s);
             // An entry with no recorded activity counts as gone, not as one that has just been
             // active.
             entry->last_activity().store(kNoAdmissionTime);
             return entry;
         },
         gone},
        {"home lease idle 59,999 ms",
         [](DecisionHost& h, TestSession& s) {
             auto entry = h.admit(initial_request(1), device_identity(1), s);
             // The idle limit of a Home lease is 60,000 ms and the limit itself is already too
             // late: 59,999 ms passes here and 60,000 ms fails in the next row.
             h.clock->advance(59'999ms);
             return entry;
         },
         "ok"},
        {"home lease idle 60,000 ms",
         [](DecisionHost& h, TestSession& s) {
             auto entry = h.admit(initial_request(1), device_identity(1), s);
             h.clock->advance(60'000ms);
             return entry;
         },
         gone},
        {"lease-less entry idle 29,999 ms, no authorization to check",
         [](DecisionHost& h, TestSession&) {
             auto entry = classic_entry(h, 1);
             insert(h, entry);
             // An entry without a Home lease has half the limit, 30,000 ms, with the same edge:
             // 29,999 ms passes and 30,000 ms does not.
             h.clock->advance(29'999ms);
             return entry;
         },
         "ok"},
        {"lease-less entry idle 30,000 ms",
         [](DecisionHost& h, TestSession&) {
             auto entry = classic_entry(h, 1);
             insert(h, entry);
             h.clock->advance(30'000ms);
             return entry;
         },
         gone},
        {"authorization cancelled",
         [](DecisionHost& h, TestSession& s) {
             auto entry = h.admit(initial_request(1), device_identity(1), s);
             // The entry is still current and active, so the refusal comes from the authorization
             // and has its own text, which asks for a renewal and does not call the lease gone.
             home_authorization::cancel_home_authorization(entry->home()->authorization);
             return entry;
         },
         "Home authorization needs to be renewed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecisionHost host;
        auto session = host.session(0x11);
        const auto entry = c.setup(host, *session);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(text_of(confirm_home_lease(host.context(), entry)), c.expected);
    }
}

// When the host's approval lapses, one maintenance step must end the leases of both devices, while
// the admission without a Home lease stays. Ended leases are handed out by every later step until
// they are finished, so a caller that was interrupted gets them again.
TEST(HomeAdmissionMaintenance, LapsedApprovalEndsEveryLeaseInOneStepAndQueuedEntriesStayUntilFinished) {
    DecisionHost host;
    host.approve({device_identity(1), device_identity(2)});
    auto session = host.session(0x11);
    const auto one = host.admit(initial_request(1), device_identity(1), *session);
    const auto two = host.admit(initial_request(1), device_identity(2), *session);
    ASSERT_TRUE(one && two);
    const auto classic = classic_entry(host, 3);
    insert(host, classic);

    // Valid until exactly now.
    {
        // The record is copied, changed and stored again, so everything but its end stays as
        // approved. An end equal to the present instant already counts as lapsed.
        auto record = *host.context().host_approval_record();
        record.valid_until = host.clock->now();
        host.context().set_host_approval_record(record);
    }
    auto list = run_admission_maintenance(host.context());
    EXPECT_FALSE(host.context().host_approval_record().has_value());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(admitted(host), 1u) << "only the lease-less admission stays";
    EXPECT_TRUE(home_authorization::is_home_authorization_cancelled(one->home()->authorization));
    EXPECT_TRUE(home_authorization::is_home_authorization_cancelled(two->home()->authorization));

    // Returned again until finished; a lease-less entry finishes nothing.
    EXPECT_EQ(run_admission_maintenance(host.context()).size(), 2u);
    // The entry without a Home lease is not in the queue. Finishing it must be harmless, which is
    // why the count further down drops by one and not by two.
    finish_home_retirement(host.context(), classic);
    finish_home_retirement(host.context(), one);
    const auto rest = run_admission_maintenance(host.context());
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], two);

    // A later entry queued under the same session is not removed by
    // finishing the earlier one.
    auto later =
        std::make_shared<AdmissionEntry>(device_identity(2), two->home(), admission_clock_millis(host.context()));
    {
        // Inserting and at once evicting puts the new entry into the retirement queue. It shares
        // the Home lease of the earlier entry and so its session, which makes the session alone
        // too weak a key for finishing.
        AdmissionTableWrite table(host.context());
        insert_admission(*table, later);
        evict_admission(*table, later);
    }
    // Finishing must compare the entry as well as the session. If it went by session alone, this
    // call would remove the later entry and its retirement would be skipped.
    finish_home_retirement(host.context(), two);
    ASSERT_EQ(queued(host), 1u);
    finish_home_retirement(host.context(), later);
    EXPECT_EQ(queued(host), 0u);
}

// An ended lease keeps its address until the last pointer to its entry is gone. Leaving the table
// and being finished are not enough, so the address cannot go to another device while something
// still uses the old entry.
TEST(HomeAdmissionMaintenance, EndAllLeasesAndIdleSweepQueueLeasesAndReturnAddressesOnceDropped) {
    DecisionHost host;
    auto session = host.session(0x11);
    auto entry = host.admit(initial_request(1), device_identity(1), *session);
    ASSERT_NE(entry, nullptr);
    const auto address = entry->tunnel_ipv4();
    // The epoch is read before the change so that its rise can be checked; ending the leases must
    // be visible to those who watch it.
    const auto epoch = host.context().change_epoch();
    end_all_home_leases(host.context());
    EXPECT_GT(host.context().change_epoch(), epoch);
    EXPECT_EQ(admitted(host), 0u);
    auto list = run_admission_maintenance(host.context());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(host.context().address_pool()->is_free(address)) << "the address stays with the queued lease";
    finish_home_retirement(host.context(), list[0]);
    // Three holders are released one by one: the queue by finishing, the returned list by this
    // call and the test's own pointer below. The address becomes free with the last of them.
    list.clear();
    EXPECT_FALSE(host.context().address_pool()->is_free(address)) << "the test still holds the entry";
    entry.reset();
    EXPECT_TRUE(host.context().address_pool()->is_free(address));

    // An idle admission is swept by the maintenance step, which tells the
    // watchers.
    auto idle = host.admit(initial_request(2), device_identity(1), *session);
    ASSERT_NE(idle, nullptr);
    host.clock->advance(60s);
    const auto before_sweep = host.context().change_epoch();
    // The list is reused for the next round. This time no lease was ended by hand: 60 seconds
    // without activity reach the idle limit, and the maintenance step itself evicts the entry and
    // queues it.
    list = run_admission_maintenance(host.context());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], idle);
    EXPECT_GT(host.context().change_epoch(), before_sweep);
}

// The wait ends on whichever comes first: a queued retirement, a change, the end of the approval
// record or the next idle expiry. Time is moved by hand and the runtime is run after each move, so
// both sides of each instant can be checked.
TEST(HomeAdmissionMaintenance, WaitCompletesAtOnceOnAQueuedRetirementElseOnChangeOrTheEarliestInstant) {
    DecisionHost host;
    auto& runtime = host.runtime;
    // A change nobody waited for wakes the next wait at once.
    host.context().set_host_approval_record(std::nullopt);
    auto stored = runtime.spawn(wait_admission_maintenance(host.host->context));
    runtime.run_until_idle();
    EXPECT_TRUE(stored.is_finished());

    // No record, nothing scheduled, nothing queued: only a change wakes it.
    auto waiting = runtime.spawn(wait_admission_maintenance(host.host->context));
    // The spawned task needs this run to reach its wait before the clock moves; otherwise the year
    // would pass before it had started waiting.
    runtime.run_until_idle();
    host.clock->advance(std::chrono::hours(24 * 365));
    runtime.run_until_idle();
    EXPECT_FALSE(waiting.is_finished());
    notify_admission_changed(host.context());
    runtime.run_until_idle();
    EXPECT_TRUE(waiting.is_finished());

    // The record's valid-until instant.
    host.approve({device_identity(1)});
    // Approving the device is itself a change and is remembered for the next wait. This wait uses
    // it up, so that the one spawned below can be woken by nothing but time.
    runtime.block_on(wait_admission_maintenance(host.host->context));
    auto until_record = runtime.spawn(wait_admission_maintenance(host.host->context));
    runtime.run_until_idle();
    // The approval lasts one hour from the moment it is given: after 59 minutes the wait goes on,
    // and the next minute ends it.
    host.clock->advance(59min);
    runtime.run_until_idle();
    EXPECT_FALSE(until_record.is_finished());
    host.clock->advance(1min);
    runtime.run_until_idle();
    EXPECT_TRUE(until_record.is_finished());

    // The next expiry comes before the record's end.
    host.approve({device_identity(1)});
    auto session = host.session(0x11);
    auto entry = host.admit(initial_request(1), device_identity(1), *session);
    ASSERT_NE(entry, nullptr);
    // Approval and admission have both left a change behind. One wait uses it up, as before, so
    // that the next one measures the expiry.
    runtime.block_on(wait_admission_maintenance(host.host->context));
    auto until_expiry = runtime.spawn(wait_admission_maintenance(host.host->context));
    runtime.run_until_idle();
    // The lease expires 60,000 ms after its admission, long before the hour of the record. At
    // 59,999 ms the wait still runs, and one more millisecond ends it.
    host.clock->advance(59'999ms);
    runtime.run_until_idle();
    EXPECT_FALSE(until_expiry.is_finished());
    host.clock->advance(1ms);
    runtime.run_until_idle();
    EXPECT_TRUE(until_expiry.is_finished());

    // A queued retirement: at once.
    end_all_home_leases(host.context());
    auto at_once = runtime.spawn(wait_admission_maintenance(host.host->context));
    runtime.run_until_idle();
    EXPECT_TRUE(at_once.is_finished());
}

// The view answers just for a device with a current Home lease. Asking about an idle lease also
// retires it, so a query can change the tables.
TEST(HomeSharingView, CurrentLeaseIsAMemberAndAnIdleOneIsRetired) {
    DecisionHost host;
    auto session = host.session(0x11);
    const auto entry = host.admit(initial_request(1), device_identity(1), *session);
    ASSERT_NE(entry, nullptr);
    *entry->home()->sharing_visibility->write() = 2;

    // The visibility was written through the lease just before, so finding 2 here shows that the
    // view reads the lease's present value and not a default.
    const auto member = home_sharing_admission(host.context(), device_identity(1));
    ASSERT_TRUE(member.has_value());
    EXPECT_EQ(member->identity, device_identity(1));
    EXPECT_EQ(member->session, entry->home());
    EXPECT_EQ(member->visibility, 2);
    EXPECT_FALSE(home_sharing_admission(host.context(), device_identity(2)).has_value());

    const auto classic = classic_entry(host, 3);
    insert(host, classic);
    // The device is admitted and present in the table, but without a Home lease there is no
    // session to share, so the answer is empty.
    EXPECT_FALSE(home_sharing_admission(host.context(), device_identity(3)).has_value()) << "no Home lease";

    host.clock->advance(60s);
    // No maintenance step runs in this test. The query finds the lease at its 60 second limit and
    // moves it to the retirement queue itself, which the two checks below confirm.
    EXPECT_FALSE(home_sharing_admission(host.context(), device_identity(1)).has_value());
    EXPECT_EQ(entry_of(host, 1), nullptr);
    EXPECT_EQ(queued(host), 1u);
}

// What must hold of the tables at any moment, as plain sets: no tunnel
// address held by two entries, live or waiting for retirement; one live
// entry per device, which its session names; every live lease still holds
// its address. Answers the first fault found, or "".
std::string table_fault(DecisionHost& host) {
    // One shared lock is held over all the checks, so the three maps are compared at a single
    // moment. Taking it anew for each map would report changes in between as faults.
    std::shared_lock lock(host.context().table_mutex());
    const AdmissionTable& table = host.context().table_locked();
    std::set<std::uint32_t> held;
    std::set<const AdmissionEntry*> seen;
    auto hold = [&](const AdmissionEntryPtr& entry) -> std::string {
        // An entry met a second time is skipped, so it is not reported as sharing its address with
        // itself.
        if (!seen.insert(entry.get()).second) return "";
        const auto octets = entry->tunnel_ipv4().octets();
        const std::uint32_t address = (std::uint32_t{octets[2]} << 8) | octets[3];
        if (!held.insert(address).second)
            return "address held twice: " + tcpip::ip_wire::to_string(entry->tunnel_ipv4());
        // Queued leases pass through here as well as live ones, so a lease that gives up its
        // address while waiting for retirement is reported too.
        if (entry->home() && !entry->home()->address->holds()) return "a lease without its address";
        return "";
    };
    for (const auto& [identity, entry] : table.identities)
        if (auto fault = hold(entry); !fault.empty()) return fault;
    for (const auto& [session, entry] : table.retirement)
        if (auto fault = hold(entry); !fault.empty()) return fault;
    std::set<std::string> named;
    for (const auto& [session, entry] : table.sessions) {
        if (!named.insert(entry->identity().text()).second) return "two live sessions of one device";
        const auto current = table.identities.find(entry->identity().text());
        if (current == table.identities.end() || current->second != entry) return "a session of an entry gone";
    }
    // Each session was found to name a different device that is in the identity map. Equal sizes
    // therefore mean that no live entry is left without a session.
    if (named.size() != table.identities.size()) return "a live entry its session does not name";
    return "";
}

// Sixteen threads admit, replace and renew one device each while another thread moves time, lapses
// the approval and ends leases. Single requests may fail, as their lease can be ended under them;
// what is tested is that the tables are consistent after every step and empty at the end.
TEST(HomeAdmissionModel, DevicesAdmittingOnThreadsWhileMaintenanceRunsKeepAddressesAndEntriesConsistent) {
    constexpr int kDevices = 16;
    DecisionHost host;
    std::vector<AuthenticatedIdentity> devices;
    for (int n = 1; n <= kDevices; ++n)
        devices.push_back(device_identity(static_cast<std::uint8_t>(n)));
    host.approve(devices);
    std::atomic<bool> stop{false};
    std::mutex faults_mutex;
    std::vector<std::string> faults;
    auto check = [&] {
        // Threads only record a fault and go on. The list has its own mutex, taken after
        // table_fault has released the table lock, so the two are not held together.
        if (auto fault = table_fault(host); !fault.empty()) {
            std::lock_guard lock(faults_mutex);
            faults.push_back(fault);
        }
    };
    std::atomic<int> committed{0};

    std::vector<std::thread> workers;
    for (int d = 0; d < kDevices; ++d) {
        // The device number is captured by value because the loop goes on changing it. Everything
        // else is captured by reference and outlives the threads, which are joined before the test
        // returns.
        workers.emplace_back([&, d] {
            rt::Runtime runtime{rt::Runtime::current_thread("model-device")};
            // A fixed seed for each device repeats its sequence of random numbers in every run.
            // The interleaving of the threads still varies, and with it the outcomes.
            std::mt19937 random(1000 + d);
            const auto device = devices[d];
            std::uint8_t attempt = 1;
            for (int step = 0; step < 40; ++step) {
                auto session = host.session(static_cast<std::uint8_t>(random()));
                // The attempt number is raised before use, so the 40 steps use 2 to 41: no number
                // repeats for a device and all fit in one byte.
                auto request = initial_request(++attempt);
                // A snapshot that maintenance may make stale at once. Without a current entry the
                // request stays an initial one, whatever was drawn, because replacing and renewing
                // need a session to name.
                const auto current = entry_of(host, static_cast<std::uint8_t>(d + 1));
                const int op = static_cast<int>(random() % 3);
                if (current && op == 1) {
                    request = renewal_of(current, attempt);
                    request.operation = HomeOperation::Replace;
                } else if (current && op == 2) {
                    request = renewal_of(current, attempt);
                }
                auto deciding = host.decide(std::move(request), device, *session);
                auto outcome = runtime.block_on(std::move(deciding));
                // A refusal is no fault here, and a renewal that was confirmed has nothing to
                // commit. Just a prepared admission goes on to the commit.
                if (outcome && *outcome && std::holds_alternative<PreparedHomeAdmission>(**outcome)) {
                    auto committing = commit_home_admission(host.host->context,
                                                            std::move(std::get<PreparedHomeAdmission>(**outcome)));
                    auto result = runtime.block_on(std::move(committing));
                    if (result && *result) {
                        ++committed;
                        (void)confirm_home_lease(host.context(), **result);
                    }
                }
                check();
            }
        });
    }
    std::thread maintenance([&] {
        rt::Runtime runtime{rt::Runtime::current_thread("model-maintenance")};
        std::mt19937 random(77);
        while (!stop.load()) {
            switch (random() % 4) {
                case 0:
                    // At most 39,999 ms, less than the 60 second idle limit, so one jump leaves a
                    // lease that was just active alive while several in a row expire it. The
                    // approval is given again so that the moved clock does not use it up.
                    host.clock->advance(std::chrono::milliseconds(random() % 40'000));
                    host.approve(devices);
                    break;
                case 1: {
                    // Sets the end of the approval to now, so the maintenance step below finds it
                    // lapsed and ends every Home lease. The record may be missing if an earlier
                    // round lapsed it and none has approved since.
                    auto record = host.context().host_approval_record();
                    if (record) {
                        record->valid_until = host.clock->now();
                        host.context().set_host_approval_record(record);
                    }
                    break;
                }
                case 2: end_all_home_leases(host.context()); break;
                // Approving again also brings back the approval after a round that lapsed it;
                // without this the devices would be refused for the rest of the run.
                default: host.approve(devices); break;
            }
            for (const auto& entry : run_admission_maintenance(host.context()))
                finish_home_retirement(host.context(), entry);
            check();
            std::this_thread::yield();
        }
    });
    // The workers are joined before the stop flag is set, so maintenance runs alongside all of
    // their steps.
    for (auto& worker : workers)
        worker.join();
    stop = true;
    maintenance.join();

    // The message is evaluated just when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(faults.empty()) << faults.front();
    // More than 16 of at most 640 steps must have committed. Otherwise the run could pass with
    // nearly every request refused and nothing tested.
    EXPECT_GT(committed.load(), kDevices) << "the run admitted devices";
    // With all threads ended, one last round ends and finishes whatever is left. The checks below
    // then find any entry or address that was lost on the way.
    end_all_home_leases(host.context());
    for (const auto& entry : run_admission_maintenance(host.context()))
        finish_home_retirement(host.context(), entry);
    EXPECT_EQ(admitted(host), 0u);
    EXPECT_EQ(queued(host), 0u);
    EXPECT_EQ(host.context().address_pool()->free_count(), kLeasedAddressCount);
    for (int k = 2; k <= 254; ++k)
        EXPECT_TRUE(host.context().address_pool()->is_free(Ipv4Address{10, 77, 0, static_cast<std::uint8_t>(k)}));
}

}  // namespace
}  // namespace korvane::mesh_vpn::admission::home_admission::testing
