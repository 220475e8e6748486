// What Home admission, the classic gateway and host reporting ask of the
// host's admission table beyond its lookups: the admission count published
// against the Home policy generation, and the disconnection of every Home
// client that was admitted with the access password when password access
// changes; and what Home sharing reads of a lease.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "mesh_vpn/admission/context/admission_context.hpp"

namespace korvane::mesh_vpn::service::admission {

inline constexpr std::string_view kAdmissionLogTarget = "mesh_vpn::admission";

// Publishes a change of the admission count on `publishing`'s admission
// state watch when the state byte changed, or when `generation` is below
// `policy`'s generation floor, which also sets `policy`'s stale mark.
// Answers whether it published.
bool publish_admission_count(mesh_vpn::admission::AdmissionContext& publishing,
                             mesh_vpn::admission::AdmissionContext& policy, std::uint8_t previous_state,
                             std::uint64_t generation, std::uint8_t new_state);

// Evicts the current admission of every identity in the password-client
// set under the table's write lock; when there was any, logs how many and
// wakes the admission watchers. Answers the number evicted. The evicted
// Home leases wait in the retirement queue; their addresses go back to the
// pool once the retirement lets go of them.
std::size_t disconnect_password_clients(mesh_vpn::admission::AdmissionContext& context);

// A Home lease's client, its attached session and that session's sharing
// visibility, read under the session's lock.
struct SharingVisibilitySnapshot {
    mesh_vpn::admission::AuthenticatedIdentity identity;
    std::shared_ptr<const mesh_vpn::admission::HomeAdmissionLease> session;
    std::uint8_t visibility = 0;
};

// None for a lease without a Home session, or when the session's lock was
// left poisoned by a failed writer.
std::optional<SharingVisibilitySnapshot> sharing_visibility_snapshot(const mesh_vpn::admission::AdmissionEntry& lease);

}  // namespace korvane::mesh_vpn::service::admission
