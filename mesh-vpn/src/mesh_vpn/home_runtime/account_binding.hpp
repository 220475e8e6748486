// The account binding reader's refusal of a binding buffer that failed
// FlatBuffers verification: a service-state error with a fixed text, the
// verifier's own details deliberately left out.
#pragma once

#include "mesh_vpn/errors/service_error.hpp"
#include "wire/buffer_verifier.hpp"

namespace korvane::mesh_vpn::home_runtime {

errors::ServiceError invalid_account_binding_error(const korvane::wire::VerifyError& error);

}  // namespace korvane::mesh_vpn::home_runtime
