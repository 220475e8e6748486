/*
 * Finds the client's current admission and turns it into its sharing snapshot; a client without a
 * current admission gets none before any lease is looked at.
 */
#include "mesh_vpn/admission/home_admission/sharing.hpp"

namespace korvane::mesh_vpn::admission::home_admission {

std::optional<SharingVisibilitySnapshot> home_sharing_admission(AdmissionContext& context,
                                                                const AuthenticatedIdentity& client) {
    const auto entry = find_current_admission(context, client);
    if (!entry) return std::nullopt;
    return service::admission::sharing_visibility_snapshot(*entry);
}

}  // namespace korvane::mesh_vpn::admission::home_admission
