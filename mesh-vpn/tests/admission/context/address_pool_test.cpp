// The VPN host address pool: lowest-first allocation over exactly the
// leased range, move-only leases returning their address once, and eight
// threads allocating, dropping and evicting at random against a model.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "mesh_vpn/admission/context/address_pool.hpp"
#include "mesh_vpn/admission/context/admission_context.hpp"

namespace korvane::mesh_vpn::admission {
namespace {

// Drains the pool to see its exact range, then follows one address through a move, a drop, a new
// allocation and a forget, reading the free count after each step.
TEST(VpnHostAddressPool, LeasesTheRangeLowestFirstAndReturnsOnce) {
    auto pool = new_vpn_host_address_pool();
    std::vector<AddressLease> leases;
    while (auto lease = allocate_vpn_host_address(pool))
        leases.push_back(std::move(*lease));
    ASSERT_EQ(leases.size(), kLeasedAddressCount);
    EXPECT_EQ(leases.front().address(), kFirstLeasedAddress);
    EXPECT_EQ(leases.back().address(), kLastLeasedAddress);
    // Index i holds last number i + 2, because the range starts at 2 and is handed out lowest
    // first: index 5 is 7 in both address families.
    EXPECT_EQ(leases[5].ipv6(), Ipv6Address(0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, 7));
    EXPECT_EQ(pool->free_count(), 0u);

    // Moving hands over the one return; dropping the moved-from does nothing.
    AddressLease moved = std::move(leases[10]);
    leases.erase(leases.begin() + 10);
    EXPECT_EQ(pool->free_count(), 0u);
    { AddressLease gone = std::move(moved); }
    EXPECT_EQ(pool->free_count(), 1u);
    auto again = allocate_vpn_host_address(pool);
    ASSERT_TRUE(again);
    // The lease taken from index 10 had last number 12, and it is the one free address, so the
    // pool has to hand it out again.
    EXPECT_EQ(again->address(), (Ipv4Address{10, 77, 0, 12}));
    again->forget();
    again.reset();
    EXPECT_EQ(pool->free_count(), 0u);
    // Outside the range, or already free: nothing changes.
    release_vpn_host_address(*pool, kVpnGatewayAddress);
    release_vpn_host_address(*pool, Ipv4Address{10, 77, 0, 255});
    EXPECT_EQ(pool->free_count(), 0u);
    leases.clear();
    // The clear above has already returned this address, so this is a second return and must not
    // count. The total stays one short because of the forgotten 10.77.0.12.
    release_vpn_host_address(*pool, kFirstLeasedAddress);
    EXPECT_EQ(pool->free_count(), kLeasedAddressCount - 1);
}

// The model is one flag per last octet, set just after an allocation and cleared just before the
// address goes back. Finding a flag already set means that two holders had the address at once.
TEST(VpnHostAddressPool, EightThreadsNeverHoldAnAddressTwice) {
    auto clock = platform::runtime::ManualClock::create();
    auto context =
        new_admission_context(config::AppConfig{}, true, password_access::new_password_protection(clock), clock);
    std::array<std::atomic<bool>, 256> held{};
    std::atomic<int> double_holds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed per thread repeats the same random numbers in each run; only the
            // interleaving of the threads varies.
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            std::vector<AddressLease> leases;
            std::vector<AdmissionEntryPtr> entries;
            for (int step = 0; step < 4000; ++step) {
                // Choice 0 keeps a bare lease, 1 puts the lease into an admission entry, 2 drops a
                // lease, and 3 or 4 evicts an entry. A drop or eviction with nothing to pick does
                // nothing.
                const auto choice = random() % 5;
                if (choice < 2) {
                    auto lease = allocate_vpn_host_address(context->address_pool());
                    if (!lease) continue;
                    if (held[lease->address().octets()[3]].exchange(true)) ++double_holds;
                    if (choice == 0) {
                        leases.push_back(std::move(*lease));
                    } else {
                        // An admission entry of a client of this thread's own.
                        std::array<std::uint8_t, 32> seed{};
                        // Thread and step together make the identity unique, so an insert never
                        // meets an older entry of the same client. The step needs two bytes: 300
                        // is stored as 44 and 1.
                        seed[0] = static_cast<std::uint8_t>(t);
                        seed[1] = static_cast<std::uint8_t>(step);
                        seed[2] = static_cast<std::uint8_t>(step >> 8);
                        auto entry = std::make_shared<AdmissionEntry>(
                            AuthenticatedIdentity(relay::crypto::IdentityKey::from_seed(seed).public_key()),
                            std::move(*lease), std::vector<ClientRoute>{}, std::nullopt, 0);
                        AdmissionTableWrite table(*context);
                        insert_admission(*table, entry);
                        entries.push_back(std::move(entry));
                    }
                } else if (choice == 2 && !leases.empty()) {
                    const auto i = random() % leases.size();
                    // Clear the flag before the lease goes. Once the address is back in the pool
                    // another thread may take it, and a late clear would report a false double
                    // hold or wipe that thread's mark.
                    held[leases[i].address().octets()[3]] = false;
                    leases.erase(leases.begin() + static_cast<std::ptrdiff_t>(i));
                } else if (choice >= 3 && !entries.empty()) {
                    const auto i = random() % entries.size();
                    // The same order holds here, because evicting the entry is what gives its
                    // address back.
                    held[entries[i]->tunnel_ipv4().octets()[3]] = false;
                    {
                        AdmissionTableWrite table(*context);
                        evict_admission(*table, entries[i]);
                    }
                    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            for (auto& lease : leases)
                held[lease.address().octets()[3]] = false;
            leases.clear();
            for (auto& entry : entries) {
                held[entry->tunnel_ipv4().octets()[3]] = false;
                AdmissionTableWrite table(*context);
                evict_admission(*table, entry);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(double_holds.load(), 0);
    // Dropped leases and evicted entries must both have returned their addresses, or this count
    // falls short.
    EXPECT_EQ(context->address_pool()->free_count(), kLeasedAddressCount);
    std::shared_lock lock(context->table_mutex());
    EXPECT_TRUE(context->table_locked().addresses.empty());
    EXPECT_TRUE(context->table_locked().identities.empty());
}

}  // namespace
}  // namespace korvane::mesh_vpn::admission
