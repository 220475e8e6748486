#include "relay/config/network_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

using namespace korvane::relay::config;

DifficultyConfig handshake(std::uint8_t n_bits) {
    DifficultyConfig config;
    config.t_cost = 1;
    config.m_cost = 8;
    config.p_cost = 1;
    config.n_bits = n_bits;
    config.hash_len_chars = 32;
    config.compression_level = 9;
    return config;
}

// A record that passes every check: the required keys set, the rest at
// their defaults.
NetworkConfig valid_config() {
    NetworkConfig config;
    config.difficulty.relay_handshake = handshake(8);
    config.difficulty.client_handshake = handshake(16);
    config.scaling = {100000.0, 60.0};
    config.quic.bind_addr = "0.0.0.0:8888";
    config.quic.idle_timeout_ms = 15000;
    config.quic.keep_alive_interval_ms = 5000;
    config.monitoring.host = "127.0.0.1";
    return config;
}

const std::string target = "scaling.target_bps must be finite and greater than zero";
const std::string interval = "scaling.update_interval_seconds must be finite and greater than zero";
const std::string percent = "bandwidth.host_capacity_percent must be between 1 and 100";
const std::string send = "quic.send_window must be positive";

struct Row {
    const char* what;
    std::function<void(NetworkConfig&)> change;
    std::string error;
};

TEST(NetworkConfigChecks, InOrder) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const Row rows[] = {
        {"valid", [](NetworkConfig&) {}, ""},
        {"smallest subnormal target",
         [](NetworkConfig& c) { c.scaling.target_bps = std::numeric_limits<double>::denorm_min(); }, ""},
        {"target 0", [](NetworkConfig& c) { c.scaling.target_bps = 0.0; }, target},
        {"target -0", [](NetworkConfig& c) { c.scaling.target_bps = -0.0; }, target},
        {"target -1", [](NetworkConfig& c) { c.scaling.target_bps = -1.0; }, target},
        {"target NaN", [nan](NetworkConfig& c) { c.scaling.target_bps = nan; }, target},
        {"target infinite", [inf](NetworkConfig& c) { c.scaling.target_bps = inf; }, target},
        {"both scaling values",
         [](NetworkConfig& c) {
             c.scaling = {0.0, 0.0};
         },
         target},
        {"interval NaN", [nan](NetworkConfig& c) { c.scaling.update_interval_seconds = nan; }, interval},
        {"interval before bandwidth",
         [](NetworkConfig& c) {
             c.scaling.update_interval_seconds = -inf;
             c.bandwidth.host_capacity_percent = 0;
         },
         interval},
        {"bandwidth before quic",
         [](NetworkConfig& c) {
             c.bandwidth.host_capacity_percent = 0;
             c.quic.send_window = 0;
         },
         percent},
        {"quic before difficulty",
         [](NetworkConfig& c) {
             c.quic.send_window = 0;
             c.difficulty.relay_handshake.t_cost = 0;
         },
         send},
    };
    for (const auto& row : rows) {
        NetworkConfig config = valid_config();
        row.change(config);
        const auto result = check_network_config(config);
        EXPECT_EQ(result ? std::string() : result.error(), row.error) << row.what;
    }
}

TEST(NetworkConfigChecks, DifficultyPolicyComesLast) {
    NetworkConfig config = valid_config();
    config.difficulty.relay_handshake.t_cost = 0;
    const auto result = check_network_config(config);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("invalid configured proof-of-work policy: ")) << result.error();

    config = valid_config();
    config.difficulty.cmd_difficulty =
        korvane::relay::pow::CommandRuleTexts{{"not a number", korvane::relay::pow::NoRule{}}};
    EXPECT_FALSE(check_network_config(config));
}

}  // namespace
