// The events the relay client's network layer reports to the application's
// listeners (`NetworkEventListener::on_event`): routes became usable, an
// announcement started, relays connected, failed or were all lost, the
// circuit count, peer notices, registration errors and a relay's bandwidth
// assignment. Plain values, copied to every listener they go to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "relay/api/bandwidth_assignment.hpp"

namespace korvane::corvat::events {

// An identity first has a usable circuit.
struct RoutesReady {
    friend bool operator==(const RoutesReady&, const RoutesReady&) = default;
};

// The identity's route announcement began.
struct AnnouncementStarted {
    friend bool operator==(const AnnouncementStarted&, const AnnouncementStarted&) = default;
};

struct RelayConnected {
    std::string relay;
    std::uint64_t connect_latency_ms = 0;
    friend bool operator==(const RelayConnected&, const RelayConnected&) = default;
};

// The last connected relay went away.
struct AllRelaysLost {
    std::string relay;
    friend bool operator==(const AllRelaysLost&, const AllRelaysLost&) = default;
};

// A connect failed while no relay was connected.
struct RelayConnectFailed {
    std::string relay;
    std::string error;
    friend bool operator==(const RelayConnectFailed&, const RelayConnectFailed&) = default;
};

// Active authenticated circuits.
struct CircuitCount {
    std::uint64_t circuits = 0;
    friend bool operator==(const CircuitCount&, const CircuitCount&) = default;
};

enum class NoticeNodeKind : std::uint8_t { Relay, Client };

// "Relay" or "Client".
std::string_view to_string(NoticeNodeKind kind);

// A relay told of a node joining, leaving or reconnecting.
struct PeerNotice {
    std::string notice;  // the notice kind's name
    NoticeNodeKind node_kind = NoticeNodeKind::Client;
    std::string node;  // the node's identity text
    friend bool operator==(const PeerNotice&, const PeerNotice&) = default;
};

// A registration failed; `text` says why.
struct Error {
    std::string text;
    friend bool operator==(const Error&, const Error&) = default;
};

// The bandwidth a relay assigned the identity on its channel.
struct BandwidthAssigned {
    std::string relay;
    relay::api::BandwidthAssignmentRecord assignment;
    friend bool operator==(const BandwidthAssigned&, const BandwidthAssigned&) = default;
};

using NetworkEvent = std::variant<RoutesReady, AnnouncementStarted, RelayConnected, AllRelaysLost, RelayConnectFailed,
                                  CircuitCount, PeerNotice, Error, BandwidthAssigned>;

}  // namespace korvane::corvat::events
