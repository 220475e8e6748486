// The admissions of one host: each client's current `AdmissionEntry`, the
// tunnel addresses they own, the expiry index that drives idle sweeps and
// the Home leases evicted and waiting for retirement. One table per
// admission context, behind the context's reader/writer lock; the
// operations here take the table with its write lock held
// (`AdmissionTableWrite`).
//
// An entry is its client's current admission while the identity map names
// that very entry and it is not idle: its last activity (admission-clock
// milliseconds, raised only by compare-and-swap) is less than its idle
// limit ago, 60,000 ms for an entry with a Home lease and 30,000 ms for one
// without. Once its last activity is none it never becomes current again.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mesh_vpn/admission/authenticated_identity.hpp"
#include "mesh_vpn/admission/context/address_pool.hpp"
#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "platform/hashing/siphash.hpp"
#include "platform/sync/rw_lock.hpp"
#include "tcpip/ip_wire/ip_address.hpp"

namespace korvane::mesh_vpn::admission {

namespace home_admission {
class HomeAdmissionRecord;
}

using password_access::PasswordProof;
using tcpip::ip_wire::IpAddress;

// "None" in an admission-clock field; the clock itself stops one below.
inline constexpr std::uint64_t kNoAdmissionTime = UINT64_MAX;
inline constexpr std::uint64_t kClassicIdleLimitMs = 30'000;
inline constexpr std::uint64_t kHomeIdleLimitMs = 60'000;

// One route of a classic client's request.
struct ClientRoute {
    tcpip::ip_wire::IpVersion family = tcpip::ip_wire::IpVersion::Ipv4;
    IpAddress address;
    std::uint8_t prefix = 0;
    friend bool operator==(const ClientRoute&, const ClientRoute&) = default;
};

// What a Home admission's entry carries of its lease: the authorization it
// runs under (whose lease record holds the Home session identifier), how it
// was granted, and its address, which stays with the entry until the lease
// is retired. The admission data (the requests it was admitted and renewed
// with, its session and policy generation) is absent on a lease made
// without it.
struct HomeAdmissionLease {
    home_authorization::HomeAuthorization authorization;
    bool granted_by_password = false;
    std::optional<PasswordProof> proof;
    std::shared_ptr<AddressLease> address;
    std::shared_ptr<home_admission::HomeAdmissionRecord> admission;
    // The client's sharing visibility (a `home::SharingVisibility` value),
    // which Home sharing changes while the lease lives.
    std::shared_ptr<platform::sync::RwLock<std::uint8_t>> sharing_visibility =
        std::make_shared<platform::sync::RwLock<std::uint8_t>>();
};

class AdmissionEntry {
public:
    // A classic admission: its address lease and its routes.
    AdmissionEntry(AuthenticatedIdentity identity, AddressLease lease, std::vector<ClientRoute> routes,
                   std::optional<PasswordProof> proof, std::uint64_t now);
    // A Home admission on the lease's addresses.
    AdmissionEntry(AuthenticatedIdentity identity, std::shared_ptr<const HomeAdmissionLease> home, std::uint64_t now);
    AdmissionEntry(const AdmissionEntry&) = delete;
    AdmissionEntry& operator=(const AdmissionEntry&) = delete;

    const AuthenticatedIdentity& identity() const { return identity_; }
    const std::optional<PasswordProof>& password_proof() const { return proof_; }
    const std::shared_ptr<const HomeAdmissionLease>& home() const { return home_; }
    const std::vector<ClientRoute>& routes() const { return routes_; }
    Ipv4Address tunnel_ipv4() const { return ipv4_; }
    Ipv6Address tunnel_ipv6() const { return ipv6_; }
    std::uint64_t sequence() const { return sequence_; }
    std::uint64_t idle_limit_ms() const { return home_ ? kHomeIdleLimitMs : kClassicIdleLimitMs; }

    std::atomic<std::uint64_t>& last_activity() { return last_activity_; }
    const std::atomic<std::uint64_t>& last_activity() const { return last_activity_; }
    std::atomic<std::uint64_t>& scheduled_expiry() { return scheduled_expiry_; }
    // Whether the table's identity map names this entry (the client's
    // current admission); read under the table's lock.
    bool listed_locked() const { return listed_; }

private:
    friend void insert_admission(class AdmissionTable&, const std::shared_ptr<AdmissionEntry>&);
    friend void evict_admission(class AdmissionTable&, const std::shared_ptr<AdmissionEntry>&);

    AuthenticatedIdentity identity_;
    std::optional<PasswordProof> proof_;
    std::shared_ptr<const HomeAdmissionLease> home_;
    std::vector<ClientRoute> routes_;
    Ipv4Address ipv4_;
    Ipv6Address ipv6_;
    std::uint64_t sequence_;
    std::atomic<std::uint64_t> last_activity_;
    std::atomic<std::uint64_t> scheduled_expiry_{kNoAdmissionTime};
    // A classic entry's address; under the table's write lock.
    std::optional<AddressLease> classic_lease_;
    // Set and cleared with the identity map, under the table's write lock.
    bool listed_ = false;
};

using AdmissionEntryPtr = std::shared_ptr<AdmissionEntry>;

bool is_admission_current(const AdmissionEntry& entry, std::uint64_t now);
// While current, raises the last activity to max(last, now); answers
// whether it was current.
bool record_admission_activity(AdmissionEntry& entry, std::uint64_t now);
// True when the entry is (now) inactive; an idle entry is made so.
bool deactivate_idle_admission(AdmissionEntry& entry, std::uint64_t now);

// The key of a tunnel address: its family and its bytes.
using TunnelAddressKey = std::array<std::uint8_t, 17>;
// The Home session identifier a Home lease was granted under.
using HomeSessionKey = std::array<std::uint8_t, 16>;
TunnelAddressKey tunnel_address_key(const IpAddress& address);

class AdmissionTable {
public:
    using IdentitySet = std::unordered_set<std::string, platform::hashing::KeyedHash, std::equal_to<>>;

    explicit AdmissionTable(std::shared_ptr<VpnHostAddressPool> pool);

    std::unordered_map<std::string, AdmissionEntryPtr, platform::hashing::KeyedHash, std::equal_to<>> identities;
    IdentitySet password_set;
    IdentitySet lease_set;
    // Kept by insert and evict; no Home policy option fills it yet.
    IdentitySet further_set;
    std::unordered_map<TunnelAddressKey, AdmissionEntryPtr, platform::hashing::KeyedHash> addresses;
    // Home admissions by the Home session identifier of their lease.
    std::unordered_map<HomeSessionKey, AdmissionEntryPtr, platform::hashing::KeyedHash> sessions;
    std::map<std::array<std::uint8_t, 16>, AdmissionEntryPtr> retirement;
    std::shared_ptr<VpnHostAddressPool> pool;
    std::map<std::pair<std::uint64_t, std::uint64_t>, AdmissionEntryPtr> expiry_index;

    // Home authorizations evicted under the write lock; cancelled by
    // `AdmissionTableWrite` once the lock is released, since cancelling
    // waits for flow steps that may be waiting for this table.
    std::vector<home_authorization::HomeAuthorization> pending_cancellations;
};

// Makes the entry its client's current admission (write lock held): its
// identity, both tunnel addresses and, for a Home admission, its session
// identifier name it (replacing an earlier entry under any of them), and it
// is scheduled for expiry. The caller wakes the admission watchers.
void insert_admission(AdmissionTable& table, const AdmissionEntryPtr& entry);
// Removes the entry (write lock held): unscheduled, its Home lease queued
// for retirement and its authorization cancelled, its identity, addresses
// and session identifier dropped where they still name it, and a classic entry's
// address returned to the pool only while the address map named it.
void evict_admission(AdmissionTable& table, const AdmissionEntryPtr& entry);
// Evicts what went idle by `now`, rescheduling entries active meanwhile.
bool sweep_idle_admissions(AdmissionTable& table, std::uint64_t now);
std::optional<std::uint64_t> next_admission_expiry(const AdmissionTable& table);
// Evicts every admission that holds a Home lease.
void evict_leased_admissions(AdmissionTable& table);
// Whether the identity map still names `predecessor` for the client (that
// very entry), or names nothing for it when `predecessor` is null.
bool admission_predecessor_matches(const AdmissionTable& table, const AuthenticatedIdentity& client,
                                   const AdmissionEntryPtr& predecessor);

}  // namespace korvane::mesh_vpn::admission
