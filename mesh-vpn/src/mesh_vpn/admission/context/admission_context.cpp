/*
 * Decides which admitted clients may have their traffic forwarded, and builds the context that
 * holds the state for it. Lookups find an entry under the shared table lock, test its age on a
 * millisecond clock that starts with the context, and retire it under the exclusive lock if it has
 * gone idle. Outside classic mode, forwarding also needs a confirmed, unexpired host approval
 * record. Table, approval, policy and access lists have a mutex each. Table changes go through
 * AdmissionTableWrite, and waiters are notified after the locks are released.
 */
#include "mesh_vpn/admission/context/admission_context.hpp"

#include <unordered_set>

#include "mesh_vpn/admission/password_access/configuration/access_password_hash.hpp"
#include "mesh_vpn/config/app_config_checks.hpp"
#include "platform/runtime/coarse_clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/white_space.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::admission {

namespace {

using errors::ServiceError;
using password_access::PasswordProtection;

// One below kNoAdmissionTime, so that a clamped clock reading never equals that marker.
constexpr std::uint64_t kClockLimit = kNoAdmissionTime - 1;

std::unexpected<ServiceError> security_error(std::string text) {
    return std::unexpected(ServiceError{ServiceError::Security{std::move(text)}});
}

bool is_identity_map_entry(const AdmissionContext& context, const AdmissionEntry& entry) {
    std::shared_lock lock(context.table_mutex());
    return entry.listed_locked();
}

// Milliseconds from the context's start, rounded down: 1500.9 ms after it gives 1500. An instant
// at or before the start gives 0, which also keeps a negative difference out of the unsigned
// result.
std::uint64_t admission_millis_at(const AdmissionContext& context, platform::runtime::Instant now) {
    if (now <= context.start_instant()) return 0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - context.start_instant()).count();
    return static_cast<std::uint64_t>(elapsed) >= kClockLimit ? kClockLimit : static_cast<std::uint64_t>(elapsed);
}

// The forwarding state of an entry whose listing was read under the table
// lock, at one clock reading (`now` on the admission clock, `instant` on
// the context's clock).
AdmissionForwarding forwarding_state(const AdmissionContext& context, const AdmissionEntry& entry, bool internet_bound,
                                     bool listed, std::uint64_t now, platform::runtime::Instant instant) {
    // This test precedes the expiry test, so on a LAN-only host even an expired entry gets
    // NotAuthorized for internet-bound traffic.
    if (internet_bound && context.host_access() == config::HostAccessMode::lan_only) {
        return AdmissionForwarding::NotAuthorized;
    }
    // An entry taken out of the table counts as expired even if its activity time is still recent;
    // a caller may hold its pointer after the eviction.
    if (!listed || !is_admission_current(entry, now)) return AdmissionForwarding::Expired;
    if (context.classic()) return AdmissionForwarding::Allowed;

    // The callers have let go of the table lock by now, so this path does not hold the two mutexes
    // together.
    std::shared_lock lock(context.approval_mutex());
    const auto& approval = context.host_approval_record_locked();
    if (!approval) return AdmissionForwarding::NotAuthorized;
    const HostApprovalRecord& record = *approval;
    // The end is exclusive: at exactly valid_until the record no longer holds.
    const bool valid = record.confirmed && instant < record.valid_until;
    // An entry admitted by password depends on the record still allowing password access and on
    // its proof being of the current password generation, so a proof from an older generation
    // stops forwarding. The approved keys are not consulted for it.
    if (entry.home() && entry.home()->granted_by_password) {
        const auto& proof = entry.home()->proof;
        return valid && record.password_access && proof &&
                       password_access::is_current_password_generation(*context.protection(), *proof)
                   ? AdmissionForwarding::Allowed
                   : AdmissionForwarding::NotAuthorized;
    }
    return valid && record.approved.contains(entry.identity().key().bytes()) ? AdmissionForwarding::Allowed
                                                                             : AdmissionForwarding::NotAuthorized;
}

// Looks an entry up with `find` and returns it only while it is current. The inner scope matters:
// retire_idle_admission takes the same mutex exclusively, so calling it with the shared lock still
// held would deadlock.
template <class Find>
AdmissionEntryPtr find_current(AdmissionContext& context, Find find) {
    AdmissionEntryPtr entry;
    {
        std::shared_lock lock(context.table_mutex());
        entry = find(context.table_locked());
    }
    if (!entry) return nullptr;
    const std::uint64_t now = admission_clock_millis(context);
    if (is_admission_current(*entry, now)) return entry;
    retire_idle_admission(context, entry, now);
    return nullptr;
}

}  // namespace

// clock_ is initialised from the moved parameter, and system_clock_ and start_ then read the
// member. Members are initialised in the order of their declaration, so clock_ must be declared
// before those two, and pool_ before table_.
AdmissionContext::AdmissionContext(const config::AppConfig& config, bool classic,
                                   std::shared_ptr<PasswordProtection> protection,
                                   std::shared_ptr<platform::runtime::Clock> clock)
    : clock_(std::move(clock)),
      system_clock_(dynamic_cast<const platform::runtime::SystemClock*>(clock_.get()) != nullptr),
      start_(clock_->now()),
      classic_(classic),
      host_access_(config.host_access),
      protection_(std::move(protection)),
      pool_(new_vpn_host_address_pool()),
      home_host_policy_(config.home_host),
      table_(pool_) {}

// Uses the coarse system tick when the context runs on the system clock and a tick is available.
// Another clock, such as one set by hand, is read directly, so that its time is the one that
// counts.
platform::runtime::Instant AdmissionContext::packet_now() const {
    if (!system_clock_) return clock_->now();
    if (const auto tick = platform::runtime::coarse_system_now()) return *tick;
    return clock_->now();
}

std::optional<home::HostHomePolicy> AdmissionContext::home_host_policy() const {
    std::shared_lock lock(policy_mutex_);
    return home_host_policy_;
}

void AdmissionContext::set_home_host_policy(std::optional<home::HostHomePolicy> policy) {
    std::unique_lock lock(policy_mutex_);
    home_host_policy_ = std::move(policy);
}

// Without lists every device passes. A list counts only while in force: an empty allow list in
// force admits nobody, and a device on both lists is refused when both are in force.
bool on_paired_route(const HomeDeviceAccessLists* lists, const AuthenticatedIdentity& device) {
    if (!lists) return true;
    const auto& key = device.key().bytes();
    return (!lists->allow_in_force || lists->allow.contains(key)) &&
           (!lists->deny_in_force || !lists->deny.contains(key));
}

// Hands out the shared pointer, so the reader keeps one consistent set of lists after the lock is
// gone, even if they are replaced meanwhile.
std::shared_ptr<const HomeDeviceAccessLists> AdmissionContext::device_access_lists() const {
    std::shared_lock lock(access_mutex_);
    return access_lists_;
}

void AdmissionContext::set_device_access_lists(std::shared_ptr<const HomeDeviceAccessLists> lists) {
    std::unique_lock lock(access_mutex_);
    access_lists_ = std::move(lists);
}

void AdmissionContext::set_host_approval_record(std::optional<HostApprovalRecord> record) {
    {
        // The scope ends before the notification, so a woken waiter finds the new record in place
        // and the mutex free.
        std::unique_lock lock(approval_mutex_);
        approval_ = std::move(record);
    }
    notify_admission_changed(*this);
}

std::optional<HostApprovalRecord> AdmissionContext::host_approval_record() const {
    std::shared_lock lock(approval_mutex_);
    return approval_;
}

AdmissionTableWrite::AdmissionTableWrite(AdmissionContext& context)
    : lock_(context.table_mutex()), table_(&context.table_locked()) {}

// Evictions made during the write leave their authorizations in pending_cancellations. They are
// moved out while the table is still locked and cancelled after the unlock, so cancellation
// neither runs under the exclusive lock nor delays other table users.
AdmissionTableWrite::~AdmissionTableWrite() {
    auto cancellations = std::move(table_->pending_cancellations);
    // A moved-from container has unspecified contents; clearing it keeps the next writer from
    // seeing old entries.
    table_->pending_cancellations.clear();
    lock_.unlock();
    for (const auto& authorization : cancellations)
        home_authorization::cancel_home_authorization(authorization);
}

std::uint64_t admission_clock_millis(const AdmissionContext& context) {
    return admission_millis_at(context, context.clock().now());
}

void notify_admission_changed(AdmissionContext& context) {
    // The epoch goes up before anyone is woken, so a woken waiter can already see that it changed.
    context.epoch_.fetch_add(1, std::memory_order_acq_rel);
    context.changed_.notify_one();
    context.changed_.notify_waiters();
    // The counter stops at its maximum instead of wrapping to 0, and the function returns true
    // even then.
    const auto bump = [](std::uint64_t& counter) {
        counter = counter == UINT64_MAX ? counter : counter + 1;
        return true;
    };
    context.admission_state_.send_if_modified(bump);
    context.lease_changes_.send_if_modified(bump);
}

AdmissionEntryPtr find_current_admission(AdmissionContext& context, const AuthenticatedIdentity& identity) {
    return find_current(context, [&](const AdmissionTable& table) -> AdmissionEntryPtr {
        const auto found = table.identities.find(identity.text());
        return found == table.identities.end() ? nullptr : found->second;
    });
}

AdmissionEntryPtr find_current_admission_by_address(AdmissionContext& context, const IpAddress& address) {
    // The key is worked out before the lock is taken, which keeps the locked part down to the map
    // lookup.
    const TunnelAddressKey key = tunnel_address_key(address);
    return find_current(context, [&](const AdmissionTable& table) -> AdmissionEntryPtr {
        const auto found = table.addresses.find(key);
        return found == table.addresses.end() ? nullptr : found->second;
    });
}

// The caller judged the entry idle without the exclusive lock, and another thread may have
// refreshed or removed it since. deactivate_idle_admission therefore decides again under the lock,
// and eviction follows only if it agrees.
void retire_idle_admission(AdmissionContext& context, const AdmissionEntryPtr& entry, std::uint64_t now) {
    bool evicted = false;
    {
        AdmissionTableWrite table(context);
        if (deactivate_idle_admission(*entry, now)) {
            evict_admission(*table, entry);
            evicted = true;
        }
    }
    // The write scope has closed, so the table is unlocked and pending cancellations have run
    // before the change is announced.
    if (evicted) notify_admission_changed(context);
}

std::expected<void, ServiceError> touch_admission(AdmissionContext& context, AdmissionEntry& entry) {
    // Held over both the listing test and the activity update, so that no eviction, which needs
    // the exclusive lock, can fall between them. An unlisted entry fails the first test and its
    // activity is left alone.
    std::shared_lock lock(context.table_mutex());
    if (!entry.listed_locked() || !record_admission_activity(entry, admission_clock_millis(context))) {
        return security_error("client lease has expired");
    }
    if (entry.home()) return home_authorization::renew_home_authorization(entry.home()->authorization);
    return {};
}

AdmissionForwarding admission_forwarding_state(const AdmissionContext& context, const AdmissionEntry& entry,
                                               bool internet_bound) {
    return forwarding_state_at(context, entry, internet_bound, admission_clock_millis(context));
}

AdmissionForwarding forwarding_state_at(const AdmissionContext& context, const AdmissionEntry& entry,
                                        bool internet_bound, std::uint64_t now) {
    const bool listed = is_identity_map_entry(context, entry);
    // The entry's age is judged at the caller's `now`, but the approval's end at a fresh reading
    // of the clock.
    return forwarding_state(context, entry, internet_bound, listed, now, context.clock().now());
}

std::expected<void, ServiceError> forwarding_permission(AdmissionForwarding forwarding) {
    switch (forwarding) {
        case AdmissionForwarding::Allowed: return {};
        case AdmissionForwarding::NotAuthorized:
            return security_error("client is not authorized for Korvane forwarding");
        // Leaving the switch here lets the final return cover Expired as well as any value outside
        // the enumeration.
        case AdmissionForwarding::Expired: break;
    }
    return security_error("client lease has expired");
}

std::expected<void, ServiceError> require_admission_forwarding(const AdmissionContext& context,
                                                               const AdmissionEntry& entry, bool internet_bound) {
    return forwarding_permission(admission_forwarding_state(context, entry, internet_bound));
}

AddressForwarding find_forwarding_admission_by_address(AdmissionContext& context, const IpAddress& address,
                                                       bool internet_bound) {
    const TunnelAddressKey key = tunnel_address_key(address);
    // One reading serves both the entry's age and the approval's end, so the two cannot be judged
    // at different moments within a packet.
    const platform::runtime::Instant instant = context.packet_now();
    const std::uint64_t now = admission_millis_at(context, instant);
    AddressForwarding found;
    bool listed = false;
    {
        std::shared_lock lock(context.table_mutex());
        const auto& addresses = context.table_locked().addresses;
        const auto at = addresses.find(key);
        if (at == addresses.end()) return found;
        found.entry = at->second;
        // Read under the lock that found the entry, which spares the second locking that
        // forwarding_state_at needs.
        listed = found.entry->listed_locked();
    }
    if (!is_admission_current(*found.entry, now)) {
        retire_idle_admission(context, found.entry, now);
        // The caller gets no entry for an idle client, just as for an unknown address.
        found.entry = nullptr;
        return found;
    }
    found.forwarding = forwarding_state(context, *found.entry, internet_bound, listed, now, instant);
    return found;
}

AdmissionEntryPtr forwarding_admission_for_address(AdmissionContext& context, const IpAddress& address,
                                                   bool internet_bound) {
    // forwarding_state makes the same test; asking here first spares the table lookup for traffic
    // that would be refused anyway.
    if (internet_bound && context.host_access() == config::HostAccessMode::lan_only) return nullptr;
    AddressForwarding found = find_forwarding_admission_by_address(context, address, internet_bound);
    if (found.forwarding != AdmissionForwarding::Allowed) return nullptr;
    return std::move(found.entry);
}

bool password_access_enabled(const AdmissionContext& context) {
    // Both conditions are needed: a password verifier on this host and an approval record that
    // permits password access.
    if (!password_access::has_password_verifier(*context.protection())) return false;
    std::shared_lock lock(context.approval_mutex_);
    return context.approval_ && context.approval_->password_access;
}

std::shared_ptr<AdmissionContext> new_admission_context(const config::AppConfig& config, bool classic,
                                                        std::shared_ptr<PasswordProtection> protection,
                                                        std::shared_ptr<platform::runtime::Clock> clock) {
    auto lists = std::make_shared<HomeDeviceAccessLists>();
    for (const auto& text : config.whitelist) {
        if (auto key = relay::crypto::parse_identity_public_key(platform::text::trim_white_space(text))) {
            lists->allow.insert(key->bytes());
        }
    }
    // The allow list is waived in one case only: classic mode, whitelist switched off and a
    // password verifier present. Classic without a password keeps it in force, so an empty
    // whitelist then admits nobody.
    lists->allow_in_force =
        !(classic && !config.whitelist_enabled && password_access::has_password_verifier(*protection));
    // `protection` is moved from here, so the verifier test above has to come first.
    auto context = std::make_shared<AdmissionContext>(config, classic, std::move(protection), std::move(clock));
    context->set_device_access_lists(std::move(lists));
    return context;
}

namespace {

// Hashes the password on the blocking pool and installs it.
platform::runtime::Task<std::expected<std::shared_ptr<PasswordProtection>, ServiceError>> protect_password(
    config::SecretText password, std::shared_ptr<platform::runtime::Clock> clock) {
    // Hashing runs on the blocking pool so that it does not hold up the thread driving this
    // coroutine.
    auto job = platform::runtime::spawn_blocking([password = std::move(password)]() mutable {
        return password_access::hash_access_password(std::move(password));
    });
    auto hashed = co_await job.join();
    // Two layers of failure: the worker itself did not finish, or it finished and the hashing
    // returned an error.
    if (!hashed) co_return std::unexpected(ServiceError{ServiceError::State{"Home password protection worker failed"}});
    if (!*hashed) co_return std::unexpected(std::move(hashed->error()));
    co_return password_access::protect_home_access_password(std::move(clock), **hashed);
}

}  // namespace

// The parameters are taken by value because the coroutine can suspend while hashing, and
// references might not outlive that.
platform::runtime::Task<std::expected<AdmissionContextPtr, ServiceError>> start_admission_host(
    config::AppConfig config, std::shared_ptr<platform::runtime::Clock> clock,
    std::optional<config::SecretText> home_access_password) {
    const bool classic =
        config.mode == config::VpnMode::gateway && !config.home_client && !config.home_host && !config.kor_vane;
    std::optional<config::SecretText> password;
    // In classic mode the password comes from the configuration and `home_access_password` is
    // ignored; otherwise that argument is the only source.
    if (classic) {
        auto required = config::required_gateway_password(config);
        if (!required) co_return std::unexpected(std::move(required.error()));
        if (*required) password.emplace(**required);
    } else if (home_access_password) {
        password = std::move(home_access_password);
    }
    // Cleared once the password has been copied out, so the configuration kept over the suspension
    // and passed to the context no longer carries it.
    config.gateway_password.clear();
    std::shared_ptr<PasswordProtection> protection;
    if (password) {
        // The call moves the secret into the new coroutine's own parameter, so the emptied
        // optional can be reset before the wait. The clock is copied, as the context needs it
        // below.
        auto protect = protect_password(std::move(*password), clock);
        password.reset();
        auto made = co_await std::move(protect);
        if (!made) co_return std::unexpected(std::move(made.error()));
        protection = std::move(*made);
    } else {
        protection = password_access::new_password_protection(clock);
    }
    co_return new_admission_context(config, classic, std::move(protection), std::move(clock));
}

std::expected<std::vector<std::string>, ServiceError> parse_client_whitelist(
    const std::vector<std::string>& identities) {
    std::vector<std::string> accepted;
    accepted.reserve(identities.size());
    // The views point into `identities`, which outlives the set. Comparison is on trimmed text, so
    // an identity and the same one with a leading space are duplicates. The first bad or repeated
    // entry fails the whole list.
    std::unordered_set<std::string_view> seen;
    for (const auto& text : identities) {
        const std::string_view trimmed = platform::text::trim_white_space(text);
        if (auto key = relay::crypto::parse_identity_public_key(trimmed); !key) {
            return errors::config_error("invalid client identity: " + key.error().message());
        }
        if (!seen.insert(trimmed).second) {
            return errors::config_error("duplicate whitelist identity: " + std::string(trimmed));
        }
        accepted.emplace_back(trimmed);
    }
    return accepted;
}

}  // namespace korvane::mesh_vpn::admission
