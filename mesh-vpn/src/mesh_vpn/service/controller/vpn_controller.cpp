/*
 * Turns a stop request into a status and a cancelled token under the slot's mutex, or does nothing
 * without a run.
 */
#include "mesh_vpn/service/controller/vpn_controller.hpp"

namespace korvane::mesh_vpn::service::controller {

void app_stop_vpn(VpnControllerState& state, telemetry::StatusHub& hub) {
    std::lock_guard lock(state.mutex);
    if (!state.run) return;
    telemetry::set_connection_status(hub, telemetry::ConnectionPhase::Stopping, kStoppingText);
    state.run->stop.cancel();
}

}  // namespace korvane::mesh_vpn::service::controller
