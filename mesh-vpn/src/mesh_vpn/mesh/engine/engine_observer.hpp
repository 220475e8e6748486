// The mesh engine's listener of the relay client's events for the VPN
// identity (`EngineObserver`): it counts dropped packets, logs and records
// the relays' bandwidth assignments, keeps the latest failure text of each
// relay for the readiness diagnostics, opens and closes the relays' entries
// in the status hub's relay observation table, and after every relay event
// swaps the manager's connected-relay count into the hub and wakes every
// waiter of the relay-connection notifier.
//
// The relay client calls it from its event dispatcher, one call at a time;
// the failure table is a sharded map, so readers on other tasks need no
// lock of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "corvat/events/network_event_listener.hpp"
#include "mesh_vpn/telemetry/relay_observations.hpp"
#include "platform/collections/sharded_map.hpp"
#include "relay/api/bandwidth_assignment.hpp"

namespace korvane::mesh_vpn::telemetry {
class StatusHub;
}

namespace korvane::mesh_vpn::mesh {

class RelaySignal;

inline constexpr std::string_view kNoRelayDiagnosticText = "relay attempts produced no diagnostic";

// The hub's form of a relay's assignment: the note's code is its class, a
// custom rate its detail.
telemetry::RelayAssignment relay_assignment_of(const relay::api::BandwidthAssignmentRecord& record);

class EngineObserver final : public corvat::events::NetworkEventListener {
public:
    EngineObserver(std::shared_ptr<telemetry::StatusHub> hub, std::shared_ptr<RelaySignal> signal);

    // A packet the relay client dropped for the identity; always 0.
    int on_packet_dropped();
    // Relay events: bandwidth assigned, relay connected, all relays lost
    // (the relay that went last), relay connect failed; the rest change
    // nothing but the refresh.
    void on_event(const corvat::events::NetworkEvent& event) override;
    // The network layer's own lines: DEBUG "VPN network engine".
    void on_log(const std::string& text) override;
    void on_routes_ready() override;
    // Nothing for the VPN identity comes this way.
    bool on_message(corvat::events::InboundMessage message) override;
    void on_data(corvat::events::ReceivedData data) override;
    void on_delivery_status(std::span<const std::uint8_t> message_key, corvat::events::DeliveryStatus status) override;

    // The status hub's connected-relay count from the manager (0 without
    // one; observers hear of a change), then every notifier waiter woken.
    void refresh_relays();

    // "<relay> (<failure>)" per relay whose last attempt failed, in byte
    // order, joined with ", "; "relay attempts produced no diagnostic"
    // without any.
    std::string relay_attempt_diagnostics() const;

private:
    std::shared_ptr<telemetry::StatusHub> hub_;
    std::shared_ptr<RelaySignal> signal_;
    platform::collections::ShardedMap<std::string, std::string> relay_failures_;
};

}  // namespace korvane::mesh_vpn::mesh
