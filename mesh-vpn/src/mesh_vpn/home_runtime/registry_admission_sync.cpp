/*
 * Turns the device registry's confirmed identities into the admission context's allow list and
 * ends the admissions that list no longer covers. The long-lived task wakes on registry and
 * admission changes, but only a registry change rebuilds the list. A rebuild holds the update
 * permit and repeats reading and installing until the registry's revision has stood still. Each
 * install swaps the list and evicts clients under the access and table locks, then cancels
 * authorizations and notifies once both are released.
 */
#include "mesh_vpn/home_runtime/registry_admission_sync.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/text/text_rules.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/random_select.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::home_runtime {

namespace {

namespace rt = platform::runtime;
using admission::AdmissionEntryPtr;
using admission::HomeDeviceAccessLists;
using errors::ServiceError;

constexpr std::string_view kLogTarget = "mesh_vpn::home_runtime::registry_admission_sync";

// A password admission stays whatever the list says.
bool admitted_by_password(const admission::AdmissionEntry& entry) {
    // For an entry with a Home part, that part's flag alone decides; a password proof counts only
    // for entries without one.
    return entry.home() ? entry.home()->granted_by_password : entry.password_proof().has_value();
}

// Installs `lists` and ends every admitted client they no longer admit.
void install_allow_list(admission::AdmissionContext& context, std::shared_ptr<const HomeDeviceAccessLists> lists) {
    // Declared outside the locked block so that the authorizations outlive the locks.
    std::vector<admission::home_authorization::HomeAuthorization> cancellations;
    {
        // Held across both the swap and the table pass, so no other holder of this mutex finds the
        // new list beside clients it refuses.
        std::unique_lock access(context.access_mutex());
        context.set_device_access_lists_locked(lists);
        admission::AdmissionTableWrite table(context);
        // Gathered first, because evicting changes the table this loop walks. The shared pointers
        // keep the entries alive for the steps after it.
        std::vector<AdmissionEntryPtr> refused;
        for (const auto& [identity, entry] : table->identities) {
            if (admitted_by_password(*entry)) continue;
            if (!admission::on_paired_route(lists.get(), entry->identity())) refused.push_back(entry);
        }
        for (const auto& entry : refused) {
            // Eviction removes the entry from the table, but other holders of its pointer can
            // still read it, so the entry itself is marked too.
            entry->last_activity().store(admission::kNoAdmissionTime, std::memory_order_release);
            admission::evict_admission(*table, entry);
            KLOG_INFO(kLogTarget, "Home device no longer allowed; its admission ended",
                      platform::logging::field("client", identity::shorten_display_text(entry->identity().text())));
        }
        // Cancelled once no lock is held: cancelling waits for the flows'
        // steps, which may be waiting for these locks.
        cancellations = std::move(table->pending_cancellations);
        // A moved-from vector has no guaranteed content, so it is emptied explicitly; otherwise a
        // later pass might cancel the same authorizations again.
        table->pending_cancellations.clear();
    }
    for (const auto& authorization : cancellations)
        admission::home_authorization::cancel_home_authorization(authorization);
    admission::notify_admission_changed(context);
}

}  // namespace

std::set<relay::crypto::PublicKeyBytes> normalise_allowed_identities(const std::vector<std::string>& identities,
                                                                     std::vector<std::string>* skipped) {
    std::set<relay::crypto::PublicKeyBytes> keys;
    for (const auto& text : identities) {
        const std::string_view trimmed = text::trim_white_space(text);
        auto key = relay::crypto::parse_identity_public_key(trimmed);
        // Repeats are judged by key bytes, so two texts that parse to the same key count as
        // duplicates. The insert happens inside this test: a null reason means the key is already
        // in the set.
        const char* reason = !key                                ? "invalid client identity"
                             : !keys.insert(key->bytes()).second ? "duplicate whitelist identity"
                                                                 : nullptr;
        if (reason == nullptr) continue;
        KLOG_WARN(kLogTarget, "Korvane device registry entry skipped",
                  platform::logging::field("client", identity::shorten_display_text(trimmed)),
                  platform::logging::field("reason", std::string_view(reason)));
        // Reports the text as it was given, before trimming.
        if (skipped) skipped->push_back(text);
    }
    return keys;
}

std::expected<bool, ServiceError> update_admission_allow_list(const AdmissionSyncTarget& target,
                                                              const std::optional<DeviceRecord>& enrolled,
                                                              const std::function<void()>& after_install) {
    auto& registry = *target.registry;
    auto& context = *target.admission;
    for (;;) {
        const auto allowed = registry.allowed_identities();
        // Copied because the enrolled device may be added below. The list and its revision come
        // from the same call, which is what makes the comparison at the end of the round
        // meaningful.
        std::vector<std::string> identities = *allowed.identities;
        if (enrolled) {
            // Looked up afresh in each round, since the registry may have moved since the last
            // one.
            const auto record = registry.lookup_device(enrolled->client_identity);
            if (!record || !record->confirmed || record->pairing_id != enrolled->pairing_id ||
                record->confirmation_request_id != enrolled->confirmation_request_id) {
                return false;
            }
            // Relies on the identities being sorted, and inserting at this position keeps them so:
            // enrolling b into a, c gives a, b, c. One already present is not added twice.
            const auto at = std::ranges::lower_bound(identities, enrolled->client_identity);
            if (at == identities.end() || *at != enrolled->client_identity)
                identities.insert(at, enrolled->client_identity);
        }
        // A new object is built rather than the current one edited, and the deny side is carried
        // over so that an allow-list update does not lose it.
        auto lists = std::make_shared<HomeDeviceAccessLists>();
        if (const auto current = context.device_access_lists()) {
            lists->deny = current->deny;
            lists->deny_in_force = current->deny_in_force;
        }
        lists->allow = normalise_allowed_identities(identities);
        // Set even when no identity was usable, so an empty allow list is still in force.
        lists->allow_in_force = true;
        install_allow_list(context, std::move(lists));
        if (after_install) after_install();
        // If the list was read at revision 7 and the registry has reached 8 by now, another round
        // runs; it returns once both numbers agree.
        if (registry.registry_revision() == allowed.revision) return true;
    }
}

rt::Task<std::expected<bool, ServiceError>> apply_registry_to_admission(AdmissionSyncTarget target) {
    // The permit is a local of this coroutine, so it is held until the whole update, with any
    // repeated rounds, has finished.
    auto permit = co_await target.update_lock->acquire();
    if (!permit) co_return std::unexpected(ServiceError{ServiceError::State{"Home admission update lock closed"}});
    co_return update_admission_allow_list(target);
}

rt::Task<std::expected<void, ServiceError>> run_registry_admission_sync(
    AdmissionSyncTarget target, rt::CancellationToken shutdown, rt::watch::Receiver<std::uint64_t> registry_changes,
    std::function<void()> observers) {
    // Obtained before the first update, so that admission changes made during it can still wake
    // the loop.
    auto admission_changes = target.admission->admission_state_changes();
    {
        auto first = co_await apply_registry_to_admission(target);
        if (!first) co_return std::unexpected(std::move(first.error()));
    }
    for (;;) {
        auto stop = shutdown.cancelled();
        auto registry_changed = registry_changes.changed();
        auto admission_changed = admission_changes.changed();
        auto woke =
            co_await rt::random_select(std::move(stop), std::move(registry_changed), std::move(admission_changed));
        if (woke.index() == 0) co_return std::expected<void, ServiceError>{};
        if (woke.index() == 1) {
            if (!std::get<1>(woke)) {
                co_return std::unexpected(
                    ServiceError{ServiceError::State{"Korvane device registry change channel closed"}});
            }
            // Marked before the update, not after: a registry change that arrives while it runs
            // stays unseen and wakes the loop again.
            registry_changes.mark_seen();
            auto applied = co_await apply_registry_to_admission(target);
            if (!applied) co_return std::unexpected(std::move(applied.error()));
            if (observers) observers();
            continue;
        }
        // The admission state's sender lives as long as the context.
        admission_changes.mark_seen();
        if (observers) observers();
    }
}

}  // namespace korvane::mesh_vpn::home_runtime
