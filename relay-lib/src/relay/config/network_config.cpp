#include "relay/config/network_config.hpp"

#include <cmath>

namespace korvane::relay::config {

namespace {

bool finite_and_positive(double value) {
    return std::isfinite(value) && value > 0.0;
}

}  // namespace

std::expected<void, std::string> check_network_config(const NetworkConfig& config) {
    if (!finite_and_positive(config.scaling.target_bps)) {
        return std::unexpected<std::string>("scaling.target_bps must be finite and greater than zero");
    }
    if (!finite_and_positive(config.scaling.update_interval_seconds)) {
        return std::unexpected<std::string>("scaling.update_interval_seconds must be finite and greater than zero");
    }
    if (auto bandwidth = validate_bandwidth_config(config.bandwidth); !bandwidth) {
        return bandwidth;
    }
    if (auto quic = validate_quic_config(config.quic); !quic) {
        return quic;
    }
    const DifficultyPresets& difficulty = config.difficulty;
    auto policy = pow::validate_handshake_difficulty(
        difficulty.relay_handshake.difficulty(), difficulty.client_handshake.difficulty(), difficulty.cmd_difficulty);
    if (!policy) {
        return std::unexpected(pow::message(policy.error()));
    }
    return {};
}

}  // namespace korvane::relay::config
