// The states of the BBRv3 controller, with the names diagnostics print.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::quic::congestion {

// Startup, Drain, the four ProbeBw phases and ProbeRtt, flattened.
enum class BbrState : std::uint8_t { Startup, Drain, ProbeBwDown, ProbeBwCruise, ProbeBwRefill, ProbeBwUp, ProbeRtt };

enum class AckPhase : std::uint8_t { Init, ProbeStarting, ProbeStopping, Refilling, ProbeFeedback };

constexpr bool is_probe_bw(BbrState s) noexcept {
    return s == BbrState::ProbeBwDown || s == BbrState::ProbeBwCruise || s == BbrState::ProbeBwRefill ||
           s == BbrState::ProbeBwUp;
}

constexpr std::string_view to_string(BbrState s) noexcept {
    switch (s) {
        case BbrState::Startup: return "Startup";
        case BbrState::Drain: return "Drain";
        case BbrState::ProbeBwDown: return "ProbeBw(Down)";
        case BbrState::ProbeBwCruise: return "ProbeBw(Cruise)";
        case BbrState::ProbeBwRefill: return "ProbeBw(Refill)";
        case BbrState::ProbeBwUp: return "ProbeBw(Up)";
        case BbrState::ProbeRtt: return "ProbeRtt";
    }
    return "Startup";
}

}  // namespace korvane::quic::congestion
