// Copies of the relay metrics' timing cells, for the interval summaries the
// VPN service logs: a snapshot per send-phase cell and per receive-phase
// histogram, and the difference of two snapshots of the same cell.
#pragma once

#include "relay/metrics/phase_cell.hpp"
#include "relay/metrics/send_phase.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace korvane::relay::metrics {

struct SendPhaseSnapshot {
    std::uint8_t scope = 0;
    std::uint8_t phase = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::uint64_t cancelled = 0;
    std::uint64_t total_micros = 0;
    std::uint64_t lifetime_maximum_micros = 0;
    std::array<std::uint64_t, log2_bucket_count> log2_micros{};
    bool overflowed = false;

    friend bool operator==(const SendPhaseSnapshot&, const SendPhaseSnapshot&) = default;
};

struct ReceivePhaseSnapshot {
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::uint64_t cancelled = 0;
    std::uint64_t total_micros = 0;
    std::uint64_t lifetime_maximum_micros = 0;
    std::array<std::uint64_t, log2_bucket_count> log2_micros{};
    // Sums of the finished timers' sub-counters: succeeded, failed, cancelled.
    std::array<OutcomeBlock, 3> outcome_blocks{};
    std::uint8_t index = 0;
    bool overflowed = false;

    friend bool operator==(const ReceivePhaseSnapshot&, const ReceivePhaseSnapshot&) = default;
};

SendPhaseSnapshot send_phase_snapshot(std::uint8_t scope, std::uint8_t phase, const PhaseCell::Counters& counters);
ReceivePhaseSnapshot receive_phase_snapshot(std::uint8_t index, const ReceiveHistogram& histogram);
ReceivePhaseSnapshot receive_phase_snapshot(std::uint8_t index, const PhaseCell::Counters& cell,
                                            const std::array<OutcomeBlock, 3>& blocks);

// later - earlier per counter (64-bit wrap-around, so a counter that wrapped
// in between still gives the true difference); the maximum and the labels
// come from `later`; `overflowed` is set when either snapshot has it.
SendPhaseSnapshot send_phase_interval_delta(const SendPhaseSnapshot& later, const SendPhaseSnapshot& earlier);
ReceivePhaseSnapshot receive_phase_interval_delta(const ReceivePhaseSnapshot& later,
                                                  const ReceivePhaseSnapshot& earlier);

// succeeded + failed + cancelled, saturating: an interval is worth reporting
// only when this is not zero.
std::uint64_t recorded_steps(const SendPhaseSnapshot& s);
std::uint64_t recorded_steps(const ReceivePhaseSnapshot& s);

// Diagnostic forms for logs; the send form names its scope and phase.
std::string debug_form(const SendPhaseSnapshot& s);
std::string debug_form(const ReceivePhaseSnapshot& s);

}  // namespace korvane::relay::metrics
