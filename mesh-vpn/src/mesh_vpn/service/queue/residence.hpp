// Residence-time statistics of the outbound queue: how long packets wait
// between two points of their way (offer to selection, selection to
// retirement), as a count, a sum, a maximum and a histogram by bit length
// of the sample in nanoseconds. Every counter saturates.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/runtime/clock.hpp"

namespace korvane::mesh_vpn::service::queue {

struct ResidenceSnapshot {
    std::uint64_t count = 0;
    std::uint64_t nanoseconds = 0;
    std::uint64_t max_nanoseconds = 0;
    // Index 0 counts samples of 0 ns; index i counts samples from 2^(i-1)
    // up to below 2^i ns: the bit length of the sample.
    std::array<std::uint64_t, 65> logarithmic_nanoseconds{};

    friend bool operator==(const ResidenceSnapshot&, const ResidenceSnapshot&) = default;
};

// The time from `start` to `end` in whole nanoseconds: zero when negative.
std::uint64_t residence_sample(platform::runtime::Instant start, platform::runtime::Instant end);

void record_residence(ResidenceSnapshot& statistic, std::uint64_t sample_nanoseconds);

// "ResidenceSnapshot { count: 1, nanoseconds: ..., logarithmic_nanoseconds: [...] }"
std::string debug_form(const ResidenceSnapshot& statistic);

}  // namespace korvane::mesh_vpn::service::queue
