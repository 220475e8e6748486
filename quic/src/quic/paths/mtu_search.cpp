/*
 * Finds a larger datagram size that the path carries by binary search with probe packets, and
 * falls back to the minimum size when losses suggest that large packets vanish. next_mtu_probe
 * hands out a size and remembers its packet number, and gives no other while that probe is
 * outstanding. The caller reports the outcome through packet_acknowledged or probe_lost. Losses of
 * ordinary packets are grouped into bursts, and black_hole_check acts once enough of them look
 * suspicious.
 */
#include "quic/paths/mtu_search.hpp"

#include <algorithm>
#include <string>

#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {
constexpr std::string_view kMtudTarget = "vaskel_proto::connection::mtud";
constexpr std::size_t kSuspiciousBursts = 4;
}  // namespace

// Without settings the search is disabled, but bursts are still tracked and black_hole_check can
// still lower the size.
MtuSearch::MtuSearch(std::optional<MtuDiscoveryConfig> settings, std::uint16_t current_mtu, std::uint16_t min_mtu,
                     std::uint16_t peer_max_udp_payload)
    : phase_(settings ? Phase::NotStarted : Phase::Disabled),
      settings_(settings.value_or(MtuDiscoveryConfig{})),
      peer_max_udp_payload_(peer_max_udp_payload),
      current_mtu_(settings ? std::min(current_mtu, peer_max_udp_payload) : current_mtu),
      min_mtu_(min_mtu),
      acked_size_(min_mtu) {}

std::uint16_t MtuSearch::probe(std::uint16_t size, std::uint64_t number) {
    phase_ = Phase::Searching;
    probe_ = number;
    last_probe_size_ = size;
    return size;
}

// With bounds 1200 and 1452, minimum_change 20 and each probe acknowledged, the sizes are 1326,
// 1389 and 1420. The next midpoint, 1436, is only 16 away, but upper_ is 32 away, so 1452 is tried
// last before the search completes.
std::optional<std::uint16_t> MtuSearch::next_step(Instant now, std::uint64_t number) {
    const auto mid = static_cast<std::uint16_t>((std::uint32_t{lower_} + upper_) / 2);
    const auto distance = mid > last_probe_size_ ? mid - last_probe_size_ : last_probe_size_ - mid;
    if (distance >= settings_.minimum_change) {
        return probe(mid, number);
    }
    const std::uint16_t headroom = upper_ > last_probe_size_ ? upper_ - last_probe_size_ : 0;
    if (headroom < settings_.minimum_change) {
        phase_ = Phase::Complete;
        probe_.reset();
        complete_until_ = now + settings_.interval;
        return std::nullopt;
    }
    return probe(upper_, number);
}

std::optional<std::uint16_t> MtuSearch::next_mtu_probe(Instant now, std::uint64_t number) {
    switch (phase_) {
        case Phase::Disabled: return std::nullopt;
        case Phase::Searching:
            if (probe_) {
                return std::nullopt;
            }
            // A lost size is tried again after the first and second loss. The third rules it out
            // and puts upper_ one below it.
            if (lost_probes_ == 1 || lost_probes_ == 2) {
                return probe(last_probe_size_, number);
            }
            if (lost_probes_ >= 3) {
                lost_probes_ = 0;
                upper_ = last_probe_size_ - 1;
            } else {
                lower_ = last_probe_size_;
            }
            return next_step(now, number);
        case Phase::Complete:
            if (now < complete_until_) {
                return std::nullopt;
            }
            [[fallthrough]];
        case Phase::NotStarted:
            // A search, first or repeated, starts from the size in use. The two steps for upper_
            // keep it at or above lower_ and within the peer's limit.
            lower_ = std::min(peer_max_udp_payload_, current_mtu_);
            upper_ = settings_.upper_bound < lower_ ? current_mtu_ : settings_.upper_bound;
            upper_ = std::min(upper_, peer_max_udp_payload_);
            lost_probes_ = 0;
            last_probe_size_ = lower_;
            probe_.reset();
            return next_step(now, number);
    }
    return std::nullopt;
}

bool MtuSearch::packet_acknowledged(std::uint64_t number, std::uint16_t size) {
    if (phase_ == Phase::Searching && probe_ == number) {
        probe_.reset();
        lost_probes_ = 0;
        current_mtu_ = last_probe_size_;
        if (auto* sink = trace_sink_for(TraceLevel::Trace, kMtudTarget)) {
            sink->emit(TraceLevel::Trace, kMtudTarget, "new MTU detected",
                       {{"current_mtu", std::to_string(current_mtu_)}});
        }
        return true;
    }
    // A larger packet got through, so bursts explained by sizes up to this one are dropped: with
    // 1300 and 1400 recorded, an acknowledged 1350 leaves 1400.
    if (size > acked_size_) {
        acked_size_ = size;
        acked_number_ = number;
        std::erase_if(suspicious_, [size](std::uint16_t s) { return s <= size; });
    }
    return false;
}

void MtuSearch::probe_lost() {
    if (phase_ == Phase::Searching) {
        probe_.reset();
        ++lost_probes_;
    }
}

// Consecutive numbers form one burst, so losses must be reported in ascending order: 10 and 11
// join, then 13 closes that burst and opens another.
void MtuSearch::non_probe_lost(std::uint64_t number, std::uint16_t size) {
    if (burst_ && number - burst_->latest != 1) {
        finish_burst();
    }
    if (burst_) {
        burst_->latest = number;
        burst_->smallest = std::min(burst_->smallest, size);
    } else {
        burst_ = Burst{number, size};
    }
}

void MtuSearch::finish_burst() {
    if (!burst_) {
        return;
    }
    const Burst burst = *burst_;
    burst_.reset();
    // A burst is not suspicious if it lost a packet below the minimum size, or if a larger packet
    // with a later number was acknowledged.
    const bool suspicious =
        !(burst.smallest < min_mtu_ || (burst.latest < acked_number_ && burst.smallest < acked_size_));
    if (!suspicious) {
        return;
    }
    // A burst newer than the acknowledged evidence voids it, so acknowledgements must prove sizes
    // above the minimum again.
    if (burst.latest > acked_number_) {
        acked_size_ = min_mtu_;
    }
    if (suspicious_.size() < kSuspiciousBursts) {
        suspicious_.push_back(burst.smallest);
    } else {
        // A full list keeps the larger sizes, which take a larger acknowledged packet to clear.
        auto smallest = std::min_element(suspicious_.begin(), suspicious_.end());
        if (*smallest < burst.smallest) {
            *smallest = burst.smallest;
        }
    }
}

// Closes the open burst first so that it counts. On detection the list is emptied, so a further
// report needs four new bursts, and an enabled search pauses for the cooldown.
bool MtuSearch::black_hole_check(Instant now) {
    finish_burst();
    if (suspicious_.size() < kSuspiciousBursts) {
        return false;
    }
    suspicious_.clear();
    current_mtu_ = min_mtu_;
    if (phase_ != Phase::Disabled) {
        phase_ = Phase::Complete;
        probe_.reset();
        complete_until_ = now + settings_.black_hole_cooldown;
    }
    return true;
}

void MtuSearch::apply_peer_max_udp_payload(std::uint16_t cap) {
    current_mtu_ = std::min(current_mtu_, cap);
    if (phase_ != Phase::Disabled) {
        peer_max_udp_payload_ = cap;
        upper_ = std::min(upper_, cap);
    }
}

}  // namespace korvane::quic
