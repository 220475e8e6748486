// The DNS side of the recovery journal: marking the record before the DNS
// guard and the per-link DNS are set up, and the recovery driver's steps that
// undo them after a crash (revert the tunnel link in systemd-resolved when
// the link still exists; delete the guard table when it is still there). For
// the privileged service, its route guardian and --remove-system-state;
// blocking calls, never on a runtime thread.
#pragma once

#include <cstdint>
#include <expected>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/native_home/linux/policy_journal.hpp"
#include "mesh_vpn/native_home/linux/policy_routes.hpp"
#include "mesh_vpn/native_home/linux/resolver/resolvectl.hpp"

namespace korvane::mesh_vpn::native_home::linux {

// Record the tunnel's index and the DNS guard (before the firewall batch),
// or the per-link DNS (before the first resolvectl call).
std::expected<void, errors::ServiceError> record_dns_guard(PolicyJournal& journal, std::uint32_t interface_index);
std::expected<void, errors::ServiceError> record_link_dns(PolicyJournal& journal, std::uint32_t interface_index);
// Clear the marks once the guard's socket is closed or the link reverted.
std::expected<void, errors::ServiceError> clear_dns_guard(PolicyJournal& journal);
std::expected<void, errors::ServiceError> clear_link_dns(PolicyJournal& journal);

// Runs "revert" and "flush-caches" for the recorded link if a link with that
// index exists here.
std::expected<void, errors::ServiceError> recover_link_dns(const NativePolicyRecord& record,
                                                           const resolver::ResolverTool& tool = {});
// Deletes the recorded guard table if it is still there.
std::expected<void, errors::ServiceError> recover_dns_guard(const NativePolicyRecord& record);

// Sets the link DNS and DNS guard steps of `steps`.
void add_dns_recovery_steps(RecoverySteps& steps, resolver::ResolverTool tool = {});

}  // namespace korvane::mesh_vpn::native_home::linux
