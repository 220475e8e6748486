/*
 * Takes a prepared admission into the admission table, confirms it while it lives and clears it
 * out when it ends. A commit checks its preconditions, waits for the replaced authorization to
 * retire, and then checks again under all the locks, because anything may change during the wait.
 * Code that evicts entries takes the pending authorizations under the table's write lock and
 * cancels them after releasing it. Maintenance alternates between waiting for a deadline, a change
 * or queued entries, and a pass that hands out the retirement queue, whose entries stay queued
 * until they are reported finished.
 */
#include "mesh_vpn/admission/home_admission/lifecycle.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "mesh_vpn/admission/home_admission/paired_approval.hpp"
#include "platform/runtime/random_select.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::admission::home_admission {

namespace {

namespace rt = platform::runtime;
using home_authorization::HomeAuthorization;
using vpn_messages::HomeOperation;

std::unexpected<ServiceError> state_error(std::string text) {
    return std::unexpected(ServiceError{ServiceError::State{std::move(text)}});
}

std::unexpected<ServiceError> predecessor_changed() {
    return state_error("Home admission predecessor or policy changed");
}

std::unexpected<ServiceError> changed_while_preparing() {
    return state_error("Home admission changed while preparing");
}

std::unexpected<ServiceError> lease_not_current() {
    return std::unexpected(ServiceError{ServiceError::Security{"Home lease is no longer current"}});
}

// False when no proof was kept, which also guards the dereference; a proof from an earlier
// password generation fails as well.
bool password_proof_current(const AdmissionContext& context, const PreparedHomeAdmission& prepared) {
    return prepared.proof && password_access::is_current_password_generation(*context.protection(), *prepared.proof);
}

// Compares generations, not contents: an admission prepared under generation 7 fails once the
// policy is at 8, even if both say the same. A removed policy fails too.
bool policy_unchanged(const std::optional<home::HostHomePolicy>& policy, const PreparedHomeAdmission& prepared) {
    return policy && policy->generation.value == prepared.policy_generation;
}

// The approval a paired admission needs, or a password admission's access
// by password, in the record as it stands.
bool approval_holds(const std::optional<HostApprovalRecord>& record, const PreparedHomeAdmission& prepared,
                    rt::Instant now) {
    if (!record) return false;
    if (prepared.route == HomeAccessRoute::Paired)
        return paired_device_still_approved(*record, prepared.device, now, prepared.request.mode);
    // The end is exclusive: at exactly `valid_until` access is refused, the same instant at which
    // run_admission_maintenance drops the record.
    return record->password_access && record->confirmed && now < record->valid_until;
}

// The longest wait a maintenance wake-up is set for; an expiry further off
// is as good as none (and would overflow the clock's instants).
constexpr std::uint64_t kFarWakeMs = std::uint64_t{1} << 42;

// Takes the Home authorizations evicted under the write lock held by
// `table`, so that the caller cancels them once all its locks are gone.
std::vector<HomeAuthorization> take_cancellations(AdmissionTableWrite& table) {
    std::vector<HomeAuthorization> taken = std::move(table->pending_cancellations);
    // A moved-from vector has no guaranteed contents, so it is emptied explicitly before later
    // evictions add to it.
    table->pending_cancellations.clear();
    return taken;
}

void cancel_all(const std::vector<HomeAuthorization>& authorizations) {
    for (const auto& authorization : authorizations)
        home_authorization::cancel_home_authorization(authorization);
}

}  // namespace

// Each lock is released before the next is taken, so success is no consistent snapshot and may be
// outdated on return. It serves to fail early; commit_home_admission repeats the tests under all
// the locks before it changes the table. The host approval record is not examined here.
std::expected<void, ServiceError> check_admission_predecessor(const AdmissionContext& context,
                                                              const PreparedHomeAdmission& prepared) {
    if (prepared.route == HomeAccessRoute::Paired) {
        std::shared_lock lock(context.access_mutex());
        if (!on_paired_route(context.device_access_lists_locked().get(), prepared.device)) return predecessor_changed();
    } else if (!password_proof_current(context, prepared) || !password_access_enabled(context)) {
        return predecessor_changed();
    }
    {
        std::shared_lock lock(context.policy_mutex());
        if (!policy_unchanged(context.home_host_policy_locked(), prepared)) return predecessor_changed();
    }
    std::shared_lock lock(context.table_mutex());
    if (!admission_predecessor_matches(context.table_locked(), prepared.device, prepared.replaces))
        return predecessor_changed();
    return {};
}

rt::Task<std::expected<AdmissionEntryPtr, ServiceError>> commit_home_admission(AdmissionContextPtr context,
                                                                               PreparedHomeAdmission prepared) {
    if (!prepared.endpoint) co_return state_error("Home admission state is unavailable");
    if (auto checked = check_admission_predecessor(*context, prepared); !checked)
        co_return std::unexpected(std::move(checked.error()));
    if (auto live = require_live_home_endpoint(*prepared.endpoint); !live)
        co_return std::unexpected(std::move(live.error()));

    // The replaced session is retired before the new one is activated. No lock is held here, as
    // the wait may be long and the locks must not be held across it.
    if (prepared.replaces && prepared.replaces->home()) {
        const HomeAuthorization replaced = prepared.replaces->home()->authorization;
        auto retiring = home_authorization::retire_home_authorization(replaced);
        co_await std::move(retiring);
    }
    // Access, policy or the live admission may have changed during the retirement, so this fails
    // before a record and lease are built for nothing.
    if (auto checked = check_admission_predecessor(*context, prepared); !checked)
        co_return std::unexpected(std::move(checked.error()));

    // Made before the locks; dropping them on a failure returns the address.
    auto record = new_home_admission_record(prepared);
    // This moves the address out of `prepared`, which is why the record is built from the complete
    // `prepared` first. From here on the lease owns the address.
    auto lease = std::make_shared<const HomeAdmissionLease>(
        HomeAdmissionLease{.authorization = prepared.authorization,
                           .granted_by_password = prepared.route == HomeAccessRoute::Password,
                           .proof = prepared.proof,
                           .address = std::make_shared<AddressLease>(std::move(prepared.address)),
                           .admission = std::move(record)});

    // Declared outside the locked block, so that the entry can be returned and the cancellations
    // run once the locks are gone.
    AdmissionEntryPtr entry;
    std::vector<HomeAuthorization> cancellations;
    {
        // Lock order is policy, access, approval, table. Code that takes several of them must keep
        // this order, as run_admission_maintenance does with approval and table, or two threads
        // can deadlock.
        std::shared_lock policy(context->policy_mutex());
        std::shared_lock access(context->access_mutex());
        std::shared_lock approval(context->approval_mutex());
        AdmissionTableWrite table(*context);
        const bool route_holds = prepared.route == HomeAccessRoute::Paired
                                     ? on_paired_route(context->device_access_lists_locked().get(), prepared.device)
                                     : password_proof_current(*context, prepared);
        // With all four locks held, none of the guarded state can change between these tests and
        // the insertion below.
        if (!require_live_home_endpoint(*prepared.endpoint) || !route_holds ||
            !approval_holds(context->host_approval_record_locked(), prepared, context->clock().now()) ||
            !policy_unchanged(context->home_host_policy_locked(), prepared) ||
            !admission_predecessor_matches(*table, prepared.device, prepared.replaces)) {
            co_return changed_while_preparing();
        }
        // Activation is the last step that can report an error and comes before any table change,
        // so a refusal leaves the predecessor's entry in place.
        if (auto activated = home_authorization::activate_home_authorization(prepared.authorization); !activated)
            co_return std::unexpected(std::move(activated.error()));
        // The old and the new entry belong to the same device, and the table finds entries by
        // identity, so the old one leaves first.
        if (prepared.replaces) evict_admission(*table, prepared.replaces);
        entry = std::make_shared<AdmissionEntry>(prepared.device, std::move(lease), admission_clock_millis(*context));
        insert_admission(*table, entry);
        cancellations = take_cancellations(table);
    }
    cancel_all(cancellations);
    // Sent after the insertion, so that a woken maintenance waiter computes its next deadline with
    // the new entry included.
    notify_admission_changed(*context);
    co_return entry;
}

// A renewal that names the session of the device's current admission is classed by that session,
// without consulting the access lists. Anything else, including a renewal naming an older session,
// is classed by the route the device is on now.
HomeRequestClass home_admission_request(AdmissionContext& context, const vpn_messages::HomeAdmissionRequest& request,
                                        const AuthenticatedIdentity& device) {
    if (request.operation == HomeOperation::Renew && request.session_id) {
        const auto current = find_current_admission(context, device);
        if (current && current->home() &&
            request.session_id->bytes() == current->home()->authorization.home_session_id()) {
            return HomeRequestClass::CurrentSession;
        }
    }
    std::shared_lock lock(context.access_mutex());
    return on_paired_route(context.device_access_lists_locked().get(), device) ? HomeRequestClass::PairedRoute
                                                                               : HomeRequestClass::PasswordRoute;
}

std::expected<void, ServiceError> confirm_home_lease(AdmissionContext& context, const AdmissionEntryPtr& entry) {
    std::shared_lock lock(context.table_mutex());
    const auto& identities = context.table_locked().identities;
    const auto found = identities.find(entry->identity().text());
    // Compares the entry itself, not just the identity: after a replacement the device is still
    // found, but under a newer entry, and the old lease fails.
    if (found == identities.end() || found->second != entry) return lease_not_current();
    if (!is_admission_current(*entry, admission_clock_millis(context))) return lease_not_current();
    // An entry without a Home lease has no authorization to check; being in the table and current
    // is enough.
    if (!entry->home()) return {};
    return home_authorization::check_home_authorization_current(entry->home()->authorization);
}

// All leased entries are evicted under a single write lock, so no other thread sees the table half
// emptied.
void end_all_home_leases(AdmissionContext& context) {
    std::vector<HomeAuthorization> cancellations;
    {
        AdmissionTableWrite table(context);
        evict_leased_admissions(*table);
        cancellations = take_cancellations(table);
    }
    cancel_all(cancellations);
    notify_admission_changed(context);
}

rt::Task<void> wait_admission_maintenance(AdmissionContextPtr context) {
    // Subscribed before any state is read, so a change made between the reads and the wait still
    // ends the wait.
    const auto change = context->changed().subscribe();
    std::optional<rt::Instant> wake;
    {
        std::shared_lock lock(context->approval_mutex());
        if (const auto& record = context->host_approval_record_locked()) wake = record->valid_until;
    }
    bool queued = false;
    {
        std::shared_lock lock(context->table_mutex());
        const AdmissionTable& table = context->table_locked();
        queued = !table.retirement.empty();
        // Expiries are milliseconds since the context's start: 90000 means start plus 90 seconds,
        // and the earlier of that and the approval's end is used. The cutoff of 2^42 ms is about
        // 139 years.
        if (const auto expiry = next_admission_expiry(table); !queued && expiry && *expiry < kFarWakeMs) {
            const rt::Instant at = context->start_instant() + std::chrono::milliseconds(*expiry);
            wake = wake ? home_authorization::earlier(*wake, at) : at;
        }
    }
    // Queued retirements need work now. Until they are finished, each further call returns at
    // once, so a caller that ignores them would spin.
    if (queued) co_return;
    // With neither an approval nor a near expiry there is no deadline, and only a change ends the
    // wait.
    if (!wake) {
        auto changed = change.wait();
        co_await std::move(changed);
        co_return;
    }
    auto timer = context->clock().sleep_until(*wake);
    auto changed = change.wait();
    // The caller is not told which of the two came first; the maintenance pass examines the state
    // afresh.
    auto either = rt::random_select(std::move(timer), std::move(changed));
    co_await std::move(either);
}

std::vector<AdmissionEntryPtr> run_admission_maintenance(AdmissionContext& context) {
    std::vector<AdmissionEntryPtr> queued;
    std::vector<HomeAuthorization> cancellations;
    bool swept = false;
    {
        // Exclusive, because an expired record is reset below, and taken before the table to keep
        // the lock order of a commit.
        std::unique_lock record_lock(context.approval_mutex());
        AdmissionTableWrite table(context);
        auto& record = context.host_approval_record_locked();
        if (record && record->valid_until <= context.clock().now()) {
            record.reset();
            evict_leased_admissions(*table);
        }
        swept = sweep_idle_admissions(*table, admission_clock_millis(context));
        queued.reserve(table->retirement.size());
        // Collected after both evictions, so whatever they queued is in this pass. The entries are
        // copied, not removed, and a later pass returns them again until finish_home_retirement
        // takes them out.
        for (const auto& [session, entry] : table->retirement)
            queued.push_back(entry);
        cancellations = take_cancellations(table);
    }
    cancel_all(cancellations);
    if (swept) notify_admission_changed(context);
    return queued;
}

void finish_home_retirement(AdmissionContext& context, const AdmissionEntryPtr& entry) {
    if (!entry->home()) return;
    const HomeSessionKey session = entry->home()->authorization.home_session_id();
    AdmissionEntryPtr finished;
    {
        AdmissionTableWrite table(context);
        const auto queued = table->retirement.find(session);
        // Only the very entry that was retired is removed. A second call for it finds nothing and
        // changes nothing.
        if (queued == table->retirement.end() || queued->second != entry) return;
        // Moved out before the erase, so the table's reference is dropped after the write lock is
        // released and any cleanup it sets off runs without the lock.
        finished = std::move(queued->second);
        table->retirement.erase(queued);
    }
}

}  // namespace korvane::mesh_vpn::admission::home_admission
