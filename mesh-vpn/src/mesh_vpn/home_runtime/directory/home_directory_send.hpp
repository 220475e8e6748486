// One Home directory frame to one Home client: sent as a Home payload while
// a flow permit of the client's authorization is held, so that retiring
// the authorization waits for the send to end (its cancellation ends it
// at once).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/mesh/home_payload_send.hpp"

namespace korvane::mesh_vpn::home_runtime::directory {

// Errors: those of `acquire_home_flow_permit` (nothing is sent) and of
// `send_home_payload`.
platform::runtime::Task<std::expected<void, errors::ServiceError>> send_home_directory_payload(
    const admission::home_authorization::HomeAuthorization& authorization, const mesh::HomePeerRoute& peer,
    std::vector<std::uint8_t> frame);

}  // namespace korvane::mesh_vpn::home_runtime::directory
