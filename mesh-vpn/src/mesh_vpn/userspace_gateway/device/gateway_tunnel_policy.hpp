// The local tunnel policy of a gateway host: for every packet the device
// ingress reads from the gateway, the client it is sent to, by the Home
// sender step over the host's admission context (the host side).
//
// - A packet a Home forwarder emitted carries its client's authorization:
//   it must fit that client's lease in the direction host towards client,
//   and goes to the admitted client holding the lease's tunnel address. The
//   lease is the one of the entry currently admitted under the
//   authorization's Home session; when no entry carries that very
//   authorization any more, the packet has no destination ("Home tunnel
//   has no destination identity").
// - Any other packet (the shared stack's output, a multicast-DNS reply)
//   goes only to the classic client whose lease address is its
//   destination, when the host admits classic clients ("Home packet is
//   missing authorization" otherwise).
//
// The policy keeps the last Home session's lease and the last client's
// identity bytes, so a run of packets for one client allocates nothing.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <memory>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/service/ingress/device_ingress.hpp"

namespace korvane::mesh_vpn::userspace_gateway {

std::shared_ptr<service::ingress::LocalTunnelPolicy> gateway_host_tunnel_policy(
    mesh_vpn::admission::AdmissionContextPtr admission);

}  // namespace korvane::mesh_vpn::userspace_gateway
