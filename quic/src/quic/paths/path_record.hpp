// One network path of a connection: the peer's address, the round-trip
// estimate, the congestion controller and pacer that govern sending on it,
// the anti-amplification counters and its validation state.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <asio/ip/udp.hpp>

#include "quic/config/transport_config.hpp"
#include "quic/congestion/controller.hpp"
#include "quic/congestion/pacer.hpp"
#include "quic/packet/number_space.hpp"
#include "quic/paths/mtu_search.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/recovery/rtt_tracker.hpp"
#include "quic/spaces/sent_packet.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

// `a == b` for endpoints (address, scope and port), read from the socket
// addresses without building address objects.
inline bool same_endpoint(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b) {
    const ::sockaddr* x = a.data();
    const ::sockaddr* y = b.data();
    if (x->sa_family != y->sa_family) {
        return false;
    }
    if (x->sa_family == AF_INET) {
        const auto* x4 = reinterpret_cast<const ::sockaddr_in*>(x);
        const auto* y4 = reinterpret_cast<const ::sockaddr_in*>(y);
        return x4->sin_addr.s_addr == y4->sin_addr.s_addr && x4->sin_port == y4->sin_port;
    }
    const auto* x6 = reinterpret_cast<const ::sockaddr_in6*>(x);
    const auto* y6 = reinterpret_cast<const ::sockaddr_in6*>(y);
    return std::memcmp(&x6->sin6_addr, &y6->sin6_addr, sizeof x6->sin6_addr) == 0 &&
           x6->sin6_scope_id == y6->sin6_scope_id && x6->sin6_port == y6->sin6_port;
}

class PathRecord {
public:
    // A fresh path: its controller from the configuration's factory, its
    // RTT estimate from the configured initial RTT, its pacer full.
    PathRecord(asio::ip::udp::endpoint remote, bool allow_mtu_discovery, std::uint64_t path_id, Instant now,
               const TransportConfig& config, std::uint16_t peer_max_udp_payload = kMaxUdpPayloadSize);

    // A path for a peer that only changed its port on the same IPv4
    // address: the round-trip estimate, MTU state and the controller's kind
    // carry over (the controller starts again from its initial state), the
    // rest begins anew under `path_id`.
    static PathRecord derive(asio::ip::udp::endpoint remote, const PathRecord& previous, Instant now,
                             std::uint64_t path_id);

    // The server may not send more than three times what it received before
    // the client's address is validated.
    bool anti_amplification_blocked(std::uint64_t bytes_to_send) const;

    // After a failed validation restored this path: a new RTT estimator and
    // controller under a new identity, so that nothing sent before reaches
    // the new controller.
    void reset_recovery(std::uint64_t path_id, Instant now, const TransportConfig& config);

    std::uint16_t mtu() const { return mtud.current_mtu(); }

    PathSendState send_state() { return PathSendState{id, in_flight, first_packet}; }

    asio::ip::udp::endpoint remote;
    RttTracker rtt;
    std::unique_ptr<congestion::CongestionController> controller;
    congestion::Pacer pacer;
    MtuSearch mtud;
    bool allow_mtu_discovery;
    // Bytes sent to and received from this address, saturating: the
    // anti-amplification limit compares them.
    std::uint64_t total_sent = 0;
    std::uint64_t total_received = 0;
    InFlight in_flight;
    std::optional<std::uint64_t> first_packet;
    // The first packet sent after the first RTT sample: persistent
    // congestion only counts losses from there on.
    std::optional<std::pair<PacketNumberSpace, std::uint64_t>> first_packet_after_rtt_sample;
    std::uint64_t id;
    std::optional<std::uint64_t> challenge;
    bool challenge_pending = false;
    bool validated = false;
    bool sending_ecn = true;

private:
    PathRecord(asio::ip::udp::endpoint remote, const PathRecord& previous, Instant now, std::uint64_t path_id);
};

}  // namespace korvane::quic
