// The host approval record's answer for one paired device: the access check
// code Home admission refuses with, and the plain yes or no that keeps an
// admitted device's lease while the record is renewed.
#pragma once

#include <cstdint>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"

namespace korvane::mesh_vpn::admission::home_admission {

// 3 (pending) once `now` is at or after the record's valid-until instant, 4
// (not allowed) when the approved set is empty or lacks the device, 3 when
// the record is not confirmed, else 255 (allowed).
std::uint8_t check_paired_device_approval(const HostApprovalRecord& record, const AuthenticatedIdentity& device,
                                          platform::runtime::Instant now);

// True when the record is confirmed, still valid at `now` and approves the
// device; the requested mode does not change the answer.
bool paired_device_still_approved(const HostApprovalRecord& record, const AuthenticatedIdentity& device,
                                  platform::runtime::Instant now, home_helper::HomePolicyMode mode);

}  // namespace korvane::mesh_vpn::admission::home_admission
