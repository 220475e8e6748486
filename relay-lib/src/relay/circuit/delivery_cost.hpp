// A circuit's expected delivery time for one send, as route selection
// ranks candidate circuits by it and logs it: the cost record, its order,
// its margin of error, and the warning given when every candidate of a
// selection is too slow for the recipient.
#pragma once

#include "platform/runtime/clock.hpp"

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane::relay::circuit {

inline constexpr std::string_view kDeliveryCostLogTarget = "relay_lib::circuit::delivery_cost";

// A span of time in whole seconds and nanoseconds (below 10^9). Cost
// arithmetic saturates at the largest value instead of wrapping.
struct CostDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;

    friend auto operator<=>(const CostDuration&, const CostDuration&) = default;
};

inline constexpr CostDuration kMaxCostDuration{~std::uint64_t{0}, 999'999'999};
// A recipient drops what arrives later than this after it was signed.
inline constexpr CostDuration kStalenessBudget{7, 0};

CostDuration cost_from_micros(std::uint64_t micros);
// A negative duration counts as zero.
CostDuration cost_from_duration(platform::runtime::Duration duration);
CostDuration saturating_add(CostDuration a, CostDuration b);
CostDuration saturating_mul(CostDuration a, std::uint32_t factor);
// Exact: whole seconds modulo 4 contribute 250,000,000 ns each.
CostDuration quarter(CostDuration d);
// seconds × 1000 + nanos / 10^6.
unsigned __int128 whole_millis(CostDuration d);

struct DeliveryCost {
    // Mining time plus the circuit's latency.
    CostDuration expected;
    // Four times the circuit's latency variation.
    CostDuration noise;
    // `expected` is above the recipient's staleness budget.
    bool exceeds_staleness_budget = false;

    friend bool operator==(const DeliveryCost&, const DeliveryCost&) = default;
};

// Within budget before over budget, then by `expected`, then by `noise`.
std::weak_ordering delivery_order(const DeliveryCost& a, const DeliveryCost& b);

// How much better another delivery must be to count as better than `d`:
// max(expected / 4, noise, 5 ms).
CostDuration delivery_margin(const DeliveryCost& d);

struct RouteCandidate;

// Warns once when the candidates all have a delivery cost and even the
// cheapest is over the staleness budget; a candidate without a cost, or no
// candidate at all, gives no warning.
void warn_if_all_candidates_stale(std::span<const RouteCandidate> candidates);

// `1.5s`, `250ms`, `12.5µs`, `7ns`: the largest unit the span reaches,
// without trailing zeros.
std::string debug_form(CostDuration duration);
// `DeliveryCost { exceeds_staleness_budget: false, expected: 7s, noise: 0ns }`
std::string debug_form(const DeliveryCost& cost);

}  // namespace korvane::relay::circuit
