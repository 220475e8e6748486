// The QUIC transport parameters one end of a testbed connection announces,
// and the record of those its peer announced.
#pragma once

#include <cstdint>

namespace korvane::testbed::connection {

struct TransportParameters {
    std::uint64_t initial_max_data = 16u << 20;
    std::uint64_t initial_max_stream_data_bidi_local = 4u << 20;
    std::uint64_t initial_max_stream_data_bidi_remote = 4u << 20;
    std::uint64_t initial_max_stream_data_uni = 4u << 20;
    std::uint64_t initial_max_streams_bidi = 100;
    std::uint64_t initial_max_streams_uni = 100;
    std::uint64_t max_idle_timeout_ms = 30'000;
    std::uint64_t max_udp_payload_size = 65'527;
    // 0: DATAGRAM frames refused.
    std::uint64_t max_datagram_frame_size = 0;
    std::uint64_t active_connection_id_limit = 8;
    // Read from the peer; this end announces libngtcp2's defaults.
    std::uint64_t ack_delay_exponent = 3;
    std::uint64_t max_ack_delay_us = 25'000;
    bool disable_active_migration = false;

    friend bool operator==(const TransportParameters&, const TransportParameters&) = default;
};

}  // namespace korvane::testbed::connection
