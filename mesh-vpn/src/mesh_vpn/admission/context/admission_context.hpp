// The admission context of a host (classic VPN gateway or Home host): the
// password protection, the address pool, the Home host policy and device
// access lists, the host approval record that host reporting keeps, the
// admission table, the admission clock and the change epoch. Made once by
// `start_admission_host` and shared for the life of the service.
//
// The lookups find a client's current admission by identity or by tunnel
// address and retire an entry they find idle; the forwarding permission
// decides whether an admission's traffic may pass. All locks here are
// short: no lock is held across a wait. Whoever holds several takes them in
// the order Home host policy, device access lists, host approval record,
// admission table, and releases them in reverse.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mesh_vpn/admission/context/admission_table.hpp"
#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane::mesh_vpn::admission {

using relay::crypto::PublicKeyBytes;

// The account service's last answer for this host.
struct HostApprovalRecord {
    platform::runtime::Instant valid_until{};
    std::set<PublicKeyBytes> approved;
    bool confirmed = false;
    bool password_access = false;
};

// The paired-device allow and deny sets, as parsed keys.
struct HomeDeviceAccessLists {
    std::set<PublicKeyBytes> allow;
    bool allow_in_force = false;
    std::set<PublicKeyBytes> deny;
    bool deny_in_force = false;
};

// Whether the device lists let the device take the paired route: on the
// allow list while it is in force, off the deny list while that is. No
// lists: every device is.
bool on_paired_route(const HomeDeviceAccessLists* lists, const AuthenticatedIdentity& device);

enum class AdmissionForwarding : std::uint8_t { Allowed = 0, Expired = 1, NotAuthorized = 2 };

class AdmissionContext {
public:
    AdmissionContext(const config::AppConfig& config, bool classic,
                     std::shared_ptr<password_access::PasswordProtection> protection,
                     std::shared_ptr<platform::runtime::Clock> clock);
    AdmissionContext(const AdmissionContext&) = delete;
    AdmissionContext& operator=(const AdmissionContext&) = delete;

    platform::runtime::Clock& clock() const { return *clock_; }
    // The clock read for the packet path: on the system clock the kernel's
    // last tick of the same monotonic clock (a few nanoseconds instead of
    // some tens, at most a tick behind, while idle limits are seconds);
    // any other clock is read as it is.
    platform::runtime::Instant packet_now() const;
    const std::shared_ptr<platform::runtime::Clock>& shared_clock() const { return clock_; }
    platform::runtime::Instant start_instant() const { return start_; }
    bool classic() const { return classic_; }
    config::HostAccessMode host_access() const { return host_access_; }
    const std::shared_ptr<password_access::PasswordProtection>& protection() const { return protection_; }
    const std::shared_ptr<VpnHostAddressPool>& address_pool() const { return pool_; }

    // The table under its lock. Readers copy out what they need.
    std::shared_mutex& table_mutex() const { return table_mutex_; }
    AdmissionTable& table_locked() { return table_; }
    const AdmissionTable& table_locked() const { return table_; }

    std::optional<home::HostHomePolicy> home_host_policy() const;
    void set_home_host_policy(std::optional<home::HostHomePolicy> policy);
    std::shared_ptr<const HomeDeviceAccessLists> device_access_lists() const;
    void set_device_access_lists(std::shared_ptr<const HomeDeviceAccessLists> lists);

    // Host reporting sets or clears the record; admissions are told.
    void set_host_approval_record(std::optional<HostApprovalRecord> record);
    std::optional<HostApprovalRecord> host_approval_record() const;

    // The same three under their locks, for callers that hold several at
    // once (see the order above).
    std::shared_mutex& policy_mutex() const { return policy_mutex_; }
    const std::optional<home::HostHomePolicy>& home_host_policy_locked() const { return home_host_policy_; }
    std::shared_mutex& access_mutex() const { return access_mutex_; }
    const std::shared_ptr<const HomeDeviceAccessLists>& device_access_lists_locked() const { return access_lists_; }
    void set_device_access_lists_locked(std::shared_ptr<const HomeDeviceAccessLists> lists) {
        access_lists_ = std::move(lists);
    }
    std::shared_mutex& approval_mutex() const { return approval_mutex_; }
    std::optional<HostApprovalRecord>& host_approval_record_locked() { return approval_; }
    const std::optional<HostApprovalRecord>& host_approval_record_locked() const { return approval_; }

    // The change epoch: bumped, and every waiter woken, on every admission
    // change. A waiter reads the epoch, subscribes, reads again, then waits.
    // A change nobody waited for leaves one wake-up for the next
    // `notified()`, so a maintenance task that was busy still sees it.
    std::uint64_t change_epoch() const { return epoch_.load(std::memory_order_acquire); }
    const platform::runtime::Notify& changed() const { return changed_; }
    std::atomic<std::uint64_t>& admission_counter() { return admission_counter_; }

    // Change counters for tasks that follow admissions through a watch: the
    // admission state (every change, and every published admission count)
    // and the leases (every change).
    platform::runtime::watch::Receiver<std::uint64_t> admission_state_changes() const {
        return admission_state_.subscribe();
    }
    platform::runtime::watch::Receiver<std::uint64_t> lease_changes() const { return lease_changes_.subscribe(); }
    platform::runtime::watch::Sender<std::uint64_t>& admission_state_watch() { return admission_state_; }

    // The oldest Home policy generation still accepted, and the mark set
    // when an older one was published against it.
    std::atomic<std::uint64_t>& policy_generation_floor() { return policy_generation_floor_; }
    std::atomic<std::uint8_t>& policy_stale_mark() { return policy_stale_mark_; }

private:
    friend void notify_admission_changed(AdmissionContext&);
    friend bool password_access_enabled(const AdmissionContext&);

    std::shared_ptr<platform::runtime::Clock> clock_;
    bool system_clock_;
    platform::runtime::Instant start_;
    bool classic_;
    config::HostAccessMode host_access_;
    std::shared_ptr<password_access::PasswordProtection> protection_;
    std::shared_ptr<VpnHostAddressPool> pool_;

    mutable std::shared_mutex policy_mutex_;
    std::optional<home::HostHomePolicy> home_host_policy_;
    mutable std::shared_mutex access_mutex_;
    std::shared_ptr<const HomeDeviceAccessLists> access_lists_;
    mutable std::shared_mutex approval_mutex_;
    std::optional<HostApprovalRecord> approval_;
    mutable std::shared_mutex table_mutex_;
    AdmissionTable table_;

    std::atomic<std::uint64_t> epoch_{0};
    platform::runtime::Notify changed_;
    std::atomic<std::uint64_t> admission_counter_{0};
    platform::runtime::watch::Sender<std::uint64_t> admission_state_{
        platform::runtime::watch::channel<std::uint64_t>(0).first};
    platform::runtime::watch::Sender<std::uint64_t> lease_changes_{
        platform::runtime::watch::channel<std::uint64_t>(0).first};
    std::atomic<std::uint64_t> policy_generation_floor_{0};
    std::atomic<std::uint8_t> policy_stale_mark_{0};
};

using AdmissionContextPtr = std::shared_ptr<AdmissionContext>;

// The admission table with its write lock held. When it goes, the lock is
// released first and then the Home authorizations evicted under it are
// cancelled (cancelling waits for their flow steps, which may be waiting
// for this table).
class AdmissionTableWrite {
public:
    explicit AdmissionTableWrite(AdmissionContext& context);
    ~AdmissionTableWrite();
    AdmissionTableWrite(const AdmissionTableWrite&) = delete;
    AdmissionTableWrite& operator=(const AdmissionTableWrite&) = delete;

    AdmissionTable& operator*() const { return *table_; }
    AdmissionTable* operator->() const { return table_; }

private:
    std::unique_lock<std::shared_mutex> lock_;
    AdmissionTable* table_;
};

std::uint64_t admission_clock_millis(const AdmissionContext& context);
void notify_admission_changed(AdmissionContext& context);

AdmissionEntryPtr find_current_admission(AdmissionContext& context, const AuthenticatedIdentity& identity);
AdmissionEntryPtr find_current_admission_by_address(AdmissionContext& context, const IpAddress& address);
void retire_idle_admission(AdmissionContext& context, const AdmissionEntryPtr& entry, std::uint64_t now);
// Records activity on the client's current entry and renews its Home
// authorization. `Security` "client lease has expired" when the entry is
// not current.
std::expected<void, errors::ServiceError> touch_admission(AdmissionContext& context, AdmissionEntry& entry);

AdmissionForwarding admission_forwarding_state(const AdmissionContext& context, const AdmissionEntry& entry,
                                               bool internet_bound);
// The same at a given admission-clock reading.
AdmissionForwarding forwarding_state_at(const AdmissionContext& context, const AdmissionEntry& entry,
                                        bool internet_bound, std::uint64_t now);
std::expected<void, errors::ServiceError> require_admission_forwarding(const AdmissionContext& context,
                                                                       const AdmissionEntry& entry,
                                                                       bool internet_bound);
// Success for `Allowed`; otherwise the `Security` error of the state:
// "client is not authorized for Korvane forwarding" or "client lease has
// expired".
std::expected<void, errors::ServiceError> forwarding_permission(AdmissionForwarding forwarding);

// The current admission holding a tunnel address and its forwarding state,
// found under one shared lock of the table at one clock reading
// (`packet_now`; a Home host's approval record is read after the table lock
// is released, as the lock order asks).
// `entry` is null when no current admission holds the address; an idle one
// found is retired. The packet path: no allocation.
struct AddressForwarding {
    AdmissionEntryPtr entry;
    AdmissionForwarding forwarding = AdmissionForwarding::Expired;
};
AddressForwarding find_forwarding_admission_by_address(AdmissionContext& context, const IpAddress& address,
                                                       bool internet_bound);
// The admission allowed to send from `address`, or none. The packet path:
// no allocation when allowed.
AdmissionEntryPtr forwarding_admission_for_address(AdmissionContext& context, const IpAddress& address,
                                                   bool internet_bound);
bool password_access_enabled(const AdmissionContext& context);

// A context with the given protection (no pairing or Home admission state
// of its own yet): the allow list from `whitelist`, in force unless a
// classic gateway with a verifier has `whitelist_enabled` off.
std::shared_ptr<AdmissionContext> new_admission_context(const config::AppConfig& config, bool classic,
                                                        std::shared_ptr<password_access::PasswordProtection> protection,
                                                        std::shared_ptr<platform::runtime::Clock> clock);

// Makes the host's context. A classic gateway (mode gateway, no Home or
// product section) with a password hashes it on the blocking pool and
// installs it; a Home host does the same with the Home access password it
// is given (password access enabled), else keeps an empty verifier slot.
platform::runtime::Task<std::expected<AdmissionContextPtr, errors::ServiceError>> start_admission_host(
    config::AppConfig config, std::shared_ptr<platform::runtime::Clock> clock,
    std::optional<config::SecretText> home_access_password = std::nullopt);

// Trimmed identity texts in order, each a valid identity key, no repeats.
std::expected<std::vector<std::string>, errors::ServiceError> parse_client_whitelist(
    const std::vector<std::string>& identities);

}  // namespace korvane::mesh_vpn::admission
