// Configuration and factory of the BBRv3 controller. One configuration is
// shared read-only, by reference count, by every controller it builds; relay
// connections use the defaults.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "quic/congestion/controller.hpp"

namespace korvane::quic::congestion {

struct Bbr3Gains {
    double startup_pacing = 2.773;
    double cruise_pacing = 1.0;
    double down_pacing = 0.9;
    double up_pacing = 1.25;
    double up_cwnd = 2.25;
    double probe_rtt_cwnd = 0.5;
    double drain_pacing = 0.5;
    double pacing_margin_percent = 1.0;
    double cwnd = 2.0;
};

class Bbr3Config final : public ControllerFactory, public std::enable_shared_from_this<Bbr3Config> {
public:
    static constexpr std::uint64_t kDefaultInitialWindow = 12000;

    std::optional<double> startup_pacing_gain;
    std::optional<double> cruise_pacing_gain;
    std::optional<double> down_pacing_gain;
    std::optional<double> up_pacing_gain;
    std::optional<double> up_cwnd_gain;
    std::optional<double> probe_rtt_cwnd_gain;
    std::optional<double> drain_pacing_gain;
    std::optional<double> pacing_margin_percent;
    std::optional<double> cwnd_gain;
    std::uint64_t initial_window = kDefaultInitialWindow;
    std::optional<std::array<std::uint8_t, 16>> seed;

    // The gains with every absent one replaced by its default.
    Bbr3Gains gains() const noexcept;

    // Builds a Bbr3 controller sharing this configuration. A configuration
    // that is not owned by a shared pointer is copied into one first.
    std::unique_ptr<CongestionController> build(Instant now, std::uint16_t mtu) const override;
};

}  // namespace korvane::quic::congestion
