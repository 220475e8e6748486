// The lease context of a client that Home admission accepted, as its Home
// forwarder reads it: the entry's tunnel addresses and a session record
// taken from the entry's Home lease, its admission record and the host's
// Home policy.
//
// - authorization: the lease's;
// - admitted policy: the client Home policy the admission granted (its
//   home networks, routes, DNS kind and virtual DNS endpoints);
// - the policy the authorization was issued for: the same policy, while the
//   authorization names the admission record's Home session and policy
//   generation and the policy's DNS kind; none when any of them differs, which the
//   forwarder refuses as an inconsistent context;
// - host DNS policy: the granted resolver: the strict resolver (its
//   loopback form for 127.0.0.0/8 or ::1), the current network's DNS, or
//   the fallback resolvers as a shared plan;
// - selected home interface and approved networks: the host Home policy's,
//   when the host has one.
//
// What is missing stays missing, so the forwarder's preparation reports it
// by name ("Home lease has no authorization", "... no host DNS policy", "...
// no admitted policy", "... no selected interface").
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <memory>
#include <optional>

#include "mesh_vpn/admission/context/admission_table.hpp"
#include "mesh_vpn/home/home_records.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/lease/home_forwarding_lease.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder {

// The granted policy in the forwarder's terms.
HomeAdmittedPolicy admitted_home_policy(const home_helper::HomeNetworkPolicy& policy);

// The host's DNS policy for a granted policy's resolver. Whether its form
// fits the policy's DNS kind is the forwarder's check.
HomeHostDnsPolicy granted_host_dns_policy(const home_helper::HomeNetworkPolicy& policy);

std::shared_ptr<const HomeForwardingLease> admitted_home_forwarding_lease(
    const admission::AdmissionEntry& entry, const std::optional<home::HostHomePolicy>& host_policy);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder
