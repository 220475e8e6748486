#include "tcpip/socket/tcp/delivery/model.hpp"

#include <algorithm>
#include <limits>

namespace korvane::tcpip::socket::tcp::delivery {
namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMicrosPerSecond = 1'000'000;

std::uint64_t saturate(u128 value) {
    return value > kMax ? kMax : static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return saturate(u128{a} + b);
}

// ceil(a * b / c), saturating.
std::uint64_t mul_div_ceil(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    const u128 product = u128{a} * b;
    return saturate((product + c - 1) / c);
}

// `micros` after `at`, at most the last instant there is.
StackInstant saturating_after(StackInstant at, std::uint64_t micros) {
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() -
                                                 std::max<std::int64_t>(at.time_since_epoch().count(), 0));
    return at + StackDuration(static_cast<std::int64_t>(std::min(micros, room)));
}

std::uint64_t micros_between(StackInstant earlier, StackInstant later) {
    return later > earlier ? static_cast<std::uint64_t>((later - earlier).count()) : 0;
}

void restart_model(DeliveryGroup& group, StackInstant now) {
    group.counters.propagation_rtt_micros.reset();
    group.counters.bytes_per_second = 0;
    group.bandwidth_slots = {};
    group.aggregation_slots = {};
    group.full_bandwidth_reference = 0;
    group.rounds_without_growth = 0;
    group.filling = true;
    group.hold = false;
    group.startup_window = group.initial_window;
    ++group.demand_epoch;
    group.last_active = now;
    group.phase = ModelPhase::Steady;
    group.next_probe = now + kProbeInterval;
}

void start_probe(DeliveryGroup& group, StackInstant now) {
    ++group.probe_count;
    group.probe_marker = group.probe_count;
    group.probe_window = std::max(bandwidth_delay_product(group) / 2, saturate(u128{4} * group.largest_mss));
    const std::uint64_t rtt = group.latest_rtt_micros.value_or(group.counters.propagation_rtt_micros.value_or(0));
    const std::uint64_t span = std::max(saturate(u128{4} * rtt), saturate(u128{2} * group.largest_rto_micros));
    group.probe_deadline = saturating_after(now, span);
    if (group.deadline && *group.deadline < group.probe_deadline) {
        group.probe_deadline = *group.deadline;
    }
    group.saved_target = group.counters.target_bytes;
    group.saved_round_trips = group.round_trips;
    group.probe_min_rtt_micros.reset();
    group.probe_started_at = now;
    group.phase = group.retained_bytes > group.probe_window ? ModelPhase::Draining : ModelPhase::Probing;
}

void end_probe(DeliveryGroup& group, StackInstant now, bool hold) {
    group.phase = ModelPhase::Steady;
    group.counters.target_bytes = group.saved_target;
    group.hold = hold;
    group.next_probe = now + kProbeInterval;
}

// A new delivery round trip when the record was sent after the previous one
// ended; the full-bandwidth test runs at its start.
void advance_round_trip(DeliveryGroup& group, const DeliveryRecord& record, bool app_limited) {
    if (record.delivered_at_send < group.round_trip_end) {
        return;
    }
    ++group.round_trips;
    group.round_trip_end = group.counters.delivered_bytes;
    group.slot = (group.slot + 1) % kModelSlots;
    group.bandwidth_slots[group.slot] = 0;
    group.aggregation_slots[group.slot] = 0;
    if (app_limited || !group.filling) {
        return;
    }
    const std::uint64_t bandwidth = group.counters.bytes_per_second;
    if (u128{bandwidth} * 100 < u128{group.full_bandwidth_reference} * kFillingGrowthPercent) {
        if (group.rounds_without_growth < std::numeric_limits<std::uint8_t>::max()) {
            ++group.rounds_without_growth;
        }
        if (group.rounds_without_growth >= kFillingStallRounds) {
            group.filling = false;
        }
    } else {
        group.full_bandwidth_reference = bandwidth;
        group.rounds_without_growth = 0;
    }
}

void update_aggregation(DeliveryGroup& group, StackInstant now) {
    const std::uint64_t bandwidth = group.counters.bytes_per_second;
    const std::uint64_t expected =
        saturate(u128{bandwidth} * micros_between(group.aggregation_epoch_start, now) / kMicrosPerSecond);
    const std::uint64_t delivered = group.counters.delivered_bytes;
    const std::uint64_t actual =
        delivered > group.aggregation_epoch_delivered ? delivered - group.aggregation_epoch_delivered : 0;
    if (expected < actual) {
        const std::uint64_t bound = bandwidth_delay_product(group);
        std::uint64_t& slot = group.aggregation_slots[group.slot];
        slot = std::max(slot, std::min(actual - expected, bound));
    } else {
        group.aggregation_epoch_start = now;
        group.aggregation_epoch_delivered = delivered;
    }
}

}  // namespace

std::uint64_t initial_window_for(std::uint64_t mss, std::uint64_t cap) {
    constexpr std::uint64_t kFloor = 14'600;
    const std::uint64_t window = std::min(std::max(saturate(u128{2} * mss), kFloor), saturate(u128{10} * mss));
    return std::min(cap, window);
}

std::uint64_t bandwidth_delay_product(const DeliveryGroup& group) {
    const std::optional<std::uint64_t> min_rtt = group.counters.propagation_rtt_micros;
    if (!min_rtt) {
        return 0;
    }
    return mul_div_ceil(group.counters.bytes_per_second, *min_rtt, kMicrosPerSecond);
}

void take_rtt_sample(DeliveryGroup& group, StackDuration rtt) {
    if (rtt.count() <= 0) {
        return;
    }
    const auto micros = static_cast<std::uint64_t>(rtt.count());
    group.latest_rtt_micros = micros;
    std::optional<std::uint64_t>& min_rtt = group.counters.propagation_rtt_micros;
    if (!min_rtt || micros < *min_rtt) {
        min_rtt = micros;
    }
}

void note_probe_eligible_sample(DeliveryGroup& group, StackInstant now) {
    if (group.phase == ModelPhase::Steady) {
        group.hold = false;
        group.next_probe = now + kProbeInterval;
    }
}

std::expected<void, TcpDeliveryError> take_rate_sample(DeliveryGroup& group, const DeliveryRecord& record,
                                                       StackInstant now) {
    if (record.group_identity != group.identity) {
        return {};
    }
    if (now < record.sent_at || record.sent_at < record.first_sent_at_send || now < record.delivered_instant_at_send) {
        return std::unexpected(TcpDeliveryError::Sequence);
    }

    if (!record.retransmitted) {
        const StackDuration rtt = now - record.sent_at;
        take_rtt_sample(group, rtt);
        const bool current_probe =
            group.phase != ModelPhase::Steady && record.probe_marker != 0 && record.probe_marker == group.probe_marker;
        if (record.probe_eligible && current_probe && group.probe_window >= group.retained_bytes && rtt.count() > 0) {
            const auto micros = static_cast<std::uint64_t>(rtt.count());
            if (!group.probe_min_rtt_micros || micros < *group.probe_min_rtt_micros) {
                group.probe_min_rtt_micros = micros;
            }
        }
        if (record.probe_eligible) {
            note_probe_eligible_sample(group, now);
        }
    }
    // Later samples measure their send interval from this record's send.
    if (group.first_sent_instant < record.sent_at) {
        group.first_sent_instant = record.sent_at;
    }

    const std::uint64_t interval = std::max(micros_between(record.first_sent_at_send, record.sent_at),
                                            micros_between(record.delivered_instant_at_send, now));
    const std::optional<std::uint64_t> min_rtt = group.counters.propagation_rtt_micros;
    const bool valid = interval > 0 && (!min_rtt || interval >= *min_rtt || group.hold);
    if (valid) {
        if (group.counters.delivered_bytes < record.delivered_at_send) {
            return std::unexpected(TcpDeliveryError::Accounting);
        }
        const u128 rate = u128{group.counters.delivered_bytes - record.delivered_at_send} * kMicrosPerSecond / interval;
        if (rate > kMax) {
            return std::unexpected(TcpDeliveryError::Accounting);
        }
        const auto bytes_per_second = static_cast<std::uint64_t>(rate);
        const bool app_limited =
            record.app_limited || record.demand_epoch_at_send != group.demand_epoch || group.demand_count == 0;
        advance_round_trip(group, record, app_limited);
        if (!app_limited || bytes_per_second >= group.counters.bytes_per_second) {
            std::uint64_t& slot = group.bandwidth_slots[group.slot];
            slot = std::max(slot, bytes_per_second);
            group.counters.bytes_per_second =
                *std::max_element(group.bandwidth_slots.begin(), group.bandwidth_slots.end());
        }
        update_aggregation(group, now);
    }

    group.last_active = now;
    recompute_target(group);
    return {};
}

void recompute_target(DeliveryGroup& group) {
    std::uint64_t target = 0;
    const DeliveryCounters& c = group.counters;
    if (group.phase != ModelPhase::Steady) {
        target = std::min(group.cap, group.probe_window);
    } else if (c.bytes_per_second == 0 || !c.propagation_rtt_micros) {
        const std::uint64_t window =
            group.filling && group.startup_window ? *group.startup_window : group.initial_window;
        target = std::min(group.cap, window);
    } else {
        const std::uint64_t bdp = bandwidth_delay_product(group);
        const std::uint64_t largest_aggregation =
            *std::max_element(group.aggregation_slots.begin(), group.aggregation_slots.end());
        const std::uint64_t allowance = std::min(
            {mul_div_ceil(c.bytes_per_second, kAggregationWindowMicros, kMicrosPerSecond), largest_aggregation, bdp});
        const std::uint64_t gain = group.filling ? 2 : 1;
        std::uint64_t candidate =
            saturating_add(saturating_add(saturate(u128{bdp} * gain), kTargetHeadroom), allowance);
        candidate = std::max(candidate, group.filling ? group.initial_window : kSteadyTargetFloor);
        candidate = std::min(candidate, group.cap);
        if (group.filling) {
            candidate = std::min(candidate, group.startup_window.value_or(group.initial_window));
        }
        target = candidate;
    }
    group.counters.target_bytes = group.hold ? std::min(group.counters.target_bytes, target) : target;
}

GroupSnapshot update_group_model(DeliveryGroup& group, StackInstant now, const PeerSnapshot& peer) {
    group.retained_bytes = peer.retained_bytes;
    group.largest_rto_micros = peer.largest_rto.count() > 0 ? static_cast<std::uint64_t>(peer.largest_rto.count()) : 0;
    group.deadline = peer.deadline;
    group.largest_mss = peer.largest_mss;
    group.cap = peer.cap;
    if (peer.largest_mss != group.initial_window_mss || peer.cap != group.initial_window_cap) {
        group.initial_window = initial_window_for(peer.largest_mss, peer.cap);
        group.initial_window_mss = peer.largest_mss;
        group.initial_window_cap = peer.cap;
    }
    if (!group.startup_window) {
        group.startup_window = group.initial_window;
    }

    if (group.demand_count != 0) {
        if (now - group.last_active >= kIdleRestart) {
            restart_model(group, now);
        } else if (group.phase == ModelPhase::Steady && group.counters.propagation_rtt_micros &&
                   now >= group.next_probe) {
            start_probe(group, now);
        }
    }

    if (group.phase != ModelPhase::Steady) {
        if (group.retained_bytes > group.probe_window) {
            group.phase = ModelPhase::Draining;
            group.probe_min_rtt_micros.reset();
        } else if (group.phase == ModelPhase::Draining) {
            group.phase = ModelPhase::Probing;
            group.probe_started_at = now;
            group.saved_round_trips = group.round_trips;
        }
    }
    if (group.phase == ModelPhase::Probing && now - group.probe_started_at >= kProbeMinDuration &&
        group.round_trips > group.saved_round_trips && group.probe_min_rtt_micros) {
        group.counters.propagation_rtt_micros = group.probe_min_rtt_micros;
        end_probe(group, now, false);
    } else if (group.phase != ModelPhase::Steady && now >= group.probe_deadline) {
        end_probe(group, now, true);
    }

    recompute_target(group);
    return group.snapshot();
}

}  // namespace korvane::tcpip::socket::tcp::delivery
