// The status hub's relay observation table and relay-access verdict.
#include "mesh_vpn/telemetry/status_hub.hpp"

#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::telemetry {

namespace logging = platform::logging;

void set_relay_observation_capacity(StatusHub& hub, std::uint64_t capacity) {
    hub.relay_observations_.write()->set_capacity(capacity);
}

bool open_relay_observation(StatusHub& hub, std::string_view relay) {
    bool opened = false;
    std::uint64_t capacity = 0;
    {
        auto table = hub.relay_observations_.write();
        opened = table->open(relay);
        capacity = table->capacity();
    }
    if (!opened) {
        KLOG_ERROR(kTelemetryLogTarget, "Subscription relay observations reached configured capacity",
                   logging::field("relay", relay), logging::field("capacity", capacity));
    }
    notify_status_observers(hub);
    return opened;
}

void close_relay_observation(StatusHub& hub, std::string_view relay) {
    hub.relay_observations_.write()->close(relay);
    notify_status_observers(hub);
}

void record_relay_access_change(StatusHub& hub, std::string_view relay, const RelayAssignment& assignment) {
    const auto now = hub.clock_->now();
    if (!hub.relay_observations_.write()->record(relay, assignment, now)) {
        KLOG_WARN(kTelemetryLogTarget, "Subscription assignment arrived without an active relay observation",
                  logging::field("relay", relay));
        return;
    }
    switch (relay_access_verdict(assignment)) {
        case RelayAccessVerdict::Revoked:
            if (!hub.relay_access_revoked_.send_replace(true)) {
                KLOG_WARN(kTelemetryLogTarget, "Korvane relays revoked this identity's access",
                          logging::field("relay", relay));
            }
            break;
        case RelayAccessVerdict::Restored:
            if (hub.relay_access_revoked_.send_replace(false)) {
                KLOG_INFO(kTelemetryLogTarget, "Korvane relays restored this identity's access",
                          logging::field("relay", relay));
            }
            break;
        case RelayAccessVerdict::Unchanged: break;
    }
    notify_status_observers(hub);
}

platform::runtime::watch::Receiver<bool> subscribe_relay_access(const StatusHub& hub) {
    return hub.relay_access_revoked_.subscribe();
}

bool relay_access_revoked_now(const StatusHub& hub) {
    return hub.relay_access_revoked_.borrow();
}

bool relay_access_revoked_now(const platform::runtime::watch::Receiver<bool>& receiver) {
    return receiver.borrow();
}

RelayObservationTable read_relay_observations(const StatusHub& hub) {
    return *hub.relay_observations_.read();
}

}  // namespace korvane::mesh_vpn::telemetry
