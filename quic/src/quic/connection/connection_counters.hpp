// The statistics of one connection, as the driver's statistics snapshot
// reports them. Counters saturate instead of wrapping.
#pragma once

#include <cstdint>

#include "quic/timing/duration.hpp"

namespace korvane::quic {

struct PathCounters {
    Duration rtt;                         // filled in by the snapshot
    std::uint64_t congestion_window = 0;  // filled in by the snapshot
    std::uint64_t congestion_events = 0;
    std::uint64_t lost_packets = 0;
    std::uint64_t lost_bytes = 0;
    std::uint64_t sent_packets = 0;
    std::uint64_t sent_plpmtud_probes = 0;
    std::uint64_t lost_plpmtud_probes = 0;
    std::uint64_t black_holes_detected = 0;
    std::uint16_t current_mtu = 0;  // filled in by the snapshot
};

struct UdpTransmitCounters {
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;
    std::uint64_t ios = 0;
};

struct UdpReceiveCounters {
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;
    // Packets whose header protection was removed.
    std::uint64_t unprotected_packets = 0;
};

// Frames by kind, in one direction.
struct FrameCounters {
    std::uint64_t acks = 0;
    std::uint64_t ack_frequency = 0;
    std::uint64_t crypto = 0;
    std::uint64_t connection_close = 0;
    std::uint64_t data_blocked = 0;
    std::uint64_t datagram = 0;
    std::uint8_t handshake_done = 0;  // saturating
    std::uint64_t immediate_ack = 0;
    std::uint64_t max_data = 0;
    std::uint64_t max_stream_data = 0;
    std::uint64_t max_streams_bidi = 0;
    std::uint64_t max_streams_uni = 0;
    std::uint64_t new_connection_id = 0;
    std::uint64_t new_token = 0;
    std::uint64_t path_challenge = 0;
    std::uint64_t path_response = 0;
    std::uint64_t ping = 0;
    std::uint64_t reset_stream = 0;
    std::uint64_t retire_connection_id = 0;
    std::uint64_t stream_data_blocked = 0;
    std::uint64_t streams_blocked_bidi = 0;
    std::uint64_t streams_blocked_uni = 0;
    std::uint64_t stop_sending = 0;
    std::uint64_t stream = 0;

    friend bool operator==(const FrameCounters&, const FrameCounters&) = default;
};

struct ConnectionCounters {
    PathCounters path;
    UdpTransmitCounters udp_tx;
    UdpReceiveCounters udp_rx;
    FrameCounters frame_tx;
    FrameCounters frame_rx;
};

// Adds `by` to `counter`, stopping at the largest value.
template <typename T>
constexpr void saturating_add(T& counter, std::uint64_t by) {
    constexpr T max = static_cast<T>(~T{0});
    counter = static_cast<std::uint64_t>(max - counter) < by ? max : static_cast<T>(counter + by);
}

}  // namespace korvane::quic
