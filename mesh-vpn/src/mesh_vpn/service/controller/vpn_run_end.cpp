/*
 * Maps the result of a finished run and the stop flag to one final status, logging errors on the
 * way. A success reads as stopped whether or not a stop was requested.
 */
#include "mesh_vpn/service/controller/vpn_run_end.hpp"

#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::service::controller {

namespace {

using errors::HostForwardingError;
using errors::ServiceError;
using platform::logging::field;
using telemetry::ConnectionPhase;

// Both levels must match: a kernel forwarding error that holds the cleanup kind. Other forwarding
// errors return false and follow the ordinary rules.
bool is_forwarding_cleanup_failure(const ServiceError& error) {
    const auto* forwarding = std::get_if<ServiceError::KernelForwarding>(&error.kind);
    return forwarding != nullptr && std::holds_alternative<HostForwardingError::WindowsCleanup>(forwarding->error.kind);
}

}  // namespace

void report_vpn_run_end(telemetry::StatusHub& hub, bool stop_requested,
                        const std::expected<void, ServiceError>& result) {
    if (result) {
        telemetry::set_connection_status(hub, ConnectionPhase::Stopped, kStoppedText);
        return;
    }
    const auto& error = result.error();
    // Tested before the stop flag, because otherwise a cleanup failure during a disconnect would
    // be shown as a normal stop.
    if (is_forwarding_cleanup_failure(error)) {
        KLOG_ERROR(kControllerLogTarget, "Windows native forwarding did not finish cleanup",
                   field("error", errors::to_string(error)));
        telemetry::set_failure_status(hub, error);
    } else if (stop_requested) {
        KLOG_WARN(kControllerLogTarget, "VPN stopped during cleanup", field("error", errors::to_string(error)));
        telemetry::set_connection_status(hub, ConnectionPhase::Stopped, kStoppedText);
    } else {
        KLOG_ERROR(kControllerLogTarget, "VPN failed", field("error", errors::to_string(error)));
        telemetry::set_failure_status(hub, error);
    }
}

}  // namespace korvane::mesh_vpn::service::controller
