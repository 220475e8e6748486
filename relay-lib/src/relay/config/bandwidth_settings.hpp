// The bandwidth-management settings of the relay network configuration: the
// section as written (capacity in bytes/s or in Mbit/s), the settled record
// with one capacity in bytes/s, and their checks. Part of the network
// settings the relay client is built from.
#pragma once

#include "relay/config/builtin_defaults.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::relay::config {

// A capacity in megabits per second: a whole number, or any other number.
using MegabitsPerSecondInput = std::variant<std::uint64_t, double>;

struct BandwidthConfigInput {
    bool enabled = false;
    bool constant_capacity = false;
    std::optional<std::uint64_t> capacity_bytes_per_second;
    std::optional<MegabitsPerSecondInput> capacity_mbit_per_second;
    std::uint8_t host_capacity_percent = 90;
    std::optional<std::string> host_interface;
    std::uint64_t allocation_interval_milliseconds = 1000;
    std::uint64_t identity_state_ttl_seconds = 300;
    std::uint64_t max_managed_identities = 65536;
    std::uint32_t default_priority = 1;
    std::uint32_t work_quantum_bytes = 16384;
    std::vector<std::string> administrator_identities = default_administrator_identities();
    std::string identity_policy_path = default_identity_policy_path();
};

struct BandwidthConfig {
    std::vector<std::string> administrator_identities;
    std::string identity_policy_path;
    std::optional<std::string> host_interface;
    std::uint64_t capacity_bytes_per_second = 125000000;
    std::uint64_t allocation_interval_milliseconds = 1000;
    std::uint64_t identity_state_ttl_seconds = 300;
    std::uint64_t max_managed_identities = 65536;
    std::uint32_t default_priority = 1;
    std::uint32_t work_quantum_bytes = 16384;
    bool enabled = false;
    bool constant_capacity = false;
    std::uint8_t host_capacity_percent = 90;

    friend bool operator==(const BandwidthConfig&, const BandwidthConfig&) = default;
};

// The record used when the whole section is absent (the same as an empty
// section).
BandwidthConfig default_bandwidth_config();

// Mbit/s to bytes/s: 125000 bytes per megabit, rounded to the nearest byte
// with halves away from zero. Refuses negative and non-finite rates, results
// of 2^64 or more, and positive rates below one byte/s.
std::expected<std::uint64_t, std::string> megabits_to_bytes_per_second(double megabits);

// Settles the capacity: bytes/s or Mbit/s, never both; neither gives
// 125000000 bytes/s.
std::expected<BandwidthConfig, std::string> bandwidth_config_from_input(BandwidthConfigInput input);

// The checks of the bandwidth settings, in order; the first failure's text.
std::expected<void, std::string> validate_bandwidth_config(const BandwidthConfig& config);

}  // namespace korvane::relay::config
