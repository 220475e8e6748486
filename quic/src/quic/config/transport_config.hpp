// Per-connection QUIC transport settings. Built once, shared read-only by
// every connection made with the client settings that carry it, never
// changed afterwards. The relay transport builds its own from the relay
// network settings; these defaults hold wherever it leaves a setting alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "quic/coding/varint.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

namespace congestion {
class ControllerFactory;
}

struct MtuDiscoveryConfig {
    Duration interval = Duration::from_secs(600);
    Duration black_hole_cooldown = Duration::from_secs(60);
    std::uint16_t upper_bound = 1452;
    std::uint16_t minimum_change = 20;
};

// The least ACK delay this endpoint announces (min_ack_delay) and so the
// least an ACK_FREQUENCY frame may ask of it.
inline constexpr Duration kOwnMinAckDelay = Duration::from_micros(1000);

// Asking the peer to acknowledge less often (the acknowledgement-frequency
// extension).
struct AckFrequencyConfig {
    VarInt ack_eliciting_threshold = VarInt::from_u32(1);
    // None: the peer's own max_ack_delay.
    std::optional<Duration> max_ack_delay;
    VarInt reordering_threshold = VarInt::from_u32(2);
};

struct TransportConfig {
    // Milliseconds; none (or 0) means no idle timeout.
    std::optional<VarInt> max_idle_timeout = VarInt::from_u32(30'000);
    // None: DATAGRAM frames are refused and not announced.
    std::optional<std::size_t> datagram_receive_buffer_size = 1'250'000;
    std::optional<std::uint32_t> adaptive_loss_threshold;
    Duration initial_rtt = kInitialRtt;
    std::optional<MtuDiscoveryConfig> mtu_discovery = MtuDiscoveryConfig{};
    std::optional<Duration> keep_alive_interval;
    std::optional<AckFrequencyConfig> ack_frequency;
    // Builds each path's congestion controller: BBRv3 in every configuration
    // this program makes.
    std::shared_ptr<const congestion::ControllerFactory> congestion_controller_factory;
    VarInt max_concurrent_bidi_streams = VarInt::from_u32(100);
    VarInt max_concurrent_uni_streams = VarInt::from_u32(100);
    VarInt stream_receive_window = VarInt::from_u32(1'250'000);
    VarInt receive_window = VarInt::max();
    std::uint64_t send_window = 10'000'000;
    std::size_t crypto_buffer_size = std::size_t{16} * 1024;
    std::uint32_t packet_threshold = kPacketThreshold;
    float time_threshold = static_cast<float>(kTimeThreshold);
    std::uint32_t persistent_congestion_threshold = kPersistentCongestionThreshold;
    std::uint16_t initial_mtu = kMinDatagramSize;
    std::uint16_t min_mtu = kMinDatagramSize;
    bool send_fairness = true;
    bool pad_to_mtu = false;
    bool allow_spin = true;
    bool enable_segmentation_offload = true;
};

// The defaults above with the BBRv3 controller factory, in shared ownership.
std::shared_ptr<const TransportConfig> default_transport_configuration();

}  // namespace korvane::quic
