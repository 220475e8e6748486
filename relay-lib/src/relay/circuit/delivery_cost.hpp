// A circuit's expected delivery time for one send, as route selection
// ranks candidate circuits by it and logs it.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::relay::circuit {

// A span of time in whole seconds and nanoseconds (below 10^9). Cost
// arithmetic saturates at the largest value instead of wrapping.
struct CostDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;

    friend auto operator<=>(const CostDuration&, const CostDuration&) = default;
};

struct DeliveryCost {
    // Mining time plus the circuit's latency.
    CostDuration expected;
    // Four times the circuit's latency variation.
    CostDuration noise;
    // `expected` is above the recipient's staleness budget.
    bool exceeds_staleness_budget = false;

    friend bool operator==(const DeliveryCost&, const DeliveryCost&) = default;
};

// `1.5s`, `250ms`, `12.5µs`, `7ns`: the largest unit the span reaches,
// without trailing zeros.
std::string debug_form(CostDuration duration);
// `DeliveryCost { exceeds_staleness_budget: false, expected: 7s, noise: 0ns }`
std::string debug_form(const DeliveryCost& cost);

}  // namespace korvane::relay::circuit
