/*
 * Turns running counters into rates per second and keeps a bounded run of them with their peaks.
 * Sampling compares the counters with those of the last sample taken, then hands the result to
 * append, which updates the samples and both peak queues together. Samples must arrive in time
 * order, because expiry compares times from the front.
 */
#include "mesh_vpn/ui/window/traffic_history.hpp"

#include <cmath>

namespace korvane::mesh_vpn::ui::window {

namespace {

// The larger of two rates; a value that is not a number loses.
float rate_max(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? b : a;
}

float rate(std::uint64_t now, std::uint64_t before, double seconds) {
    // Without this the unsigned difference would wrap to a huge rate.
    if (now < before) return 0.0F;  // the service started again
    return static_cast<float>(static_cast<double>(now - before) / seconds);
}

void push_peak(std::deque<TrafficPeak>& peaks, platform::runtime::Instant at, float value) {
    // Values fall strictly from front to back, so the front is the peak. Adding 5 to 9, 5, 3
    // leaves 9, 5: the newer equal value stays because it expires later.
    while (!peaks.empty() && peaks.back().value <= value)
        peaks.pop_back();
    peaks.push_back({at, value});
}

}  // namespace

bool TrafficHistory::sample(const TrafficCounters& counters, platform::runtime::Instant now) {
    // The first sample has nothing to compare with and keeps zero rates.
    TrafficSample next{.at = now};
    if (last_sample_at_) {
        const auto elapsed = now - *last_sample_at_;
        // Returns before the stored counters change, so this traffic counts towards the next
        // sample; it also keeps the divisor above zero.
        if (elapsed < kTrafficSampleInterval) return false;
        const double seconds = std::chrono::duration<double>(elapsed).count();
        next.packets_sent = rate(counters.packets_sent, last_counters_.packets_sent, seconds);
        next.packets_received = rate(counters.packets_received, last_counters_.packets_received, seconds);
        next.packets_dropped = rate(counters.packets_dropped, last_counters_.packets_dropped, seconds);
        next.bytes_sent = rate(counters.bytes_sent, last_counters_.bytes_sent, seconds);
        next.bytes_received = rate(counters.bytes_received, last_counters_.bytes_received, seconds);
    }
    append(next);
    last_counters_ = counters;
    last_sample_at_ = now;
    return true;
}

void TrafficHistory::append(const TrafficSample& sample) {
    if (samples_.size() >= kTrafficSamples) {
        const auto dropped_at = samples_.front().at;
        samples_.pop_front();
        // The dropped sample may have left the queue already, pushed out by a later one at least
        // as large, hence the time check.
        if (!packet_peaks_.empty() && packet_peaks_.front().at == dropped_at) packet_peaks_.pop_front();
        if (!byte_peaks_.empty() && byte_peaks_.front().at == dropped_at) byte_peaks_.pop_front();
    }
    // Entries older than the oldest sample kept scale nothing any more.
    if (!samples_.empty()) {
        const auto oldest = samples_.front().at;
        while (!packet_peaks_.empty() && packet_peaks_.front().at < oldest)
            packet_peaks_.pop_front();
        while (!byte_peaks_.empty() && byte_peaks_.front().at < oldest)
            byte_peaks_.pop_front();
    }
    const float packets = rate_max(rate_max(sample.packets_sent, sample.packets_received), sample.packets_dropped);
    push_peak(packet_peaks_, sample.at, packets);
    push_peak(byte_peaks_, sample.at, rate_max(sample.bytes_sent, sample.bytes_received));
    samples_.push_back(sample);
}

}  // namespace korvane::mesh_vpn::ui::window
