// The `--service-status` query of korvane-host: asks the Korvane VPN service
// over its socket whether it runs and whose Home connection is active, and
// gives the one line program entry prints. Runs before logging is set up,
// on a runtime of its own.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "mesh_vpn/home_helper/records/helper_socket.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::helper_client {

// The line printed for each state of a StatusReport.
std::string_view service_status_text(home_helper::protocol::HelperServiceState state);

// Builds a current-thread runtime and runs `query_helper_status` on it.
std::expected<std::string, errors::ServiceError> query_service_status();

// Opens a session with the system service, asks for Status and gives the
// status line; any other reply gives `unexpected_helper_answer`.
platform::runtime::Task<std::expected<std::string, errors::ServiceError>> query_helper_status();
// The same with another endpoint and clock.
platform::runtime::Task<std::expected<std::string, errors::ServiceError>> query_helper_status(
    home_helper::records::HelperEndpoint endpoint, std::shared_ptr<platform::runtime::Clock> clock);

}  // namespace korvane::mesh_vpn::helper_client
