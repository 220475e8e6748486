// The admission context: lookups with idle retirement at the exact limits,
// the activity touch, the forwarding permission for classic and Home
// admissions, eviction and sweeps, the start and the client allow list.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <argon2.h>

#include <array>

#include "mesh_vpn/admission/classic/classic_admission.hpp"
#include "mesh_vpn/admission/context/admission_context.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/admitted_clients.hpp"

namespace korvane::mesh_vpn::admission {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using home_authorization::HomeAuthorization;

AuthenticatedIdentity identity(std::uint8_t n) {
    return test_support::admission_identity(n);
}

// Makes an encoded Argon2id hash at minimal cost (one pass, 8 KiB, one lane) to keep the tests
// fast. The salt is 16 copies of `salt_byte`, so hashes made with different bytes differ in salt
// as well as in password.
std::string cheap_hash(std::string_view password, std::uint8_t salt_byte) {
    const std::vector<std::uint8_t> salt(16, salt_byte);
    std::array<char, 256> encoded{};
    EXPECT_EQ(argon2id_hash_encoded(1, 8, 1, password.data(), password.size(), salt.data(), salt.size(), 32,
                                    encoded.data(), encoded.size()),
              ARGON2_OK);
    return encoded.data();
}

// Each test gets its own manual clock, shared by the contexts and their password protection. Time
// moves only through advance(), which is what lets the tests hit a limit to the millisecond.
class AdmissionContextTest : public ::testing::Test {
protected:
    AdmissionContextPtr make_context(bool classic, config::HostAccessMode access = config::HostAccessMode::internet) {
        config::AppConfig config;
        config.host_access = access;
        return new_admission_context(config, classic, password_access::new_password_protection(clock), clock);
    }

    AdmissionEntryPtr admit_classic(AdmissionContext& context, std::uint8_t client) {
        return test_support::admit_classic_client(context, client);
    }

    // Without a proof the client forwards on the strength of the approved keys in the host
    // approval record; with one it depends on that record's password access and on the installed
    // password.
    AdmissionEntryPtr admit_home(AdmissionContext& context, std::uint8_t client,
                                 std::optional<password_access::PasswordProof> proof = std::nullopt) {
        return test_support::admit_home_client(context, clock, client, proof);
    }

    void advance(rt::Duration d) { clock->advance(d); }

    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
};

// Each case admits one client into a fresh context, lets it idle, then looks it up by address and
// by identity. The lookup itself does the retiring; no sweep runs here.
TEST_F(AdmissionContextTest, LookupsRetireAdmissionsAtTheirIdleLimit) {
    struct Case {
        bool home;
        std::chrono::milliseconds idle;
        bool found;
    };
    // The limits are exclusive: a classic admission is gone at exactly 30 s and a Home admission
    // at exactly 60 s, while one millisecond earlier both are still found.
    for (const Case c : {Case{false, 29'999ms, true}, Case{false, 30'000ms, false}, Case{true, 59'999ms, true},
                         Case{true, 60'000ms, false}}) {
        SCOPED_TRACE(testing::Message() << (c.home ? "home " : "classic ") << c.idle.count());
        auto context = make_context(!c.home);
        const auto entry = c.home ? admit_home(*context, 1) : admit_classic(*context, 1);
        advance(c.idle);
        // Read after the admission and before the lookups, so that a higher epoch can only come
        // from the retirement.
        const auto epoch = context->change_epoch();
        // The entry is looked up by the IPv6 twin of its IPv4 address. Both are keys of the
        // address table, which is why one live entry accounts for two addresses below.
        EXPECT_EQ(find_current_admission_by_address(*context, tunnel_ipv6_twin(entry->tunnel_ipv4())) == entry,
                  c.found);
        EXPECT_EQ(find_current_admission(*context, identity(1)) == entry, c.found);
        EXPECT_EQ(context->change_epoch() > epoch, !c.found);
        // Taken only after the lookups, because they change the table when they retire an entry.
        std::shared_lock lock(context->table_mutex());
        EXPECT_EQ(context->table_locked().identities.size(), c.found ? 1u : 0u);
        EXPECT_EQ(context->table_locked().addresses.size(), c.found ? 2u : 0u);
        if (!c.found) {
            // The stop value keeps a retired entry from being revived by anyone who still holds a
            // pointer to it, since activity is never recorded over it.
            EXPECT_EQ(entry->last_activity().load(), kNoAdmissionTime);
            // A classic address goes back at once; a Home lease waits for
            // retirement with its authorization cancelled.
            EXPECT_EQ(context->address_pool()->free_count(), c.home ? kLeasedAddressCount - 1 : kLeasedAddressCount);
            EXPECT_EQ(context->table_locked().retirement.size(), c.home ? 1u : 0u);
            if (c.home) {
                EXPECT_TRUE(home_authorization::is_home_authorization_cancelled(entry->home()->authorization));
            }
        }
    }
}

// Each row stores a last activity by hand and passes `now` in, so the context's clock plays no
// part. For Home, 1,000,000 read at 1,059,999 is recent and advances; read at 1,060,000 it is
// neither.
TEST_F(AdmissionContextTest, ActivityAdvancesOnlyWithinTheIdleLimit) {
    struct Row {
        bool home;
        std::uint64_t last;
        std::uint64_t now;
        bool recent;
        std::uint64_t last_after;  // after recording at `now`
    };
    constexpr std::uint64_t kBase = 1'000'000;
    const Row rows[] = {
        {true, kBase, kBase + 59'999, true, kBase + 59'999},
        {true, kBase, kBase + 60'000, false, kBase},
        {false, kBase, kBase + 29'999, true, kBase + 29'999},
        {false, kBase, kBase + 30'000, false, kBase},
        // A clock reading before the last activity counts as no time
        // passed; the later time stays.
        {true, kBase, kBase - 5'000, true, kBase},
        {false, kBase, 0, true, kBase},
        // The stop value: never recent, never advanced, whatever the clock.
        {true, kNoAdmissionTime, kBase, false, kNoAdmissionTime},
        {false, kNoAdmissionTime, kNoAdmissionTime - 1, false, kNoAdmissionTime},
    };
    // One Home context serves both kinds of entry. Admitting the same client again for each row
    // gives a new entry to work on.
    auto context = make_context(false);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << (row.home ? "home " : "classic ") << row.last << " at " << row.now);
        const auto entry = row.home ? admit_home(*context, 1) : admit_classic(*context, 2);
        entry->last_activity().store(row.last);
        // Checked before recording, since recording moves the last activity and the check has to
        // judge the stored one.
        EXPECT_EQ(is_admission_current(*entry, row.now), row.recent);
        EXPECT_EQ(record_admission_activity(*entry, row.now), row.recent);
        EXPECT_EQ(entry->last_activity().load(), row.last_after);
    }
}

// A touch must extend both the idle time and the Home authorization's deadline, but only for the
// entry that its identity currently maps to.
TEST_F(AdmissionContextTest, TouchKeepsOnlyTheCurrentEntryAlive) {
    auto context = make_context(false);
    const auto home = admit_home(*context, 1);
    const auto deadline = home_authorization::home_authorization_deadline(home->home()->authorization);
    advance(50s);
    ASSERT_TRUE(touch_admission(*context, *home));
    EXPECT_GT(*home_authorization::home_authorization_deadline(home->home()->authorization), *deadline);
    // 100 s have now passed since admission, well over the 60 s Home limit. The entry survives
    // because the touch at 50 s restarted its idle time.
    advance(50s);
    EXPECT_EQ(find_current_admission(*context, identity(1)), home);

    // A newer entry for the identity: the old one is expired even while recent.
    const auto newer = admit_home(*context, 1);
    // The old entry was active 50 s ago, inside its limit, so being replaced is the only reason
    // for this refusal.
    EXPECT_EQ(errors::to_string(touch_admission(*context, *home).error()),
              "security validation failed: client lease has expired");
    EXPECT_EQ(admission_forwarding_state(*context, *home, false), AdmissionForwarding::Expired);
    EXPECT_EQ(find_current_admission(*context, identity(1)), newer);
    // A clock earlier than the last activity counts as no time passed.
    newer->last_activity().store(admission_clock_millis(*context) + 5000);
    EXPECT_TRUE(is_admission_current(*newer, admission_clock_millis(*context)));
}

// Goes through the reasons for refusing to forward, changing one condition at a time: host access
// mode, approval record, password access, a changed password, and a record that is unconfirmed,
// expired or absent. The last argument of the forwarding calls tells whether the traffic is bound
// for the internet.
TEST_F(AdmissionContextTest, DecidesForwarding) {
    using F = AdmissionForwarding;
    auto classic = make_context(true);
    const auto classic_entry = admit_classic(*classic, 1);
    EXPECT_EQ(admission_forwarding_state(*classic, *classic_entry, true), F::Allowed);
    EXPECT_EQ(forwarding_admission_for_address(*classic, classic_entry->tunnel_ipv4(), true), classic_entry);

    auto lan = make_context(true, config::HostAccessMode::lan_only);
    const auto lan_entry = admit_classic(*lan, 1);
    // LAN-only access refuses internet-bound traffic alone; the same entry still forwards when the
    // flag is false.
    EXPECT_EQ(admission_forwarding_state(*lan, *lan_entry, true), F::NotAuthorized);
    EXPECT_EQ(admission_forwarding_state(*lan, *lan_entry, false), F::Allowed);
    EXPECT_EQ(errors::to_string(require_admission_forwarding(*lan, *lan_entry, true).error()),
              "security validation failed: client is not authorized for Korvane forwarding");

    auto home = make_context(false);
    // Installed before any approval record exists, to show that a password verifier alone does not
    // enable password access.
    ASSERT_TRUE(password_access::install_password_verifier(*home->protection(), cheap_hash("pw", 1)));
    const auto paired = admit_home(*home, 1);
    const password_access::PasswordProof proof{{}, 0};
    const auto by_password = admit_home(*home, 2, proof);
    // Without an approval record a Home client may not forward at all, not even traffic that stays
    // off the internet.
    EXPECT_EQ(admission_forwarding_state(*home, *paired, false), F::NotAuthorized);
    EXPECT_FALSE(password_access_enabled(*home));

    // To count, the record must be confirmed and end later than now. Client 1 is approved by its
    // key; client 2 is left out, so only the password can admit it.
    HostApprovalRecord record;
    record.valid_until = clock->now() + 10min;
    record.confirmed = true;
    record.approved.insert(identity(1).key().bytes());
    home->set_host_approval_record(record);
    EXPECT_EQ(admission_forwarding_state(*home, *paired, true), F::Allowed);
    // The record is valid, but password access is still off and this client's key is not among the
    // approved ones.
    EXPECT_EQ(admission_forwarding_state(*home, *by_password, true), F::NotAuthorized);
    record.password_access = true;
    home->set_host_approval_record(record);
    EXPECT_TRUE(password_access_enabled(*home));
    // Client 2 now forwards without being in the approved set: password access in the record and
    // its proof are enough.
    EXPECT_EQ(forwarding_admission_for_address(*home, by_password->tunnel_ipv6(), true), by_password);
    // A new password: leases granted under the old one stop.
    ASSERT_TRUE(password_access::install_password_verifier(*home->protection(), cheap_hash("pw2", 2)));
    // The record still allows password access, so the replaced verifier is what ends this lease.
    // The entry itself stays in place.
    EXPECT_EQ(admission_forwarding_state(*home, *by_password, true), F::NotAuthorized);

    // From here on the approved client is refused for reasons in the record alone; its key stays
    // in the approved set.
    record.confirmed = false;
    home->set_host_approval_record(record);
    EXPECT_EQ(admission_forwarding_state(*home, *paired, true), F::NotAuthorized);
    record.confirmed = true;
    // The end is exclusive: a record valid until exactly now has already expired.
    record.valid_until = clock->now();
    home->set_host_approval_record(record);
    EXPECT_EQ(admission_forwarding_state(*home, *paired, true), F::NotAuthorized);
    home->set_host_approval_record(std::nullopt);
    // The lookup gives null for an entry that exists but may not forward, so null here does not
    // mean that the address is unknown.
    EXPECT_EQ(forwarding_admission_for_address(*home, paired->tunnel_ipv4(), false), nullptr);
}

// Unlike forwarding_admission_for_address, this lookup returns the entry even when it may not
// forward, with the reason beside it. A null entry is left for an address that no live admission
// holds.
TEST_F(AdmissionContextTest, AddressLookupGivesTheEntryWithItsForwardingState) {
    using F = AdmissionForwarding;
    // LAN-only, so that one entry can be Allowed and NotAuthorized depending on the internet-bound
    // flag.
    auto context = make_context(true, config::HostAccessMode::lan_only);
    const auto first = admit_classic(*context, 1);
    // The client admitted again on a new address: the old entry still holds
    // its address in the table but no longer forwards.
    const auto newer = admit_classic(*context, 1);
    struct Row {
        IpAddress address;
        bool internet_bound;
        AdmissionEntryPtr entry;
        F forwarding;
    };
    const Row rows[] = {
        {newer->tunnel_ipv4(), false, newer, F::Allowed},
        {tunnel_ipv6_twin(newer->tunnel_ipv4()), false, newer, F::Allowed},
        {newer->tunnel_ipv4(), true, newer, F::NotAuthorized},
        {first->tunnel_ipv4(), false, first, F::Expired},
        {tcpip::ip_wire::Ipv4Address(10, 77, 0, 200), false, nullptr, F::Expired},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(tcpip::ip_wire::to_string(row.address));
        const AddressForwarding found = find_forwarding_admission_by_address(*context, row.address, row.internet_bound);
        EXPECT_EQ(found.entry, row.entry);
        // With no entry the forwarding state is not compared, so the value in the last row is only
        // a filler.
        if (row.entry) {
            EXPECT_EQ(found.forwarding, row.forwarding);
        }
    }
    // Turns a forwarding state into the error for the caller; Expired gives the same text as
    // touching a replaced entry.
    EXPECT_EQ(errors::to_string(forwarding_permission(F::Expired).error()),
              "security validation failed: client lease has expired");

    // Idle past its limit: not found, and retired.
    advance(30s);
    // Exactly 30 s reaches the classic limit. This lookup retires the entry too, as the stop value
    // and the missing identity below show.
    EXPECT_EQ(find_forwarding_admission_by_address(*context, newer->tunnel_ipv4(), false).entry, nullptr);
    EXPECT_EQ(newer->last_activity().load(), kNoAdmissionTime);
    std::shared_lock lock(context->table_mutex());
    EXPECT_FALSE(context->table_locked().identities.contains(identity(1).text()));
}

// A manual clock gives the packet time exactly, while on the system clock it may lag behind the
// precise reading.
TEST_F(AdmissionContextTest, PacketClockFollowsTheContextClock) {
    EXPECT_EQ(make_context(true)->packet_now(), clock->now());
    // On the system clock the coarse tick: never ahead, a tick behind at most.
    config::AppConfig config;
    const auto system = rt::system_clock();
    auto context = new_admission_context(config, true, password_access::new_password_protection(system), system);
    // The packet time is read between two precise readings. It may be older than `before` by less
    // than 50 ms, but must not be later than `after`.
    const auto before = system->now();
    const auto packet = context->packet_now();
    const auto after = system->now();
    EXPECT_LE(packet, after);
    EXPECT_GT(packet, before - 50ms);
}

// Expiry times are only a schedule, and a touch does not move them. The sweep compares a due
// entry's real last activity and either retires it or sets a later time.
TEST_F(AdmissionContextTest, SweepsIdleAdmissionsAndReschedulesActiveOnes) {
    auto context = make_context(true);
    const auto quiet = admit_classic(*context, 1);
    advance(10s);
    const auto busy = admit_classic(*context, 2);
    {
        std::shared_lock lock(context->table_mutex());
        // The earliest of the two counts: the quiet client is due at 30 s, the busy one, admitted
        // at 10 s, at 40 s.
        EXPECT_EQ(next_admission_expiry(context->table_locked()), 30'000u);
    }
    advance(15s);
    ASSERT_TRUE(touch_admission(*context, *busy));
    advance(5s);  // 30 s: the quiet one is due
    {
        AdmissionTableWrite table(*context);
        // True, because an admission was retired.
        EXPECT_TRUE(sweep_idle_admissions(*table, admission_clock_millis(*context)));
        EXPECT_EQ(table->identities.size(), 1u);
        // Still 40 s although the touch came at 25 s: the entry was not due yet, so its scheduled
        // time was left alone.
        EXPECT_EQ(next_admission_expiry(*table), 40'000u);
    }
    advance(10s);  // 40 s: busy was touched at 25 s, so it is rescheduled
    {
        AdmissionTableWrite table(*context);
        // Nothing is retired. The busy client has been idle for 15 s, so its next expiry becomes
        // 25 s + 30 s = 55 s.
        EXPECT_FALSE(sweep_idle_admissions(*table, admission_clock_millis(*context)));
        EXPECT_EQ(next_admission_expiry(*table), 55'000u);
    }
    EXPECT_EQ(quiet->last_activity().load(), kNoAdmissionTime);
    // Only the busy client's address is still out; the quiet one's went back when it was retired.
    EXPECT_EQ(context->address_pool()->free_count(), kLeasedAddressCount - 1);
}

// Ending the Home leases must leave a classic admission in the same context untouched. The two
// Home entries leave the identities and the lease set at once and wait in the retirement list with
// their authorizations cancelled.
TEST_F(AdmissionContextTest, EndsAllHomeLeases) {
    auto context = make_context(false);
    const auto classic = admit_classic(*context, 1);
    const auto a = admit_home(*context, 2);
    const auto b = admit_home(*context, 3);
    {
        AdmissionTableWrite table(*context);
        evict_leased_admissions(*table);
        EXPECT_EQ(table->identities.size(), 1u);
        EXPECT_TRUE(table->lease_set.empty());
        EXPECT_EQ(table->retirement.size(), 2u);
    }
    EXPECT_TRUE(home_authorization::is_home_authorization_cancelled(a->home()->authorization));
    EXPECT_TRUE(home_authorization::is_home_authorization_cancelled(b->home()->authorization));
    EXPECT_EQ(find_current_admission(*context, identity(1)), classic);
}

// The `kor_vane` section decides what starts: without it a classic gateway, with it a Home host.
TEST_F(AdmissionContextTest, StartsClassicGatewaysAndHomeHosts) {
    rt::Runtime runtime{rt::Runtime::current_thread("admission-test")};
    config::AppConfig gateway;
    gateway.mode = config::VpnMode::gateway;
    gateway.password_required = true;
    gateway.gateway_password = config::SecretText("a long gateway secret");
    auto started = runtime.block_on(start_admission_host(gateway, clock));
    // The result has two layers, the outcome of block_on and that of the start itself; both must
    // hold before the context can be read.
    ASSERT_TRUE(started && *started) << errors::to_string(started->error());
    EXPECT_TRUE((**started)->classic());
    EXPECT_TRUE(password_access::has_password_verifier(*(**started)->protection()));
    // The allow list is not in force: whoever knows the password may try.
    EXPECT_FALSE((**started)->device_access_lists()->allow_in_force);

    // Copies the gateway settings, then clears the password so that the first Home start has no
    // verifier.
    config::AppConfig home = gateway;
    home.password_required = false;
    home.gateway_password = {};
    home.kor_vane = config::KorvaneHostConfig{};
    home.whitelist = {" " + identity(4).text() + "\t"};
    auto plain = runtime.block_on(start_admission_host(home, clock));
    ASSERT_TRUE(plain && *plain);
    EXPECT_FALSE((**plain)->classic());
    EXPECT_FALSE(password_access::has_password_verifier(*(**plain)->protection()));
    // The entry was configured with a space and a tab around it, but the allow list holds the bare
    // key bytes, so it has to be trimmed and parsed first.
    EXPECT_TRUE((**plain)->device_access_lists()->allow.contains(identity(4).key().bytes()));
    // A Home password arrives as an argument of the start and not in the configuration, which is
    // still the one used just above.
    auto with_password = runtime.block_on(start_admission_host(home, clock, config::SecretText("home secret")));
    ASSERT_TRUE(with_password && *with_password);
    EXPECT_TRUE(password_access::has_password_verifier(*(**with_password)->protection()));
}

TEST(ClientWhitelist, ParsesTrimmedUniqueIdentities) {
    const std::string a = identity(1).text();
    const std::string b = identity(2).text();
    // U+00A0 is a no-break space, so trimming has to cover more than ASCII blanks. The result
    // keeps the order of the input.
    const auto parsed = parse_client_whitelist({" " + a, b + "\u00a0"});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (std::vector<std::string>{a, b}));
    EXPECT_TRUE(parse_client_whitelist({}));
    EXPECT_TRUE(errors::to_string(parse_client_whitelist({a, "not-a-key"}).error())
                    .starts_with("configuration error: invalid client identity: "));
    // Duplicates are found after trimming: the two entries differ as typed but name the same
    // identity, and the error quotes the trimmed form.
    EXPECT_EQ(errors::to_string(parse_client_whitelist({a, " " + a}).error()),
              "configuration error: duplicate whitelist identity: " + a);
}

TEST(ClassicAdmission, ChecksDefaultRoutesAndReusesLiveLeases) {
    using tcpip::ip_wire::IpVersion;
    const ClientRoute v4{IpVersion::Ipv4, Ipv4Address{}, 0};
    const ClientRoute v6{IpVersion::Ipv6, Ipv6Address{}, 0};
    // Prefix length 1 covers just half of the IPv4 space, so this is not a default route although
    // its address is all zeros.
    const ClientRoute half{IpVersion::Ipv4, Ipv4Address{}, 1};
    struct Case {
        std::vector<ClientRoute> routes;
        bool accepted;
    };
    // Accepted is exactly one default route per IP version, in either order. A repeated version or
    // a third route fails like a missing one.
    for (const auto& c : {Case{{v4, v6}, true}, Case{{v6, v4}, true}, Case{{half, v6}, false},
                          Case{{v4, v6, v4}, false}, Case{{v4, v4}, false}, Case{{}, false}}) {
        const auto checked = classic::validate_client_default_routes(c.routes);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.routes.size();
        if (!checked) {
            EXPECT_EQ(errors::to_string(checked.error()),
                      "security validation failed: client must request IPv4 and IPv6 default routes");
        }
    }
    auto pool = new_vpn_host_address_pool();
    // The entry stands outside any context, with its last activity at 1000 ms, and owns the pool's
    // first address.
    AdmissionEntry entry(identity(1), std::move(*allocate_vpn_host_address(pool)), {v4, v6}, std::nullopt, 1000);
    // Three outcomes are possible: the live lease, an error when the routes differ, or an empty
    // value when the entry has gone idle. Reuse also counts as activity and moves the time to
    // 2000.
    const auto reused = classic::reuse_live_classic_lease(entry, {v4, v6}, 2000);
    ASSERT_TRUE(reused && *reused);
    EXPECT_EQ((*reused)->ipv4, kFirstLeasedAddress);
    EXPECT_EQ(entry.last_activity().load(), 2000u);
    // The routes are compared in order. The swapped pair would pass the default-route check above,
    // yet here it counts as a different lease.
    EXPECT_EQ(errors::to_string(classic::reuse_live_classic_lease(entry, {v6, v4}, 2000).error()),
              "security validation failed: identity already owns a different tunnel lease");
    // 32,000 - 2000 is exactly the 30 s classic limit, so there is no lease left to reuse. That is
    // not an error.
    const auto idle = classic::reuse_live_classic_lease(entry, {v4, v6}, 32'000);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);
}

}  // namespace
}  // namespace korvane::mesh_vpn::admission
