/*
 * Turns two instants into a sample and adds samples to a snapshot, which can also be written out
 * as text. The functions take no lock, so a snapshot shared between threads needs one from the
 * caller.
 */
#include "mesh_vpn/service/queue/residence.hpp"

#include <bit>
#include <chrono>
#include <limits>

namespace korvane::mesh_vpn::service::queue {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The comparison comes before the addition, because an unsigned sum would wrap and look small.
    return b > kMax - a ? kMax : a + b;
}
}  // namespace

std::uint64_t residence_sample(platform::runtime::Instant start, platform::runtime::Instant end) {
    if (end <= start) return 0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    return elapsed <= 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

void record_residence(ResidenceSnapshot& statistic, std::uint64_t sample_nanoseconds) {
    statistic.count = saturating_add(statistic.count, 1);
    statistic.nanoseconds = saturating_add(statistic.nanoseconds, sample_nanoseconds);
    if (sample_nanoseconds > statistic.max_nanoseconds) statistic.max_nanoseconds = sample_nanoseconds;
    // A sample of 1000 ns has bit length 10 (512 to 1023) and goes to index 10. The largest 64-bit
    // sample gives 64, the last of the 65 entries.
    auto& bucket = statistic.logarithmic_nanoseconds[static_cast<std::size_t>(std::bit_width(sample_nanoseconds))];
    bucket = saturating_add(bucket, 1);
}

std::string debug_form(const ResidenceSnapshot& statistic) {
    std::string text = "ResidenceSnapshot { count: " + std::to_string(statistic.count) +
                       ", nanoseconds: " + std::to_string(statistic.nanoseconds) +
                       ", max_nanoseconds: " + std::to_string(statistic.max_nanoseconds) +
                       ", logarithmic_nanoseconds: [";
    for (std::size_t i = 0; i < statistic.logarithmic_nanoseconds.size(); ++i) {
        if (i != 0) text += ", ";
        text += std::to_string(statistic.logarithmic_nanoseconds[i]);
    }
    text += "] }";
    return text;
}

}  // namespace korvane::mesh_vpn::service::queue
