// The gateway's admission answered by the host's admission context: a
// flow's client is the admission that owns its source address and may
// forward to the destination's kind (home network or internet).
#pragma once

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/gateway/tcp/tcp_egress_flow.hpp"

namespace korvane::mesh_vpn::gateway::tcp {

GatewayAdmissionPtr context_gateway_admission(admission::AdmissionContextPtr context);

}  // namespace korvane::mesh_vpn::gateway::tcp
