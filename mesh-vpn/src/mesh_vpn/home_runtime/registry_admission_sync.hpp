// Keeps the Home host's paired-device allow list in step with its device
// registry: whenever the registry changes, the admission's allow list is
// rebuilt from the registry's confirmed identities and every admitted client
// that the new list no longer admits is ended at once (its Home
// authorization cancelled, its entry evicted). Clients admitted with the
// access password are not affected by the list.
//
// Updates are serialised by the Home runtime's admission update lock, which
// enrollment takes too. Inside an update the locks are taken one at a time
// in the admission's order: the registry's read lock (released before the
// next), the device access lists, the admission table. An update re-reads
// the registry's revision after installing a list and runs again when it
// moved, so it never leaves a list older than the revision it last saw.
//
// An identity that does not read as a valid identity, or appears twice, is
// skipped with a warning: one damaged entry never takes the allow list, or
// the Home host service, down with it.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_runtime/device_registry.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane::mesh_vpn::home_runtime {

// What the allow-list update works on: the registry, the admission context
// and the admission update lock (one permit).
struct AdmissionSyncTarget {
    HomeDeviceRegistryPtr registry;
    admission::AdmissionContextPtr admission;
    std::shared_ptr<platform::runtime::Semaphore> update_lock;
};

// The allow list from identity texts: trimmed, parsed, first of repeats
// kept; the skipped entries' texts go to `skipped`.
std::set<relay::crypto::PublicKeyBytes> normalise_allowed_identities(const std::vector<std::string>& identities,
                                                                     std::vector<std::string>* skipped = nullptr);

// Rebuilds the allow list, with the admission update lock held by the
// caller. With `enrolled`, the device's identity joins the list only when
// the registry holds that device confirmed with the same pairing and
// confirmation identifiers; otherwise nothing changes and the result is
// false. `after_install`, when set, runs after each installed list, before
// the revision is read again (tests change the registry there).
std::expected<bool, errors::ServiceError> update_admission_allow_list(
    const AdmissionSyncTarget& target, const std::optional<DeviceRecord>& enrolled = std::nullopt,
    const std::function<void()>& after_install = {});

// Takes the admission update lock and runs the update without a device.
platform::runtime::Task<std::expected<bool, errors::ServiceError>> apply_registry_to_admission(
    AdmissionSyncTarget target);

// The long-lived task: applies once, then again on every registry change,
// until `shutdown`. `observers` (the status hub's) run after each applied
// change and on every admission change. Ends with "Korvane device registry
// change channel closed" when the registry goes.
platform::runtime::Task<std::expected<void, errors::ServiceError>> run_registry_admission_sync(
    AdmissionSyncTarget target, platform::runtime::CancellationToken shutdown,
    platform::runtime::watch::Receiver<std::uint64_t> registry_changes, std::function<void()> observers);

}  // namespace korvane::mesh_vpn::home_runtime
