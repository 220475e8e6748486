/*
 * Both answers rest on the same three facts of the record, its valid-until instant, approved set
 * and confirmed flag, and agree on when a device is allowed; only the first tells which fact
 * failed.
 */
#include "mesh_vpn/admission/home_admission/paired_approval.hpp"

#include "mesh_vpn/errors/home_refusal_record.hpp"

namespace korvane::mesh_vpn::admission::home_admission {

std::uint8_t check_paired_device_approval(const HostApprovalRecord& record, const AuthenticatedIdentity& device,
                                          platform::runtime::Instant now) {
    // Expiry is tested first, so a lapsed record answers pending even for a device it lacks.
    if (now >= record.valid_until) return errors::kAccessPending;
    if (!record.approved.contains(device.key().bytes())) return errors::kAccessDeviceNotAllowed;
    if (!record.confirmed) return errors::kAccessPending;
    return errors::kAccessAllowed;
}

bool paired_device_still_approved(const HostApprovalRecord& record, const AuthenticatedIdentity& device,
                                  platform::runtime::Instant now, home_helper::HomePolicyMode) {
    return record.confirmed && now < record.valid_until && record.approved.contains(device.key().bytes());
}

}  // namespace korvane::mesh_vpn::admission::home_admission
