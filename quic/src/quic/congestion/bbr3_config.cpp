/*
 * Resolves the optional gain overrides against the defaults of Bbr3Gains and creates controllers
 * that share one immutable configuration.
 */
#include "quic/congestion/bbr3_config.hpp"

#include "quic/congestion/bbr3.hpp"

namespace korvane::quic::congestion {

// A present value wins even if it is zero, and no range is checked here.
Bbr3Gains Bbr3Config::gains() const noexcept {
    const Bbr3Gains d;
    return Bbr3Gains{
        .startup_pacing = startup_pacing_gain.value_or(d.startup_pacing),
        .cruise_pacing = cruise_pacing_gain.value_or(d.cruise_pacing),
        .down_pacing = down_pacing_gain.value_or(d.down_pacing),
        .up_pacing = up_pacing_gain.value_or(d.up_pacing),
        .up_cwnd = up_cwnd_gain.value_or(d.up_cwnd),
        .probe_rtt_cwnd = probe_rtt_cwnd_gain.value_or(d.probe_rtt_cwnd),
        .drain_pacing = drain_pacing_gain.value_or(d.drain_pacing),
        .pacing_margin_percent = pacing_margin_percent.value_or(d.pacing_margin_percent),
        .cwnd = cwnd_gain.value_or(d.cwnd),
    };
}

std::unique_ptr<CongestionController> Bbr3Config::build(Instant /*now*/, std::uint16_t mtu) const {
    // lock() gives null instead of throwing when no shared pointer owns this object, so a
    // configuration on the stack can build controllers too.
    std::shared_ptr<const Bbr3Config> shared = weak_from_this().lock();
    if (!shared) shared = std::make_shared<const Bbr3Config>(*this);
    return std::make_unique<Bbr3>(std::move(shared), mtu);
}

}  // namespace korvane::quic::congestion
