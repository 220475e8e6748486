// Adaptive loss thresholds of one packet-number space: the packet and time
// thresholds of loss detection, widened by the reordering that spurious
// losses reveal. They only ever grow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quic/congestion/packet_space.hpp"
#include "quic/congestion/units.hpp"
#include "quic/protocol/protocol_constants.hpp"

namespace korvane::quic::congestion {

// Exponent f of the time threshold basis × (1 + 1/2^f).
struct ReorderingTimeFraction {
    std::uint32_t exponent = kTimeThresholdExponent;
    friend bool operator==(const ReorderingTimeFraction&, const ReorderingTimeFraction&) = default;
};

// "ReorderingTimeFraction(3)".
std::string to_string(ReorderingTimeFraction fraction);

enum class LocalSide : std::uint8_t { Client, Server };

constexpr std::string_view to_string(LocalSide side) noexcept {
    return side == LocalSide::Client ? "Client" : "Server";
}

struct AdaptiveLossThresholds {
    std::uint64_t packet_threshold = kPacketThreshold;
    ReorderingTimeFraction time_fraction{};

    // basis × (1 + 1/2^f), saturating.
    Duration time_threshold(Duration basis) const noexcept;
};

// A previously lost packet that was acknowledged after all.
struct AckedLostPacket {
    std::uint64_t packet_number = 0;
    Instant send_time{};
};

struct ThresholdUpdateInput {
    LocalSide local_side = LocalSide::Client;
    PacketSpace space = PacketSpace::Data;
    std::optional<AckedLostPacket> acked_lost;
    std::optional<std::uint64_t> largest_acked;  // before this ACK frame
    Duration rtt_basis{};                        // the loss-time RTT basis
    bool updates_blocked = false;                // the engine's blocking marker is present
    Instant now{};
};

// Widens `thresholds` (absent: adaptive thresholds are off) by the
// reordering the acknowledged lost packet shows; true when a value changed.
bool update_adaptive_loss_thresholds(std::optional<AdaptiveLossThresholds>& thresholds,
                                     const ThresholdUpdateInput& input);

}  // namespace korvane::quic::congestion
