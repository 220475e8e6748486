// The host's lease table on a manual clock: the expiry sweep at the exact
// idle limits, reindexing of leases active meanwhile, a renewal racing the
// sweep from another thread, the disconnection of password clients from
// every index with their addresses back in the pool, the published
// admission count and the change notifications.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/home/home_records.hpp"
#include "mesh_vpn/service/admission/lease_services.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/admitted_clients.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::admission {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using namespace mesh_vpn::admission;

class LeaseTable : public ::testing::Test {
protected:
    AdmissionContextPtr make_context(bool classic) {
        config::AppConfig config;
        return new_admission_context(config, classic, password_access::new_password_protection(clock), clock);
    }

    AdmissionEntryPtr admit_classic(AdmissionContext& context, std::uint8_t client) {
        return test_support::admit_classic_client(context, client);
    }

    AdmissionEntryPtr admit_home(AdmissionContext& context, std::uint8_t client, bool by_password) {
        std::optional<password_access::PasswordProof> proof;
        if (by_password) proof.emplace();
        return test_support::admit_home_client(context, clock, client, proof);
    }

    // Whether any index of the table still names `entry`.
    static bool indexed(AdmissionContext& context, const AdmissionEntryPtr& entry) {
        std::shared_lock lock(context.table_mutex());
        const AdmissionTable& table = context.table_locked();
        const std::string& text = entry->identity().text();
        bool found = table.identities.contains(text) || table.password_set.contains(text) ||
                     table.lease_set.contains(text) || table.further_set.contains(text);
        for (const auto& [key, named] : table.addresses)
            found = found || named == entry;
        for (const auto& [key, named] : table.sessions)
            found = found || named == entry;
        for (const auto& [key, named] : table.expiry_index)
            found = found || named == entry;
        return found;
    }

    static std::optional<std::uint64_t> earliest(AdmissionContext& context) {
        std::shared_lock lock(context.table_mutex());
        return next_admission_expiry(context.table_locked());
    }

    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
};

TEST_F(LeaseTable, SweepsAtTheIdleLimitAndReindexesLeasesActiveMeanwhile) {
    struct Case {
        const char* name;
        bool home;
        std::optional<std::uint64_t> activity;  // raised to, after admission at 0
        std::uint64_t sweep_at;
        bool evicted;
        std::optional<std::uint64_t> next_deadline;
    };
    const Case cases[] = {
        {"classic not yet due", false, std::nullopt, 29'999, false, 30'000},
        {"classic idle exactly 30 s", false, std::nullopt, 30'000, true, std::nullopt},
        {"classic idle 29,999 ms when due", false, 1, 30'000, false, 30'001},
        {"classic idle 30 s after its activity", false, 1, 30'001, true, std::nullopt},
        {"activity later than the sweep's now", false, 40'000, 30'000, false, 70'000},
        {"Home lease not yet due", true, std::nullopt, 59'999, false, 60'000},
        {"Home lease not idle at 30 s", true, std::nullopt, 30'000, false, 60'000},
        {"Home lease idle exactly 60 s", true, std::nullopt, 60'000, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = make_context(!c.home);
        const auto entry = c.home ? admit_home(*context, 1, false) : admit_classic(*context, 1);
        // Activity raised the way the packet path does, without reindexing.
        if (c.activity) entry->last_activity().store(*c.activity);
        bool evicted = false;
        {
            AdmissionTableWrite table(*context);
            evicted = sweep_idle_admissions(*table, c.sweep_at);
            // A second sweep at the same instant finds nothing more to do.
            EXPECT_FALSE(sweep_idle_admissions(*table, c.sweep_at));
        }
        EXPECT_EQ(evicted, c.evicted);
        EXPECT_EQ(indexed(*context, entry), !c.evicted);
        EXPECT_EQ(entry->last_activity().load() == kNoAdmissionTime, c.evicted);
        EXPECT_EQ(earliest(*context), c.next_deadline);
        EXPECT_EQ(entry->scheduled_expiry().load(), c.next_deadline.value_or(kNoAdmissionTime));
        if (!c.home) {
            EXPECT_EQ(context->address_pool()->free_count(), kLeasedAddressCount - (c.evicted ? 0 : 1));
        }
    }
}

// A renewal on another thread races the sweep that finds the lease due: it
// either renews a lease that stays indexed under its new deadline, or finds
// the lease retired and gone, never half of each.
TEST_F(LeaseTable, RenewalRacingTheSweepLeavesOneConsistentOutcome) {
    int renewed_count = 0;
    for (int round = 0; round < 300; ++round) {
        auto context = make_context(true);
        const auto entry = admit_classic(*context, 1);
        std::atomic<int> ready{0};
        bool renewed = false;
        bool evicted = false;
        std::thread renewal([&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            renewed = record_admission_activity(*entry, 29'999);
        });
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        {
            AdmissionTableWrite table(*context);
            evicted = sweep_idle_admissions(*table, 30'000);
        }
        renewal.join();
        ASSERT_NE(renewed, evicted) << "round " << round;
        ASSERT_EQ(indexed(*context, entry), renewed);
        if (renewed) {
            ++renewed_count;
            ASSERT_EQ(entry->last_activity().load(), 29'999u);
            ASSERT_EQ(earliest(*context), 59'999u);
            ASSERT_EQ(context->address_pool()->free_count(), kLeasedAddressCount - 1);
        } else {
            ASSERT_EQ(entry->last_activity().load(), kNoAdmissionTime);
            ASSERT_EQ(earliest(*context), std::nullopt);
            ASSERT_EQ(context->address_pool()->free_count(), kLeasedAddressCount);
        }
    }
    RecordProperty("renewed_rounds", renewed_count);
}

TEST_F(LeaseTable, DisconnectsPasswordClientsFromEveryIndex) {
    platform::logging::TestSink log;
    auto context = make_context(false);
    auto first = admit_home(*context, 1, true);
    auto second = admit_home(*context, 2, true);
    const auto paired = admit_home(*context, 3, false);
    const auto classic = admit_classic(*context, 4);
    EXPECT_EQ(context->address_pool()->free_count(), kLeasedAddressCount - 4);
    auto state = context->admission_state_changes();
    auto leases = context->lease_changes();

    EXPECT_EQ(disconnect_password_clients(*context), 2u);
    EXPECT_EQ(log.count(std::string(kAdmissionLogTarget),
                        "Home password clients disconnected because password access changed"),
              1u);
    EXPECT_EQ(log.events().back().field("disconnected"), "2");
    EXPECT_TRUE(*state.has_changed());
    EXPECT_TRUE(*leases.has_changed());
    for (const auto& gone : {first, second}) {
        EXPECT_FALSE(indexed(*context, gone));
        EXPECT_TRUE(home_authorization::is_home_authorization_cancelled(gone->home()->authorization));
    }
    for (const auto& kept : {paired, classic})
        EXPECT_TRUE(indexed(*context, kept));
    EXPECT_FALSE(home_authorization::is_home_authorization_cancelled(paired->home()->authorization));

    // Once their retirement has let go of them, the addresses are free.
    {
        AdmissionTableWrite table(*context);
        EXPECT_EQ(table->retirement.size(), 2u);
        table->retirement.clear();
    }
    const auto first_address = first->tunnel_ipv4();
    first.reset();
    second.reset();
    EXPECT_EQ(context->address_pool()->free_count(), kLeasedAddressCount - 2);
    EXPECT_TRUE(context->address_pool()->is_free(first_address));

    // Nobody left to disconnect: nothing logged, nobody woken.
    state.mark_seen();
    log.clear();
    EXPECT_EQ(disconnect_password_clients(*context), 0u);
    EXPECT_FALSE(*state.has_changed());
    EXPECT_TRUE(log.events().empty());
}

TEST_F(LeaseTable, ANewerLeaseKeepsItsIndexesWhenTheOlderOneIsEvicted) {
    auto context = make_context(false);
    const auto older = admit_home(*context, 1, true);
    // The same client admitted again, on the same session key.
    const auto newer = admit_home(*context, 1, true);
    {
        AdmissionTableWrite table(*context);
        evict_admission(*table, older);
        EXPECT_EQ(table->identities.at(newer->identity().text()), newer);
        EXPECT_EQ(table->sessions.at(newer->home()->authorization.home_session_id()), newer);
        EXPECT_TRUE(table->password_set.contains(newer->identity().text()));
    }
    EXPECT_EQ(disconnect_password_clients(*context), 1u);
    EXPECT_FALSE(indexed(*context, newer));
}

TEST_F(LeaseTable, PublishesTheAdmissionCountOnChangeOrStaleGeneration) {
    struct Case {
        const char* name;
        std::uint8_t previous, next;
        std::uint64_t generation;
        bool published, stale;
    };
    const Case cases[] = {
        {"same state, current generation", 1, 1, 5, false, false},
        {"same state, newer generation", 1, 1, 9, false, false},
        {"state changed", 1, 2, 5, true, false},
        {"same state, generation below the floor", 1, 1, 4, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto publishing = make_context(false);
        auto policy = make_context(false);
        policy->policy_generation_floor().store(5);
        auto state = publishing->admission_state_changes();
        EXPECT_EQ(publish_admission_count(*publishing, *policy, c.previous, c.generation, c.next), c.published);
        EXPECT_EQ(*state.has_changed(), c.published);
        EXPECT_EQ(state.borrow(), c.published ? 1u : 0u);
        EXPECT_EQ(policy->policy_stale_mark().load() != 0, c.stale);
        EXPECT_FALSE(*policy->admission_state_changes().has_changed());
    }
}

TEST_F(LeaseTable, AChangeNobodyWaitedForWakesTheNextWaiter) {
    auto context = make_context(false);
    auto leases = context->lease_changes();
    notify_admission_changed(*context);
    notify_admission_changed(*context);
    EXPECT_EQ(leases.borrow(), 2u);
    EXPECT_EQ(context->admission_state_changes().borrow(), 2u);
    rt::Runtime runtime{rt::Runtime::current_thread("lease-test")};
    auto woke = runtime.block_on([](AdmissionContextPtr context) -> rt::Task<bool> {
        rt::Notify changed = context->changed();
        auto wait = changed.notified();
        co_await std::move(wait);
        co_return true;
    }(context));
    ASSERT_TRUE(woke);
    EXPECT_TRUE(*woke);
}

TEST_F(LeaseTable, SharingVisibilityIsReadOnlyFromAHealthyHomeSession) {
    auto context = make_context(false);
    const auto home = admit_home(*context, 1, false);
    const auto classic = admit_classic(*context, 2);
    EXPECT_FALSE(sharing_visibility_snapshot(*classic));
    *home->home()->sharing_visibility->write() = static_cast<std::uint8_t>(home::SharingVisibility::hidden);
    const auto snapshot = sharing_visibility_snapshot(*home);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->identity, home->identity());
    EXPECT_EQ(snapshot->session, home->home());
    EXPECT_EQ(snapshot->visibility, static_cast<std::uint8_t>(home::SharingVisibility::hidden));
    // A writer that failed half way leaves the visibility unknown.
    try {
        auto guard = home->home()->sharing_visibility->write();
        throw std::runtime_error("sharing update failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(sharing_visibility_snapshot(*home));
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::admission
