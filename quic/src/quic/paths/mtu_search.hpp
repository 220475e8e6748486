// Packetization-layer MTU discovery of one path: a binary search for the
// largest datagram the path carries, probe by probe, and black-hole
// detection that falls back to the minimum MTU when bursts of full-size
// packets keep getting lost.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quic/config/transport_config.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

class MtuSearch {
public:
    enum class Phase : std::uint8_t { Disabled, NotStarted, Searching, Complete };

    // `settings` none: discovery disabled. `peer_max_udp_payload` lowers
    // the starting MTU when smaller.
    MtuSearch(std::optional<MtuDiscoveryConfig> settings, std::uint16_t current_mtu, std::uint16_t min_mtu,
              std::uint16_t peer_max_udp_payload);

    std::uint16_t current_mtu() const { return current_mtu_; }
    std::uint16_t peer_max_udp_payload() const { return peer_max_udp_payload_; }
    Phase phase() const { return phase_; }
    std::optional<std::uint64_t> probe_in_flight() const { return phase_ == Phase::Searching ? probe_ : std::nullopt; }

    // The peer announced the largest UDP payload it takes: the MTU never
    // exceeds it, and a running search stays below it.
    void apply_peer_max_udp_payload(std::uint16_t cap);

    // The size of the next probe, to be sent as packet `number`; none when
    // no probe is due.
    std::optional<std::uint16_t> next_mtu_probe(Instant now, std::uint64_t number);
    // A Data packet was acknowledged; true when the MTU grew.
    bool packet_acknowledged(std::uint64_t number, std::uint16_t size);
    void probe_lost();
    void non_probe_lost(std::uint64_t number, std::uint16_t size);
    // After a loss-detection run; true when a black hole was found.
    bool black_hole_check(Instant now);

private:
    struct Burst {
        std::uint64_t latest;
        std::uint16_t smallest;
    };

    std::optional<std::uint16_t> next_step(Instant now, std::uint64_t number);
    std::uint16_t probe(std::uint16_t size, std::uint64_t number);
    void finish_burst();

    Phase phase_;
    std::optional<std::uint64_t> probe_;
    Instant complete_until_;
    std::uint64_t lost_probes_ = 0;
    std::uint16_t lower_ = 0;
    std::uint16_t upper_ = 0;
    std::uint16_t last_probe_size_ = 0;
    MtuDiscoveryConfig settings_;
    std::uint16_t peer_max_udp_payload_;
    std::uint16_t current_mtu_;
    std::uint16_t min_mtu_;
    std::optional<Burst> burst_;
    std::vector<std::uint16_t> suspicious_;
    std::uint64_t acked_number_ = 0;
    std::uint16_t acked_size_;
};

}  // namespace korvane::quic
