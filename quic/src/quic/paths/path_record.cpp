/*
 * Builds, derives and resets the sending state of a path, and decides when the anti-amplification
 * limit holds a send back. A fresh path and reset_recovery take the controller, RTT estimate and
 * starting MTU from the configuration; derive goes through the private constructor and takes them
 * from an earlier path. In both constructors the controller must exist before the pacer, which is
 * sized from its window.
 */
#include "quic/paths/path_record.hpp"

#include <algorithm>

#include "quic/coding/invariant.hpp"
#include "quic/congestion/units.hpp"

namespace korvane::quic {

namespace {

// The MTU a path starts at: the configured one, never below the minimum.
std::uint16_t starting_mtu(const TransportConfig& config) {
    return std::max(config.initial_mtu, config.min_mtu);
}

std::unique_ptr<congestion::CongestionController> build_controller(const TransportConfig& config, Instant now,
                                                                   std::uint16_t mtu) {
    if (!config.congestion_controller_factory) {
        invariant_failed("transport configuration without a congestion controller factory");
    }
    return config.congestion_controller_factory->build(now, mtu);
}

// Cloning keeps the concrete kind of controller without asking the factory; the reset must come
// before the new path's pacer reads the window.
std::unique_ptr<congestion::CongestionController> reset_copy(const congestion::CongestionController& controller) {
    auto copy = controller.clone_box();
    copy->reset();
    return copy;
}

}  // namespace

PathRecord::PathRecord(asio::ip::udp::endpoint remote_address, bool allow_discovery, std::uint64_t path_id, Instant now,
                       const TransportConfig& config, std::uint16_t peer_max_udp_payload)
    : remote(std::move(remote_address)),
      rtt(config.initial_rtt, config.adaptive_loss_threshold.has_value()),
      controller(build_controller(config, now, starting_mtu(config))),
      pacer(now, config.initial_rtt, controller->initial_window(), starting_mtu(config), std::nullopt),
      mtud(allow_discovery ? config.mtu_discovery : std::nullopt, starting_mtu(config), config.min_mtu,
           peer_max_udp_payload),
      allow_mtu_discovery(allow_discovery),
      id(path_id) {}

PathRecord::PathRecord(asio::ip::udp::endpoint remote_address, const PathRecord& previous, Instant now,
                       std::uint64_t path_id)
    : remote(std::move(remote_address)),
      rtt(previous.rtt),
      controller(reset_copy(*previous.controller)),
      pacer(now, previous.rtt.estimate(), controller->window(), previous.mtu(), std::nullopt),
      mtud(previous.mtud),
      allow_mtu_discovery(previous.allow_mtu_discovery),
      first_packet_after_rtt_sample(previous.first_packet_after_rtt_sample),
      id(path_id) {}

PathRecord PathRecord::derive(asio::ip::udp::endpoint remote, const PathRecord& previous, Instant now,
                              std::uint64_t path_id) {
    return PathRecord(std::move(remote), previous, now, path_id);
}

void PathRecord::reset_recovery(std::uint64_t path_id, Instant now, const TransportConfig& config) {
    id = path_id;
    rtt = RttTracker(config.initial_rtt, config.adaptive_loss_threshold.has_value());
    controller = build_controller(config, now, starting_mtu(config));
    in_flight = InFlight{};
    first_packet.reset();
    first_packet_after_rtt_sample.reset();
    // The old search still supplies its phase and the peer's cap, both read before the assignment
    // replaces it. A path with discovery disabled stays disabled even if the configuration enables
    // it.
    mtud = MtuSearch(mtud.phase() == MtuSearch::Phase::Disabled ? std::nullopt : config.mtu_discovery,
                     starting_mtu(config), config.min_mtu, mtud.peer_max_udp_payload());
}

// The limit is inclusive: with 1200 bytes received and 2400 sent, another 1200 gives 3600 < 3600,
// so it may go, while 1201 is blocked. Before anything is received, even one byte is blocked.
// Validation lifts the limit whatever the counters say.
bool PathRecord::anti_amplification_blocked(std::uint64_t bytes_to_send) const {
    return !validated && congestion::sat_mul(total_received, 3) < congestion::sat_add(total_sent, bytes_to_send);
}

}  // namespace korvane::quic
