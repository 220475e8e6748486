// The QUIC transport settings of the relay network configuration: the
// values the relay client's QUIC connections are built from, and keys that
// the configuration carries for relays. `validate_quic_config` runs when the
// configuration is checked and again before a QUIC client is built.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace korvane::relay::config {

struct QuicFlowControlConfig {
    std::uint32_t baseline_connection_receive_window_bytes = 2202009;
    std::uint32_t stream_receive_window_bytes = 8388608;
    // The high connection window.
    std::uint32_t connection_receive_window_bytes = 16777216;
    // What must fund one high-credit connection; none means no budget.
    std::optional<std::uint64_t> incremental_transport_credit_budget_bytes;

    friend bool operator==(const QuicFlowControlConfig&, const QuicFlowControlConfig&) = default;
};

struct QuicConfig {
    std::string bind_addr;
    std::optional<std::string> bind_addr_v6;
    std::uint64_t idle_timeout_ms = 0;
    std::uint64_t keep_alive_interval_ms = 0;
    bool hole_punching = false;
    bool ipv6 = true;
    std::uint64_t initial_window = 12000;
    std::uint64_t send_window = 8388608;
    QuicFlowControlConfig flow_control;
    std::uint32_t max_connections = 4096;
    std::uint32_t max_concurrent_uni_streams = 1024;
    std::uint32_t max_concurrent_bidi_streams = 16;
    std::uint64_t max_block_size = 1048576;
    std::uint64_t recv_buffer_reserve = 512;
    std::uint64_t session_cache_capacity = 2048;
    std::uint64_t max_concurrent_connections = 65535;
    std::uint64_t gossip_seen_capacity = 10000;
    std::uint64_t gossip_seen_ttl_secs = 1800;
    std::uint64_t stream_read_timeout_secs = 30;

    friend bool operator==(const QuicConfig&, const QuicConfig&) = default;
};

// The checks of the QUIC settings, in order; the first failure's text.
std::expected<void, std::string> validate_quic_config(const QuicConfig& config);

}  // namespace korvane::relay::config
