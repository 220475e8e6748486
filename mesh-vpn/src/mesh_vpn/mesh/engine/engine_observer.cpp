#include "mesh_vpn/mesh/engine/engine_observer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <variant>
#include <vector>

#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/mesh/engine/underlay_policy.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/logger.hpp"
#include "relay/pow/difficulty.hpp"

namespace korvane::mesh_vpn::mesh {
namespace {

namespace logging = platform::logging;
namespace events = corvat::events;
using logging::field;

void log_assignment(const telemetry::RelayAssignment& a) {
    KLOG_INFO(kEngineLogTarget, "VPN bandwidth assignment changed",
              field("assigned_bytes_per_second", a.assigned_bytes_per_second),
              field("upload_bytes_per_second", a.upload_bytes_per_second),
              field("download_bytes_per_second", a.download_bytes_per_second),
              field("cooperative_pacing", a.cooperative_pacing),
              field("assignment_generation", a.assignment_generation),
              field("work_quantum_bytes", a.work_quantum_bytes),
              logging::Field{"required_pow_work", fmt::format("{}", relay::pow::difficulty_work(a.difficulty))});
}

}  // namespace

telemetry::RelayAssignment relay_assignment_of(const relay::api::BandwidthAssignmentRecord& record) {
    return telemetry::RelayAssignment{
        .assignment_class = record.note.code,
        .detail = record.note.custom_mbps.value_or(0),
        .assigned_bytes_per_second = record.total_bytes_per_second,
        .upload_bytes_per_second = record.upload_bytes_per_second,
        .download_bytes_per_second = record.download_bytes_per_second,
        .cooperative_pacing = record.cooperative_pacing,
        .assignment_generation = record.generation,
        .work_quantum_bytes = record.work_quantum_bytes,
        .difficulty = record.difficulty,
    };
}

EngineObserver::EngineObserver(std::shared_ptr<telemetry::StatusHub> hub, std::shared_ptr<RelaySignal> signal)
    : hub_(std::move(hub)), signal_(std::move(signal)) {}

int EngineObserver::on_packet_dropped() {
    telemetry::count_dropped_packet(*hub_);
    return 0;
}

void EngineObserver::on_event(const events::NetworkEvent& event) {
    if (const auto* assigned = std::get_if<events::BandwidthAssigned>(&event)) {
        const telemetry::RelayAssignment assignment = relay_assignment_of(assigned->assignment);
        log_assignment(assignment);
        telemetry::record_relay_access_change(*hub_, assigned->relay, assignment);
    } else if (const auto* connected = std::get_if<events::RelayConnected>(&event)) {
        relay_failures_.remove(connected->relay);
        telemetry::open_relay_observation(*hub_, connected->relay);
    } else if (const auto* lost = std::get_if<events::AllRelaysLost>(&event)) {
        telemetry::close_relay_observation(*hub_, lost->relay);
    } else if (const auto* failed = std::get_if<events::RelayConnectFailed>(&event)) {
        relay_failures_.insert(failed->relay, failed->error);
    }
    refresh_relays();
}

void EngineObserver::on_log(const std::string& text) {
    KLOG_DEBUG(kEngineLogTarget, "VPN network engine", field("event", text));
    refresh_relays();
}

void EngineObserver::on_routes_ready() {
    refresh_relays();
}

bool EngineObserver::on_message(events::InboundMessage) {
    return false;
}

void EngineObserver::on_data(events::ReceivedData) {}

void EngineObserver::on_delivery_status(std::span<const std::uint8_t>, events::DeliveryStatus) {}

void EngineObserver::refresh_relays() {
    // Notifies the hub's observers only when the count changed.
    telemetry::set_connected_relay_count(*hub_, signal_->connected_relays());
    signal_->relay_connections.notify_waiters();
}

std::string EngineObserver::relay_attempt_diagnostics() const {
    std::vector<std::string> entries;
    relay_failures_.for_each(
        [&](const std::string& relay, const std::string& failure) { entries.push_back(relay + " (" + failure + ")"); });
    if (entries.empty()) return std::string(kNoRelayDiagnosticText);
    std::ranges::sort(entries);
    return fmt::format("{}", fmt::join(entries, ", "));
}

}  // namespace korvane::mesh_vpn::mesh
