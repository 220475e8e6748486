// A Home admission after its decision: the commit that installs a prepared
// admission (re-checking what the decision relied on, and retiring the
// authorization of the admission it replaces), the service loop's
// classification of an incoming request, the confirmation an admission
// worker makes before it answers "accepted", and the maintenance the Home
// session task runs: the host approval record's lapse, idle sweeps and the
// retirement queue of evicted leases, and the end of every lease when the
// attached service stops.
//
// A lease's address travels with it: from the decision's allocation through
// the prepared admission into the entry's lease. It returns to the pool
// once, when a preparation that was never committed drops, or when the last
// handle of an evicted and retired entry goes.
//
// The context's locks are short and synchronous, so only the commit (which
// waits for the replaced session's flows) and the maintenance wait suspend.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <vector>

#include "mesh_vpn/admission/home_admission/home_admission_service.hpp"

namespace korvane::mesh_vpn::admission::home_admission {

// Succeeds while the route, the Home host policy generation and the
// device's entry in the tables are what the admission was prepared under;
// `State` "Home admission predecessor or policy changed" otherwise. Takes
// its locks one at a time.
std::expected<void, ServiceError> check_admission_predecessor(const AdmissionContext& context,
                                                              const PreparedHomeAdmission& prepared);

// Installs a prepared admission as the device's current one, once its
// worker finished its own preparation, and answers the new entry. The
// admission it replaces has its authorization retired first (every flow of
// that session ends); then, under the policy, access-list, approval-record
// and table locks, everything is checked again before the old entry goes
// and the new one is activated and inserted. A failure leaves no entry of
// the new admission and returns its address; the device asks again.
platform::runtime::Task<std::expected<AdmissionEntryPtr, ServiceError>> commit_home_admission(
    AdmissionContextPtr context, PreparedHomeAdmission prepared);

enum class HomeRequestClass : std::uint8_t { CurrentSession, PairedRoute, PasswordRoute };

// The class of a Home admission request from `device` (the identity of the
// peer session it came on): a `Renew` naming the device's live Home
// session is `CurrentSession`, without looking at the access lists; any
// other request takes the route the lists give it.
HomeRequestClass home_admission_request(AdmissionContext& context, const vpn_messages::HomeAdmissionRequest& request,
                                        const AuthenticatedIdentity& device);

// Success while `entry` is still its client's current admission (that very
// entry, not idle) and, with a Home lease, its authorization is current;
// `Security` "Home lease is no longer current", or the authorization's own
// error, otherwise.
std::expected<void, ServiceError> confirm_home_lease(AdmissionContext& context, const AdmissionEntryPtr& entry);

// Evicts every admission with a Home lease (their authorizations are
// cancelled, their leases queued for retirement) and wakes the watchers.
void end_all_home_leases(AdmissionContext& context);

// Completes when maintenance is due: at once while a retirement is queued,
// else on an admission change, the next scheduled expiry or the host
// approval record's valid-until instant, whichever comes first.
platform::runtime::Task<void> wait_admission_maintenance(AdmissionContextPtr context);

// Drops a host approval record whose valid-until instant has come (ending
// every Home lease with it), sweeps idle admissions, and answers the
// entries of the retirement queue, which keeps them until each is finished.
std::vector<AdmissionEntryPtr> run_admission_maintenance(AdmissionContext& context);

// Takes an entry the packet device has retired out of the retirement queue,
// when the queue still holds that very entry under its session.
void finish_home_retirement(AdmissionContext& context, const AdmissionEntryPtr& entry);

}  // namespace korvane::mesh_vpn::admission::home_admission
