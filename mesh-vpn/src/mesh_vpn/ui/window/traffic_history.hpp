// The traffic rates behind the Usage tab: at most one sample per 0.2 s
// from the status hub's five counters, the last 80 kept, with a sliding
// maximum of the packet rates and of the byte rates over the samples kept
// (monotonic queues, so the graph's scale is a constant-time read).
#pragma once

#include "platform/runtime/clock.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

namespace korvane::mesh_vpn::ui::window {

inline constexpr std::size_t kTrafficSamples = 80;
inline constexpr std::chrono::milliseconds kTrafficSampleInterval{200};

// The counters in the order the history keeps them.
struct TrafficCounters {
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t packets_dropped = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    friend bool operator==(const TrafficCounters&, const TrafficCounters&) = default;
};

// Rates per second.
struct TrafficSample {
    platform::runtime::Instant at{};
    float packets_sent = 0;
    float packets_received = 0;
    float packets_dropped = 0;
    float bytes_sent = 0;
    float bytes_received = 0;
};

struct TrafficPeak {
    platform::runtime::Instant at{};
    float value = 0;
};

class TrafficHistory {
public:
    // One frame's counters: a new sample unless the previous one is less
    // than 0.2 s old. True when a sample was taken.
    bool sample(const TrafficCounters& counters, platform::runtime::Instant now);
    // Appends a sample as it stands (the ring, then the two peak queues).
    void append(const TrafficSample& sample);

    const std::deque<TrafficSample>& samples() const { return samples_; }
    // The largest packet (byte) rate among the samples kept; 0 when empty.
    float packet_peak() const { return packet_peaks_.empty() ? 0.0F : packet_peaks_.front().value; }
    float byte_peak() const { return byte_peaks_.empty() ? 0.0F : byte_peaks_.front().value; }

private:
    std::deque<TrafficSample> samples_;
    std::deque<TrafficPeak> packet_peaks_;
    std::deque<TrafficPeak> byte_peaks_;
    TrafficCounters last_counters_;
    std::optional<platform::runtime::Instant> last_sample_at_;
};

}  // namespace korvane::mesh_vpn::ui::window
