// The relay network settings: proof-of-work difficulty, DHT, scaling, QUIC
// transport, routing, monitoring, security, access control and bandwidth.
// Read from the built-in configuration text at every start of the relay
// client and checked before the client is built; never written afterwards.
#pragma once

#include "relay/config/bandwidth_settings.hpp"
#include "relay/config/builtin_defaults.hpp"
#include "relay/config/monitoring_settings.hpp"
#include "relay/config/quic_settings.hpp"
#include "relay/pow/command_policy.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvane::relay::config {

// The proof-of-work mode as the settings write it: a code, never a boolean.
enum class PowModeCode : std::uint8_t { normal = 0, express = 1 };

// A proof-of-work difficulty as the settings write it.
struct DifficultySettings {
    PowModeCode mode = PowModeCode::normal;  // key `express`
    std::uint32_t t_cost = 0;
    std::uint32_t m_cost = 0;
    std::uint8_t p_cost = 0;
    std::uint8_t n_bits = 0;
    std::uint8_t hash_len_chars = 0;
    std::uint8_t compression_level = 0;
    std::uint8_t compression_type = 0;

    pow::Difficulty difficulty() const {
        return {mode == PowModeCode::express,
                t_cost,
                m_cost,
                p_cost,
                n_bits,
                hash_len_chars,
                compression_level,
                compression_type};
    }
    friend bool operator==(const DifficultySettings&, const DifficultySettings&) = default;
};

// A handshake difficulty of the `difficulty` section.
struct DifficultyConfig : DifficultySettings {};
// The difficulty carried by a fixed per-command rule.
struct FixedDifficulty : DifficultySettings {};

struct DifficultyPresets {
    DifficultyConfig relay_handshake;
    DifficultyConfig client_handshake;
    // Rules keyed by the command number as written; absent means none.
    std::optional<pow::CommandRuleTexts> cmd_difficulty;
};

struct DHTConfig {
    std::uint64_t k = 0;
    std::uint64_t alpha = 0;
    std::uint64_t bucket_count = 0;
    std::uint64_t refresh_interval = 0;
    bool allow_discovery_by_other_relays = true;
    std::uint64_t sled_cache_capacity_bytes = 10485760;

    friend bool operator==(const DHTConfig&, const DHTConfig&) = default;
};

struct ScalingConfig {
    double target_bps = 0;
    double update_interval_seconds = 0;

    friend bool operator==(const ScalingConfig&, const ScalingConfig&) = default;
};

struct RoutingConfig {
    std::uint64_t relay_ping_interval_seconds = 0;
    double capacity_weight = 0;
    double latency_weight = 0;
    double min_required_bps = 0;
    std::uint64_t circuit_max_blocks = 100000;
    std::uint64_t verify_timeout_secs = 30;
    std::set<std::string> high_latency_relays = default_high_latency_relays();
    std::uint64_t first_ping_delay_seconds = 15;
    std::uint64_t maintenance_interval_seconds = 5;
    std::uint64_t max_circuits = 10;

    friend bool operator==(const RoutingConfig&, const RoutingConfig&) = default;
};

struct SecurityConfig {
    // Read and carried; nothing acts on it.
    bool skip_signing = false;

    friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

struct AccessControlConfig {
    bool ip_whitelist_enabled = false;
    bool ip_blacklist_enabled = true;
    bool pub_key_whitelist_enabled = false;
    bool pub_key_blacklist_enabled = true;
    std::vector<std::string> ip_whitelist;
    std::vector<std::string> ip_blacklist;
    std::vector<std::string> pub_key_whitelist;
    std::vector<std::string> pub_key_blacklist;

    friend bool operator==(const AccessControlConfig&, const AccessControlConfig&) = default;
};

struct NetworkConfig {
    DifficultyPresets difficulty;
    DHTConfig dht;
    ScalingConfig scaling;
    QuicConfig quic;
    RoutingConfig routing;
    StatsConfig monitoring;
    SecurityConfig security;
    AccessControlConfig access_control;
    BandwidthConfig bandwidth = default_bandwidth_config();
};

// The checks after reading, in order: scaling, bandwidth, QUIC, then the
// proof-of-work policy; the first failure's text.
std::expected<void, std::string> check_network_config(const NetworkConfig& config);

}  // namespace korvane::relay::config
