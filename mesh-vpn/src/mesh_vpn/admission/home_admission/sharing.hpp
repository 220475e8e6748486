// The Home directory's view of one client as a sharing member: its current
// admission's identity, lease and sharing visibility.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <optional>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/service/admission/lease_services.hpp"

namespace korvane::mesh_vpn::admission::home_admission {

using service::admission::SharingVisibilitySnapshot;

// The client's current admission as a sharing member, or none: no
// admission, an idle one (which is retired here), one without a Home
// lease, or a lease whose visibility lock was poisoned.
std::optional<SharingVisibilitySnapshot> home_sharing_admission(AdmissionContext& context,
                                                                const AuthenticatedIdentity& client);

}  // namespace korvane::mesh_vpn::admission::home_admission
