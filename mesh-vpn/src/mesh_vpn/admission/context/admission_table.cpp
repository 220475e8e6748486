#include "mesh_vpn/admission/context/admission_table.hpp"

namespace korvane::mesh_vpn::admission {

namespace {

std::atomic<std::uint64_t> next_sequence{0};

// last + limit, saturating at none.
std::uint64_t expiry_after(std::uint64_t last, std::uint64_t limit) {
    return last > kNoAdmissionTime - limit ? kNoAdmissionTime : last + limit;
}

void schedule(AdmissionTable& table, const AdmissionEntryPtr& entry, std::uint64_t last) {
    const std::uint64_t expiry = expiry_after(last, entry->idle_limit_ms());
    entry->scheduled_expiry().store(expiry, std::memory_order_release);
    table.expiry_index[{expiry, entry->sequence()}] = entry;
}

}  // namespace

AdmissionEntry::AdmissionEntry(AuthenticatedIdentity identity, AddressLease lease, std::vector<ClientRoute> routes,
                               std::optional<PasswordProof> proof, std::uint64_t now)
    : identity_(std::move(identity)),
      proof_(proof),
      routes_(std::move(routes)),
      ipv4_(lease.address()),
      ipv6_(lease.ipv6()),
      sequence_(next_sequence.fetch_add(1, std::memory_order_relaxed)),
      last_activity_(now),
      classic_lease_(std::move(lease)) {}

AdmissionEntry::AdmissionEntry(AuthenticatedIdentity identity, std::shared_ptr<const HomeAdmissionLease> home,
                               std::uint64_t now)
    : identity_(std::move(identity)),
      proof_(home->proof),
      home_(std::move(home)),
      ipv4_(home_->address ? home_->address->address() : Ipv4Address{}),
      ipv6_(home_->address ? home_->address->ipv6() : Ipv6Address{}),
      sequence_(next_sequence.fetch_add(1, std::memory_order_relaxed)),
      last_activity_(now) {}

bool is_admission_current(const AdmissionEntry& entry, std::uint64_t now) {
    const std::uint64_t last = entry.last_activity().load(std::memory_order_acquire);
    if (last == kNoAdmissionTime) return false;
    const std::uint64_t idle = now > last ? now - last : 0;
    return idle < entry.idle_limit_ms();
}

bool record_admission_activity(AdmissionEntry& entry, std::uint64_t now) {
    auto& last = entry.last_activity();
    std::uint64_t seen = last.load(std::memory_order_acquire);
    for (;;) {
        if (seen == kNoAdmissionTime) return false;
        const std::uint64_t idle = now > seen ? now - seen : 0;
        if (idle >= entry.idle_limit_ms()) return false;
        if (now <= seen) return true;
        if (last.compare_exchange_weak(seen, now, std::memory_order_acq_rel)) return true;
    }
}

bool deactivate_idle_admission(AdmissionEntry& entry, std::uint64_t now) {
    auto& last = entry.last_activity();
    std::uint64_t seen = last.load(std::memory_order_acquire);
    for (;;) {
        if (seen == kNoAdmissionTime) return true;
        const std::uint64_t idle = now > seen ? now - seen : 0;
        if (idle < entry.idle_limit_ms()) return false;
        if (last.compare_exchange_weak(seen, kNoAdmissionTime, std::memory_order_acq_rel)) return true;
    }
}

TunnelAddressKey tunnel_address_key(const IpAddress& address) {
    TunnelAddressKey key{};
    if (address.version() == tcpip::ip_wire::IpVersion::Ipv4) {
        key[0] = 4;
        const auto& octets = address.ipv4()->octets();
        std::copy(octets.begin(), octets.end(), key.begin() + 1);
    } else {
        key[0] = 6;
        const auto& bytes = address.ipv6()->bytes();
        std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
    }
    return key;
}

AdmissionTable::AdmissionTable(std::shared_ptr<VpnHostAddressPool> address_pool)
    : identities(0, platform::hashing::KeyedHash(platform::hashing::fresh_table_key())),
      password_set(0, platform::hashing::KeyedHash(platform::hashing::fresh_table_key())),
      lease_set(0, platform::hashing::KeyedHash(platform::hashing::fresh_table_key())),
      further_set(0, platform::hashing::KeyedHash(platform::hashing::fresh_table_key())),
      addresses(0, platform::hashing::KeyedHash(platform::hashing::fresh_table_key())),
      sessions(0, platform::hashing::KeyedHash(platform::hashing::fresh_table_key())),
      pool(std::move(address_pool)) {}

void insert_admission(AdmissionTable& table, const AdmissionEntryPtr& entry) {
    const std::string& identity = entry->identity().text();
    if (entry->home()) {
        table.lease_set.insert(identity);
        table.sessions[entry->home()->authorization.home_session_id()] = entry;
    }
    for (const IpAddress address : {IpAddress(entry->tunnel_ipv4()), IpAddress(entry->tunnel_ipv6())}) {
        table.addresses[tunnel_address_key(address)] = entry;
    }
    const std::uint64_t last = entry->last_activity().load(std::memory_order_acquire);
    if (last != kNoAdmissionTime) schedule(table, entry, last);
    if (entry->home() && entry->home()->granted_by_password) table.password_set.insert(identity);
    AdmissionEntryPtr& listed = table.identities[identity];
    if (listed && listed != entry) listed->listed_ = false;
    listed = entry;
    entry->listed_ = true;
}

void evict_admission(AdmissionTable& table, const AdmissionEntryPtr& entry) {
    const std::uint64_t expiry = entry->scheduled_expiry().exchange(kNoAdmissionTime, std::memory_order_acq_rel);
    if (expiry != kNoAdmissionTime) {
        const auto scheduled = table.expiry_index.find({expiry, entry->sequence()});
        if (scheduled != table.expiry_index.end() && scheduled->second == entry) table.expiry_index.erase(scheduled);
    }
    if (entry->home()) {
        const HomeSessionKey session = entry->home()->authorization.home_session_id();
        table.pending_cancellations.push_back(entry->home()->authorization);
        table.retirement[session] = entry;
        if (const auto named = table.sessions.find(session); named != table.sessions.end() && named->second == entry)
            table.sessions.erase(named);
    }
    const std::string& identity = entry->identity().text();
    if (const auto current = table.identities.find(identity);
        current != table.identities.end() && current->second == entry) {
        table.identities.erase(current);
        entry->listed_ = false;
        table.password_set.erase(identity);
        table.lease_set.erase(identity);
        table.further_set.erase(identity);
    }
    bool ipv4_named = false;
    for (const IpAddress address : {IpAddress(entry->tunnel_ipv4()), IpAddress(entry->tunnel_ipv6())}) {
        const auto owner = table.addresses.find(tunnel_address_key(address));
        if (owner == table.addresses.end() || owner->second != entry) continue;
        if (address.version() == tcpip::ip_wire::IpVersion::Ipv4) ipv4_named = true;
        table.addresses.erase(owner);
    }
    // A classic entry's lease goes back only while the map named the
    // entry; otherwise its address belongs to someone else now.
    if (entry->classic_lease_) {
        if (!ipv4_named) entry->classic_lease_->forget();
        entry->classic_lease_.reset();
    }
}

bool sweep_idle_admissions(AdmissionTable& table, std::uint64_t now) {
    bool evicted = false;
    while (!table.expiry_index.empty() && table.expiry_index.begin()->first.first <= now) {
        const AdmissionEntryPtr entry = table.expiry_index.begin()->second;
        table.expiry_index.erase(table.expiry_index.begin());
        entry->scheduled_expiry().store(kNoAdmissionTime, std::memory_order_release);
        const std::uint64_t last = entry->last_activity().load(std::memory_order_acquire);
        if (last != kNoAdmissionTime && (now > last ? now - last : 0) < entry->idle_limit_ms()) {
            schedule(table, entry, last);
            continue;
        }
        if (!deactivate_idle_admission(*entry, now)) {
            // Touched between the read and the swap: still current.
            schedule(table, entry, entry->last_activity().load(std::memory_order_acquire));
            continue;
        }
        evict_admission(table, entry);
        evicted = true;
    }
    return evicted;
}

std::optional<std::uint64_t> next_admission_expiry(const AdmissionTable& table) {
    if (table.expiry_index.empty()) return std::nullopt;
    return table.expiry_index.begin()->first.first;
}

void evict_leased_admissions(AdmissionTable& table) {
    const AdmissionTable::IdentitySet leased = std::move(table.lease_set);
    table.lease_set.clear();
    for (const auto& identity : leased) {
        const auto found = table.identities.find(identity);
        if (found == table.identities.end()) continue;
        const AdmissionEntryPtr entry = found->second;
        evict_admission(table, entry);
    }
}

bool admission_predecessor_matches(const AdmissionTable& table, const AuthenticatedIdentity& client,
                                   const AdmissionEntryPtr& predecessor) {
    const auto found = table.identities.find(client.text());
    if (found == table.identities.end()) return predecessor == nullptr;
    return found->second == predecessor;
}

}  // namespace korvane::mesh_vpn::admission
