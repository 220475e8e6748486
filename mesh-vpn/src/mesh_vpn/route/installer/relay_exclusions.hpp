// The policy-routing side of an AddRelays request: one exclusion rule per
// new relay at priority 9999 to the main table, so relay traffic keeps
// using the underlay while the private table carries everything else. Each
// relay is recorded in the recovery journal before its rule is sent, and
// the rule is owned only once the kernel acknowledges it. For the AddRelays
// executor of the route lease; blocking, under the policy routing's lock.
#pragma once

#include <expected>
#include <set>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/native_home/linux/policy_routes.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::route::installer {

inline constexpr std::string_view kRelayExclusionLimitText = "Home relay routing exclusions exceed their limit";

// Fails with Route kRelayExclusionLimitText, before any change, when the
// state's exclusions and `relays` hold more than 128 distinct addresses.
// Otherwise, for each relay not yet excluded in ascending order: adds it to
// the exclusions and rewrites the journal, then adds its rule. A failed
// journal write or rule leaves the relay out of the exclusions (the journal
// rewritten) and is returned.
std::expected<void, errors::ServiceError> add_relay_exclusions(native_home::linux::PolicyRoutingState& state,
                                                               const std::set<platform::records::IpAddress>& relays);

}  // namespace korvane::mesh_vpn::route::installer
