// The pacing quantum of a connection: how many never-packetized stream
// bytes writers may hold ahead of the packetizer, about two milliseconds of
// the sending rate, clamped between 10 and 256 datagrams.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "quic/congestion/pacer.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

// What the congestion controller says about pacing: nothing, a rate in
// bytes per second, or an RTT to pace over (which may itself be absent).
struct PacingRateHint {
    std::uint64_t bytes_per_second = 0;
};
struct PacingRttOverride {
    std::optional<Duration> rtt;
};
using PacingHint = std::variant<std::monostate, PacingRateHint, PacingRttOverride>;

// The pacing-model figures the token floor reads.
struct PacingModelView {
    std::optional<Instant> next_refill;
    Instant clock;
    std::uint64_t window = 0;
    std::uint16_t mtu = 0;
    std::uint64_t tokens = 0;
};

PacingModelView pacing_model_view(const congestion::Pacer& pacer);

struct QuantumInputs {
    std::uint16_t mtu = 0;
    std::uint64_t window = 0;
    PacingHint hint;
    std::optional<Duration> smoothed_rtt;
    Duration latest_rtt;
    PacingModelView model;
};

std::uint64_t compute_pacing_quantum(const QuantumInputs& in);

}  // namespace korvane::quic
