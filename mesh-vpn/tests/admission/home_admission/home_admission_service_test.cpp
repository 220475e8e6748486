// The Home admission decision against one host: a table of requests and
// host states with the outcome each gets, the per-device serialization of
// concurrent decisions, a decision dropped while it waits, the password
// events, and the rejection message that travels.

// Where g++ 12 inlines the join of a spawned decision into its caller, it
// takes Asio's recycling frame allocator (in the runtime's headers) for a
// mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "admission/home_admission/decision_fixture.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "platform/logging/test_sink.hpp"

namespace korvane::mesh_vpn::admission::home_admission::testing {
namespace {

using namespace std::chrono_literals;
using home_helper::HomePolicyMode;

// A failed ASSERT returns from this helper alone: the failure is recorded and the calling row or
// test carries on.
void install_password(DecisionHost& host) {
    ASSERT_TRUE(host.install_password());
}

// A live admission of device 1 made on session 0x11 with attempt 1.
struct Live {
    // Kept so that a later request can go out on the very endpoint the admission was made on, as
    // the row "replace on the same endpoint" does.
    std::shared_ptr<TestSession> session;
    // Null when the decision prepared nothing or its commit failed.
    AdmissionEntryPtr entry;
};
// Runs both steps, decision and commit, through DecisionHost::admit. ASSERT cannot be used in a
// function that returns a value, so a failure is recorded with EXPECT and the null entry is handed
// back.
Live admit_device(DecisionHost& host) {
    auto session = host.session(0x11);
    auto entry = host.admit(initial_request(1), device_identity(1), *session);
    EXPECT_NE(entry, nullptr) << "the device's first admission";
    return {session, entry};
}

// Builds a renewal that matches the live admission in every respect the decision compares: its
// session id, the policy generation, and the default mode and DNS choice that initial_request also
// gave the admission. Rows then change one field to see that field refused. `attempt` has to
// differ from the admitting attempt, 1 for admit_device, or the request reads as a retry of it.
// The entry must be non-null and hold a Home part.
HomeAdmissionRequest renewal_of(const AdmissionEntryPtr& entry, std::uint8_t attempt) {
    auto request = initial_request(attempt);
    request.operation = HomeOperation::Renew;
    request.session_id = *home::require_home_session_id(entry->home()->authorization.home_session_id());
    request.known_policy_generation = kPolicyGeneration;
    return request;
}

// Counts the devices in the admission table. The shared lock lives until the size has been read,
// since table_locked() expects the table mutex to be held by its caller.
std::size_t admitted_devices(DecisionHost& host) {
    std::shared_lock lock(host.context().table_mutex());
    return host.context().table_locked().identities.size();
}

// One case of the table. The host is built from `options`, then `host_state` runs, then `request`
// edits a default initial request, and only then is the decision made.
struct Row {
    std::string name;
    // Runs before the request and its session exist, so it can change only the host.
    std::function<void(DecisionHost&)> host_state;
    // Edits the request; may admit first. The last argument is the session
    // the request goes on (a fresh one unless the row replaces it).
    std::function<void(DecisionHost&, HomeAdmissionRequest&, std::shared_ptr<TestSession>&)> request;
    // Compared in full with the text of describe(), so both the refusal's kind and its wording are
    // fixed here.
    std::string expected;
    // Access mode and policy go into the context when DecisionHost is constructed, so they are
    // given here and not in `host_state`.
    DecisionHost::Options options{};
    // The state byte that the row's TestHostLink reports to the decision.
    std::uint8_t host_link = kHostLinkReady;
};

const auto kNothing = [](DecisionHost&) {};
// Leaves the request as initial_request(1) made it, on the fresh session.
const auto kInitial = [](DecisionHost&, HomeAdmissionRequest&, std::shared_ptr<TestSession>&) {};

// Each row gets its own host, so nothing carries over from one to the next. Rows where two
// conditions apply also fix which check answers first: with no approval record on a LAN-only host,
// a home internet request is refused as HostLanOnly, not as PolicyPending.
TEST(HomeAdmissionDecision, EachRequestAndHostStateGetsItsOutcome) {
    const std::vector<Row> rows = {
        {"all capabilities", kNothing, kInitial, "prepared"},
        {"extra supported capability", kNothing, [](auto&, auto& r, auto&) { r.supported_capabilities = 0x3f; },
         "prepared"},
        {"required capabilities 63", kNothing,
         [](auto&, auto& r, auto&) {
             // 63 is 0x3f, the same supported set that the row above prepares with, so the refusal
             // here comes from the required set alone.
             r.supported_capabilities = 63;
             r.required_capabilities = 63;
         },
         "UpdateRequired: Home protocol capabilities require an update"},
        {"a supported capability missing", kNothing, [](auto&, auto& r, auto&) { r.supported_capabilities = 0x0f; },
         "UpdateRequired: Home protocol capabilities require an update"},
        {"version 2", kNothing, [](auto&, auto& r, auto&) { r.version = 2; },
         "UpdateRequired: Home protocol capabilities require an update"},
        {"host link pending",
         kNothing,
         kInitial,
         "AccessDenied(PolicyPending): This home host is not ready. Start the host and retry.",
         {},
         kHostLinkPending},
        {"host not linked",
         kNothing,
         kInitial,
         "AccessDenied(HostNotLinked): This home host is not linked to a Korvane account. Open the host "
         "administration and link it, then retry.",
         {},
         kHostLinkNotLinked},
        {"home internet on a LAN-only host, before the record is read",
         [](DecisionHost& h) { h.context().set_host_approval_record(std::nullopt); },
         [](auto&, auto& r, auto&) { r.mode = HomePolicyMode::HomeInternet; },
         "HomeInternetRefused(HostLanOnly): This home host allows only home network access",
         {.access = config::HostAccessMode::lan_only}},
        {"no approval record", [](DecisionHost& h) { h.context().set_host_approval_record(std::nullopt); }, kInitial,
         "AccessDenied(PolicyPending): The home host is still confirming this device with Korvane"},
        {"empty approved set", [](DecisionHost& h) { h.approve({}); }, kInitial,
         "AccessDenied(DeviceNotAllowed): This device is not allowed"},
        {"another device approved", [](DecisionHost& h) { h.approve({device_identity(2)}); }, kInitial,
         "AccessDenied(DeviceNotAllowed): This device is not allowed"},
        {"expired record", [](DecisionHost& h) { h.clock->advance(1h); }, kInitial,
         "AccessDenied(PolicyPending): The home host is still confirming this device with Korvane"},
        {"unconfirmed record", [](DecisionHost& h) { h.approve({device_identity(1)}, false); }, kInitial,
         "AccessDenied(PolicyPending): The home host is still confirming this device with Korvane"},
        {"password client, no verifier, no password", [](DecisionHost& h) { h.require_password_route(); }, kInitial,
         "AccessDenied(DeviceNotAllowed): This device is not allowed"},
        {"password client, no verifier, a password", [](DecisionHost& h) { h.require_password_route(); },
         [](auto&, auto& r, auto&) { r.access_password = "correct horse"; },
         "AccessDenied(DeviceNotAllowed): This home host does not accept an access password"},
        {"password client, record without password access",
         [](DecisionHost& h) {
             // The verifier is installed and the record is confirmed, which leaves the record's
             // password_access flag as the sole ground for refusal. The client gets the same
             // answer as on a host with no verifier at all.
             h.require_password_route();
             install_password(h);
             h.approve({}, true, false);
         },
         [](auto&, auto& r, auto&) { r.access_password = "correct horse"; },
         "AccessDenied(DeviceNotAllowed): This home host does not accept an access password"},
        {"password client, record not confirmed",
         [](DecisionHost& h) {
             // The counterpart of the row above: password access is granted but the record is
             // unconfirmed. That answers PolicyPending, which tells the client to wait, instead of
             // DeviceNotAllowed.
             h.require_password_route();
             install_password(h);
             h.approve({}, false, true);
         },
         [](auto&, auto& r, auto&) { r.access_password = "correct horse"; },
         "AccessDenied(PolicyPending): The home host is still confirming this device with Korvane"},
        {"password client, record expired",
         [](DecisionHost& h) {
             h.require_password_route();
             install_password(h);
             // The record is valid until one hour after the clock's start, so advancing by exactly
             // one hour lands on valid_until itself. The refusal shows that this instant already
             // counts as expired.
             h.clock->advance(1h);
         },
         [](auto&, auto& r, auto&) { r.access_password = "correct horse"; },
         "AccessDenied(PolicyPending): The home host is still confirming this device with Korvane"},
        {"password client on a LAN-only host asks for home internet",
         [](DecisionHost& h) {
             // The password offered is the right one, so the answer shows that a correct password
             // does not lift the host's LAN-only limit.
             h.require_password_route();
             install_password(h);
         },
         [](auto&, auto& r, auto&) {
             r.access_password = "correct horse";
             r.mode = HomePolicyMode::HomeInternet;
         },
         "HomeInternetRefused(HostLanOnly): This home host allows only home network access",
         {.access = config::HostAccessMode::lan_only}},
        {"password client without password",
         [](DecisionHost& h) {
             // The record approved by the constructor is confirmed and grants password access, so
             // the one thing lacking is the password in the request.
             h.require_password_route();
             install_password(h);
         },
         kInitial, "PasswordRequired: Enter the access password for this home"},
        {"password client, wrong password",
         [](DecisionHost& h) {
             h.require_password_route();
             install_password(h);
         },
         [](auto&, auto& r, auto&) { r.access_password = "battery staple"; },
         "PasswordRejected: The access password for this home is not correct"},
        {"password client, right password",
         [](DecisionHost& h) {
             h.require_password_route();
             install_password(h);
         },
         [](auto&, auto& r, auto&) { r.access_password = "correct horse"; }, "prepared"},
        {"password client renews without a session",
         [](DecisionHost& h) {
             h.require_password_route();
             install_password(h);
         },
         [](auto&, auto& r, auto&) {
             // Even the right password does not help, because no admission exists on this host for
             // session 4 to name.
             r.access_password = "correct horse";
             r.operation = HomeOperation::Renew;
             r.session_id = test_support::session(4);
         },
         "StaleSession: Home session expired"},
        {"no Home host policy", kNothing, kInitial, "UpdateRequired: Home policy is not configured", {.policy = false}},
        {"home network needs review", [](DecisionHost& h) { h.inventory->fail = true; }, kInitial,
         "InvalidPolicy: Home network requires review"},
        {"replace without a live admission", kNothing,
         [](auto&, auto& r, auto&) {
             // Replace, like Renew, needs a live admission to work from; session 4 belongs to
             // none.
             r.operation = HomeOperation::Replace;
             r.session_id = test_support::session(4);
         },
         "StaleSession: Home session expired"},
        {"a classic lease of the device",
         [](DecisionHost& h) {
             // An entry built without a Home part, holding a real address from the pool. The
             // decision must recognise it by the device's identity and refuse to put a Home
             // admission beside it.
             auto entry = std::make_shared<AdmissionEntry>(
                 device_identity(1), std::move(*allocate_vpn_host_address(h.context().address_pool())),
                 std::vector<ClientRoute>{}, std::nullopt, admission_clock_millis(h.context()));
             // The write access ends with this lambda, before the decision looks at the table. The
             // address and the table entry are both in place before the loop reads its baselines,
             // so neither counts as a change made by the decision.
             AdmissionTableWrite table(h.context());
             insert_admission(*table, entry);
         },
         kInitial, "StaleSession: A legacy lease must expire before Home admission"},
        {"initial over a live admission", kNothing,
         [](auto& h, auto& r, auto&) {
             // Attempt 1 made the live admission, so attempt 2 is a new request and not a retry.
             // It is told to reconnect instead of being given a second address.
             admit_device(h);
             r = initial_request(2);
         },
         "ReconnectRequired: Reconnect to the current Home session"},
        {"retried attempt, identical", kNothing,
         [](auto& h, auto& r, auto&) {
             // The same attempt with the same input, though on session 0x22 instead of 0x11. It is
             // answered from the live admission as "confirmed", so a client that lost the first
             // reply can ask again without using another address.
             admit_device(h);
             r = initial_request(1);
         },
         "confirmed"},
        {"retried attempt, changed", kNothing,
         [](auto& h, auto& r, auto&) {
             admit_device(h);
             r = initial_request(1);
             // One changed field under a used attempt id is enough to turn the retry into an
             // error.
             r.strict_dns = true;
         },
         "InvalidRenewal: Home attempt was reused with different input"},
        {"retried attempt after a policy change", kNothing,
         [](auto& h, auto& r, auto&) {
             // The admission is made and committed first and the policy is changed afterwards,
             // because a commit is itself refused when the policy has changed since the decision.
             auto session = h.session(0x11);
             auto outcome = h.run(initial_request(1), device_identity(1), *session);
             ASSERT_TRUE(outcome && std::holds_alternative<PreparedHomeAdmission>(*outcome));
             auto& prepared = std::get<PreparedHomeAdmission>(*outcome);
             ASSERT_NE(h.commit(prepared), nullptr);
             auto policy = home_policy(true);
             // Moves the generation from 7 to 8. The request is an exact repeat of attempt 1, yet
             // the retry is not confirmed, because the admission was made under generation 7.
             policy.generation.value = kPolicyGeneration + 1;
             h.context().set_home_host_policy(policy);
             r = initial_request(1);
         },
         "StalePolicy: Home policy changed"},
        {"renewal", kNothing, [](auto& h, auto& r, auto&) { r = renewal_of(admit_device(h).entry, 2); }, "confirmed"},
        {"renewal changing mode", kNothing,
         [](auto& h, auto& r, auto&) {
             r = renewal_of(admit_device(h).entry, 2);
             // This host does allow home internet, so the refusal comes from the renewal rule and
             // not from the host's access mode.
             r.mode = HomePolicyMode::HomeInternet;
         },
         "InvalidRenewal: Home renewal cannot change policy"},
        {"renewal changing strict DNS", kNothing,
         [](auto& h, auto& r, auto&) {
             r = renewal_of(admit_device(h).entry, 2);
             r.strict_dns = true;
         },
         "InvalidRenewal: Home renewal cannot change policy"},
        {"renewal with another policy generation", kNothing,
         [](auto& h, auto& r, auto&) {
             r = renewal_of(admit_device(h).entry, 2);
             // Generation 8 against the admission's 7. For a renewal this is InvalidRenewal, while
             // an initial request with a wrong generation gets StalePolicy in a later row.
             r.known_policy_generation = kPolicyGeneration + 1;
         },
         "InvalidRenewal: Home renewal cannot change policy"},
        {"renewal naming another session", kNothing,
         [](auto& h, auto& r, auto&) {
             r = renewal_of(admit_device(h).entry, 2);
             // A live admission exists but under another id, which gives "session changed"; with
             // no live admission at all the message is "session expired".
             r.session_id = test_support::session(9);
         },
         "StaleSession: Home session changed"},
        {"replace on the same endpoint", kNothing,
         [](auto& h, auto& r, auto& on) {
             auto live = admit_device(h);
             r = renewal_of(live.entry, 2);
             r.operation = HomeOperation::Replace;
             // Puts the request on the admission's own session instead of the fresh one the loop
             // made, so both endpoints are the same.
             on = live.session;
         },
         "InvalidRenewal: Home replacement requires a fresh endpoint"},
        {"replace on a new endpoint", kNothing,
         [](auto& h, auto& r, auto&) {
             // The request stays on the loop's session 0x22 while the admission is on 0x11, so the
             // endpoint is new. The outcome is only prepared: it takes an address of its own, and
             // the old admission stays in the table until a commit.
             r = renewal_of(admit_device(h).entry, 2);
             r.operation = HomeOperation::Replace;
         },
         "prepared"},
        {"outdated known generation", kNothing, [](auto&, auto& r, auto&) { r.known_policy_generation = 3; },
         "StalePolicy: Home policy generation changed"},
        {"home internet the policy does not allow",
         kNothing,
         [](auto&, auto& r, auto&) { r.mode = HomePolicyMode::HomeInternet; },
         "HomeInternetRefused(HostLanOnly): This home host allows only home network access",
         {.allow_home_internet = false}},
        {"address pool exhausted",
         [](DecisionHost& h) {
             // Static so that the leases outlive this lambda. Local ones would be destroyed on
             // return and give their addresses back before the decision runs.
             static std::vector<AddressLease> taken;
             // Drops leases kept from an earlier run of the test in the same process.
             taken.clear();
             // Ends when the pool has no address left to give, so the row's free count is 0 both
             // before and after the decision.
             while (auto lease = allocate_vpn_host_address(h.context().address_pool()))
                 taken.push_back(std::move(*lease));
         },
         kInitial, "AddressCapacity: Home address capacity is exhausted"},
        {"probe", kNothing, [](auto&, auto& r, auto&) { r.operation = HomeOperation::Probe; }, "probe"},
        {"device's lock entry at its holder limit",
         [](DecisionHost& h) { h.host->locks = new_home_admission_locks(0); }, kInitial,
         "error: service state error: Home admission state is unavailable"},
        {"client policy derivation fails",
         [](DecisionHost& h) {
             // Replaces the derivation that the DecisionHost constructor set. Its ServiceError
             // comes out unchanged as an error, not as a refusal, and the free count below shows
             // that no address stays taken.
             h.host->derive_policy = [](const home::HostHomePolicy&, home_helper::HomePolicyMode,
                                        bool) -> std::expected<home_helper::HomeNetworkPolicy, ServiceError> {
                 return std::unexpected(ServiceError{ServiceError::State{"resolver state unreadable"}});
             };
         },
         kInitial, "error: service state error: resolver state unreadable"},
        {"endpoint no longer live", [](DecisionHost& h) { h.link->live = false; }, kInitial,
         "error: security validation failed: Home payload has no matching live authenticated endpoint"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DecisionHost host(row.options);
        row.host_state(host);
        auto request = initial_request(1);
        // Key byte 0x22 keeps this session apart from the 0x11 that admit_device uses, so a row
        // with a live admission sends its request from a new endpoint by default.
        auto session = host.session(0x22);
        row.request(host, request, session);
        // Both baselines are read after the row's own steps, which may admit a device or drain the
        // pool; only what the decision itself changes is measured.
        const auto free_before = host.context().address_pool()->free_count();
        const auto admitted_before = admitted_devices(host);
        const auto link = std::make_shared<TestHostLink>(row.host_link);
        const auto outcome = host.run(request, device_identity(1), *session, link);
        EXPECT_EQ(describe(outcome), row.expected);
        // The device's lock entry is gone after every kind of outcome, including the row whose
        // holder limit of 0 refuses entry.
        EXPECT_EQ(host.host->locks->device_count(), 0u);
        // Only a prepared admission holds an address; no outcome changes the table.
        const bool prepared = outcome && std::holds_alternative<PreparedHomeAdmission>(*outcome);
        // `outcome` is still alive here, so a prepared admission still holds its lease: 1 fewer
        // than before, and the same number for any other outcome.
        EXPECT_EQ(host.context().address_pool()->free_count(), free_before - (prepared ? 1 : 0));
        EXPECT_EQ(admitted_devices(host), admitted_before);
    }
}

// Follows an admission between decision and commit: what it holds already, what is not in force
// yet, and what returns when it is dropped.
TEST(HomeAdmissionDecision, PreparedAdmissionHoldsItsLeaseAndAnInactiveAuthorization) {
    DecisionHost host;
    auto session = host.session(0x11);
    auto request = initial_request(1);
    request.strict_dns = true;
    auto outcome = host.run(request, device_identity(1), *session);
    ASSERT_TRUE(outcome && std::holds_alternative<PreparedHomeAdmission>(*outcome)) << describe(outcome);
    auto& prepared = std::get<PreparedHomeAdmission>(*outcome);
    // The first address a new pool hands out.
    EXPECT_EQ(prepared.address.address(), (Ipv4Address{10, 77, 0, 2}));
    EXPECT_EQ(prepared.tunnel_ipv6, tunnel_ipv6_twin(Ipv4Address{10, 77, 0, 2}));
    EXPECT_EQ(prepared.policy_generation, kPolicyGeneration);
    EXPECT_EQ(prepared.authorization.home_session_id(), prepared.session_id);
    EXPECT_EQ(prepared.authorization.policy_generation(), kPolicyGeneration);
    EXPECT_FALSE(prepared.authorization.check_current()) << "not active before the commit";
    EXPECT_EQ(host.context().address_pool()->free_count(), kLeasedAddressCount - 1);
    {
        // In a block of its own so that the shared lock is released before the next decision runs.
        std::shared_lock lock(host.context().table_mutex());
        EXPECT_TRUE(host.context().table_locked().identities.empty());
    }
    // The endpoint travels beside the authorization, which has none of its own while the admission
    // is uncommitted.
    EXPECT_EQ(prepared.endpoint, session->endpoint);
    EXPECT_EQ(prepared.authorization.endpoint(), nullptr);
    // Copied now because `prepared` refers into `outcome`, whose content is moved away in the next
    // step.
    const auto counter = prepared.admission_counter;
    // Dropping the prepared admission gives its address back.
    { auto dropped = std::move(outcome); }
    outcome = host.run(initial_request(2), device_identity(1), *session);
    ASSERT_TRUE(outcome && std::holds_alternative<PreparedHomeAdmission>(*outcome));
    // The same address comes round again, while the counter has moved on by one. Two admissions on
    // one address can therefore still be told apart by their counters.
    EXPECT_EQ(std::get<PreparedHomeAdmission>(*outcome).address.address(), (Ipv4Address{10, 77, 0, 2}));
    EXPECT_EQ(std::get<PreparedHomeAdmission>(*outcome).admission_counter, counter + 1);

    // A probe takes no address.
    auto probe = initial_request(3);
    probe.operation = HomeOperation::Probe;
    // Read while the second prepared admission still holds its address, so the comparison below
    // sees the probe's effect alone.
    const auto free = host.context().address_pool()->free_count();
    const auto probed = host.run(probe, device_identity(1), *session);
    ASSERT_TRUE(probed && std::holds_alternative<HomeProbeAdmitted>(*probed));
    EXPECT_EQ(std::get<HomeProbeAdmitted>(*probed).policy_generation, kPolicyGeneration);
    EXPECT_EQ(host.context().address_pool()->free_count(), free);
}

// Covers a refusal in its two forms: the full one the host keeps, with text for people, and the
// shorter one made for the wire by home_rejection_message.
TEST(HomeAdmissionDecision, ReconnectRefusalCarriesTheLiveSessionAndTravelsWithoutItsMessage) {
    DecisionHost host;
    const auto live = admit_device(host);
    const auto outcome = host.run(initial_request(2), device_identity(1), *host.session(0x22));
    ASSERT_TRUE(outcome && std::holds_alternative<HomeAdmissionRefused>(*outcome));
    const auto& refusal = std::get<HomeAdmissionRefused>(*outcome).refusal;
    EXPECT_EQ(refusal.current_session_id, live.entry->home()->authorization.home_session_id());
    EXPECT_EQ(refusal.policy_generation, kPolicyGeneration);
    // The refusal names the attempt it answers, 2, and not attempt 1, which made the live
    // admission.
    EXPECT_EQ(refusal.attempt_id, test_support::attempt(2).bytes());

    const auto rejection = home_rejection_message(refusal);
    // Only the kind is left of "ReconnectRequired: Reconnect to the current Home session". The
    // session id and generation survive, since the client needs them to reconnect.
    EXPECT_EQ(rejection.message, "ReconnectRequired");
    EXPECT_EQ(rejection.current_session_id->bytes(), live.entry->home()->authorization.home_session_id());
    EXPECT_EQ(rejection.policy_generation, kPolicyGeneration);
    const auto denied = home_rejection_message(errors::home_refusal_message(test_support::attempt(1).bytes(), 4));
    // A detail in brackets is kept along with the kind; the sentence after the colon is not.
    EXPECT_EQ(denied.message, "AccessDenied(DeviceNotAllowed)");
    EXPECT_FALSE(denied.current_session_id);
    const auto encoded = vpn_messages::encode_home_rejected(denied);
    ASSERT_TRUE(encoded);
    const std::string bytes(encoded->begin(), encoded->end());
    // Searches the encoded bytes themselves, so the sentence would be found in whichever field it
    // was carried.
    EXPECT_EQ(bytes.find("This device is not allowed"), std::string::npos);
}

// Renews from a new session and checks three effects on the existing entry: the authorization is
// bound to the new session, the request's sharing values are stored, and the sharing version
// moves.
TEST(HomeAdmissionDecision, RenewalRebindsStoresItsRequestAndPublishesSharing) {
    DecisionHost host;
    const auto live = admit_device(host);
    auto renewal = renewal_of(live.entry, 2);
    renewal.sharing_hidden = true;
    renewal.directory_revision = 5;
    const auto moved_to = host.session(0x33);
    // Taken after the admission, so that only the renewals count.
    const auto version = host.host->sharing->version();
    ASSERT_EQ(describe(host.run(renewal, device_identity(1), *moved_to)), "confirmed");
    EXPECT_EQ(host.host->sharing->version(), version + 2);
    // Fetched once and read again after the later renewal, which works because the record follows
    // the entry's current state.
    const auto record = home_admission_record(*live.entry);
    EXPECT_TRUE(record->sharing().hidden);
    EXPECT_TRUE(home_authorization::require_home_session_binding(live.entry->home()->authorization,
                                                                 moved_to->endpoint->binding));
    // The renewal's attempt is now a retried one; an older directory
    // revision asks for the directory again.
    EXPECT_EQ(describe(host.run(renewal, device_identity(1), *moved_to)), "confirmed");
    // Revision 1 is below the 5 already stored, and attempt 3 is new, so this is handled as a
    // renewal and not as a retry.
    auto older = renewal_of(live.entry, 3);
    older.sharing_hidden = true;
    older.directory_revision = 1;
    ASSERT_EQ(describe(host.run(older, device_identity(1), *moved_to)), "confirmed");
    EXPECT_TRUE(record->sharing().resend_directory);
    // The first renewal accounts for 2 and the older revision for 1; the retry between them adds
    // nothing.
    EXPECT_EQ(host.host->sharing->version(), version + 3);
}

// Holds the network survey so that three decisions are in progress together, two for device 1 and
// one for device 2, then lets them finish one by one.
TEST(HomeAdmissionDecision, OneDevicesDecisionsRunInTurnAndDevicesInParallel) {
    DecisionHost host;
    host.approve({device_identity(1), device_identity(2)});
    // Must come before the decisions are spawned, or the first survey could finish before the
    // others have queued.
    host.inventory->hold();
    // The temporary session ends with this statement; the request carries on with its endpoint,
    // which decide() passes along.
    auto first = host.runtime.spawn(host.decide(initial_request(1), device_identity(1), *host.session(0x11)));
    auto second = host.runtime.spawn(host.decide(initial_request(2), device_identity(1), *host.session(0x12)));
    auto other = host.runtime.spawn(host.decide(initial_request(3), device_identity(2), *host.session(0x13)));
    host.runtime.run_until_idle();
    // The survey blocks in take_inventory, so it has to run off this thread. Waiting for its
    // start, then running the tasks until idle again, gives a settled state in which the holders
    // can be counted.
    host.inventory->wait_started(1);
    host.runtime.run_until_idle();
    // One decision has its turn and the other waits for it, and both count as holders.
    EXPECT_EQ(host.host->locks->holders(device_identity(1).text()), 2u);
    EXPECT_EQ(host.host->locks->holders(device_identity(2).text()), 1u);
    host.inventory->release();
    auto one = host.runtime.block_on(first.join());
    ASSERT_TRUE(one);
    ASSERT_EQ(describe(**one), "prepared");
    // The second decision takes its turn while the first is committed, so
    // it prepares against no predecessor; its commit then finds the first
    // admission in the tables and fails, and the device keeps one entry.
    ASSERT_NE(host.commit(std::get<PreparedHomeAdmission>(***one)), nullptr);
    auto two = host.runtime.block_on(second.join());
    ASSERT_TRUE(two);
    ASSERT_EQ(describe(**two), "prepared");
    // Calls the commit directly because DecisionHost::commit turns a failure into null, and the
    // error text is what matters here.
    auto late = host.runtime.block_on(
        commit_home_admission(host.host->context, std::move(std::get<PreparedHomeAdmission>(***two))));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->has_value() ? "committed" : errors::to_string(late->error()),
              "service state error: Home admission predecessor or policy changed");
    EXPECT_EQ(admitted_devices(host), 1u);
    // A decision that looks once the commit is in is asked to reconnect.
    EXPECT_EQ(describe(host.run(initial_request(4), device_identity(1), *host.session(0x14))),
              "ReconnectRequired: Reconnect to the current Home session");
    auto three = host.runtime.block_on(other.join());
    ASSERT_TRUE(three);
    EXPECT_EQ(describe(**three), "prepared");
    // The monitor's flag was cleared when it was read, so later decisions see no change and use
    // the survey already taken.
    EXPECT_EQ(host.inventory->changed.load(), false);
    EXPECT_EQ(host.host->network->surveys(), 1u) << "the survey is shared until the network changes";
    EXPECT_EQ(host.host->locks->device_count(), 0u);
}

// Exercises the locks without a decision. enter() registers a holder and returns at once; waiting
// happens in the task that lock() returns.
TEST(HomeAdmissionLocks, OneDeviceWaitsItsTurnOthersDoNotAndEntriesLeaveWithTheirHolders) {
    rt::Runtime runtime{rt::Runtime::current_thread("admission-locks")};
    // At most two holders for each device, so the third enter("device-a") below is refused.
    const auto locks = new_home_admission_locks(2);
    {
        auto first = locks->enter("device-a");
        auto second = locks->enter("device-a");
        auto other = locks->enter("device-b");
        ASSERT_TRUE(first && second && other);
        // Wrapping the error in std::unexpected lets describe() format it as it does a failed
        // decision.
        EXPECT_EQ(describe(std::unexpected(locks->enter("device-a").error())),
                  "error: service state error: Home admission state is unavailable")
            << "a third holder is over the limit";
        // The refused third entry was not counted.
        EXPECT_EQ(locks->holders("device-a"), 2u);

        // Two layers to check: the outer value says that the task ran to its end, the inner one
        // that the lock was obtained.
        auto held = runtime.block_on(first->lock());
        ASSERT_TRUE(held && *held);
        auto waiting = runtime.spawn(second->lock());
        auto parallel = runtime.spawn(other->lock());
        runtime.run_until_idle();
        EXPECT_FALSE(waiting.is_finished()) << "the device's mutex is held";
        EXPECT_TRUE(parallel.is_finished()) << "another device does not wait";
        { auto released = std::move(**held); }
        // Releasing the guard only makes the waiter ready to run; its task finishes when the
        // runtime is driven again.
        runtime.run_until_idle();
        EXPECT_TRUE(waiting.is_finished());
        // Entries follow their holders, not the mutex: "device-a" and "device-b" stay listed until
        // the holders themselves go at the end of the block.
        EXPECT_EQ(locks->device_count(), 2u);
    }
    EXPECT_EQ(locks->device_count(), 0u);
    EXPECT_EQ(locks->holders("device-a"), 0u);
}

// Aborts a decision in the middle of its survey, where it holds the device's lock entry, and
// checks that nothing is left behind.
TEST(HomeAdmissionDecision, DecisionDroppedWhileWaitingLeavesNoLockOrAddress) {
    DecisionHost host;
    host.inventory->hold();
    auto waiting = host.runtime.spawn(host.decide(initial_request(1), device_identity(1), *host.session(0x11)));
    host.runtime.run_until_idle();
    host.inventory->wait_started(1);
    host.runtime.run_until_idle();
    EXPECT_EQ(host.host->locks->device_count(), 1u);
    waiting.abort();
    // Lets the abort take effect while the survey is still held, so the decision cannot complete
    // first.
    host.runtime.run_until_idle();
    // The blocked survey call does not end with the aborted task and has to be let go separately.
    host.inventory->release();
    host.runtime.run_until_idle();
    EXPECT_EQ(host.host->locks->device_count(), 0u);
    EXPECT_EQ(host.context().address_pool()->free_count(), kLeasedAddressCount);
    // The next decision of the device is not held back.
    host.inventory->changed = true;
    EXPECT_EQ(describe(host.run(initial_request(2), device_identity(1), *host.session(0x12))), "prepared");
}

TEST(HomeAdmissionDecision, PasswordEventsNameTheClientAndHoldNoPassword) {
    DecisionHost host;
    host.require_password_route();
    install_password(host);
    // Created after the host is set up; it collects the events of the decisions that follow.
    platform::logging::TestSink sink;
    // Gives each try its own attempt id and session. Nothing is committed, so the device never has
    // a live admission and each try is judged on its password instead of being told to reconnect.
    const auto attempt_with = [&](std::uint8_t attempt, std::string password) {
        auto request = initial_request(attempt);
        request.access_password = std::move(password);
        return describe(host.run(request, device_identity(1), *host.session(attempt)));
    };
    EXPECT_EQ(attempt_with(1, "battery staple"), "PasswordRejected: The access password for this home is not correct");
    EXPECT_EQ(attempt_with(2, "correct horse"), "prepared");
    // Five more wrong passwords, attempts 3 to 7. Their outcomes are left open because the limit
    // may set in during this loop; the test requires only that it applies by attempt 9.
    for (std::uint8_t n = 3; n < 8; ++n)
        attempt_with(n, "wrong horse " + std::to_string(n));
    EXPECT_EQ(attempt_with(9, "wrong again"), "Busy: Too many wrong access passwords. Wait a minute and try again");

    const std::string target = "mesh_vpn::admission::home_admission";
    EXPECT_EQ(sink.count(target, "Home access password accepted"), 1u);
    // A lower bound, since the split between rejected and limited tries is not fixed here.
    EXPECT_GE(sink.count(target, "Home access password rejected"), 1u);
    EXPECT_GE(sink.count(target, "Home access password attempts limited"), 1u);
    const auto client = korvane::mesh_vpn::identity::shorten_display_text(device_identity(1).text());
    for (const auto& event : sink.events()) {
        if (event.target != target) continue;
        // The client appears in shortened form, and every event of this target must carry it.
        EXPECT_EQ(event.field("client"), client);
        for (const auto& [key, value] : event.fields) {
            // "horse" occurs in the right password and in the numbered wrong ones, "staple" in the
            // first wrong one.
            EXPECT_EQ(value.find("horse"), std::string::npos) << key;
            EXPECT_EQ(value.find("staple"), std::string::npos) << key;
        }
    }
}

TEST(HomeAdmissionDecision, PasswordClientRenewsOnItsProofUntilThePasswordChanges) {
    DecisionHost host;
    host.require_password_route();
    install_password(host);
    const auto session = host.session(0x11);
    auto first = initial_request(1);
    first.access_password = "correct horse";
    const auto entry = host.admit(first, device_identity(1), *session);
    ASSERT_NE(entry, nullptr);
    // The proof made from the accepted password is stored with the admission; the renewals below
    // depend on it.
    ASSERT_TRUE(entry->home()->proof);

    // Created after the first admission, so that admission's own "accepted" event is not in the
    // count below.
    platform::logging::TestSink sink;
    auto renewal = renewal_of(entry, 2);
    renewal.access_password = "correct horse";
    EXPECT_EQ(describe(host.run(renewal, device_identity(1), *session)), "confirmed");
    // A current proof does not excuse a wrong password: one that is offered is still checked.
    auto wrong = renewal_of(entry, 3);
    wrong.access_password = "battery staple";
    EXPECT_EQ(describe(host.run(wrong, device_identity(1), *session)),
              "PasswordRejected: The access password for this home is not correct");
    EXPECT_EQ(sink.count("mesh_vpn::admission::home_admission", "Home access password accepted"), 0u)
        << "a renewal on the current proof is no new acceptance";

    // A new password ends renewals on the old proof, whatever is offered.
    ASSERT_TRUE(host.install_password("new horse"));
    // The new password is correct for the new verifier, but the entry's proof stems from the old
    // one. The client gets StaleSession, not PasswordRejected, because it needs a new admission
    // and not another password.
    auto after_change = renewal_of(entry, 4);
    after_change.access_password = "new horse";
    EXPECT_EQ(describe(host.run(after_change, device_identity(1), *session)), "StaleSession: Home session expired");
}

TEST(HomeAdmissionDecision, KeptRequestCarriesNoPassword) {
    DecisionHost host;
    host.require_password_route();
    install_password(host);
    auto request = initial_request(1);
    request.access_password = "correct horse";
    // run() takes its request by value, so `request` here keeps its password; the copy held in the
    // prepared admission is the one examined below.
    auto outcome = host.run(request, device_identity(1), *host.session(1));
    ASSERT_TRUE(outcome && std::holds_alternative<PreparedHomeAdmission>(*outcome));
    const auto& prepared = std::get<PreparedHomeAdmission>(*outcome);
    EXPECT_FALSE(prepared.request.access_password);
    // The proof takes the place of the password and is what later renewals rely on.
    EXPECT_TRUE(prepared.proof);
    EXPECT_EQ(prepared.route, HomeAccessRoute::Password);
}

}  // namespace
}  // namespace korvane::mesh_vpn::admission::home_admission::testing
