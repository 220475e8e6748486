#include "relay/circuit/delivery_cost.hpp"

#include "platform/diagnostic/debug_form.hpp"
#include "platform/logging/logger.hpp"
#include "relay/circuit/route_candidate.hpp"

#include <algorithm>

namespace korvane::relay::circuit {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr CostDuration kMinDeliveryMargin{0, 5'000'000};

// Seconds and nanoseconds that may carry, saturating.
CostDuration normalized(unsigned __int128 seconds, unsigned __int128 nanos) {
    seconds += nanos / kNanosPerSecond;
    if (seconds > kMaxCostDuration.seconds) return kMaxCostDuration;
    return CostDuration{static_cast<std::uint64_t>(seconds), static_cast<std::uint32_t>(nanos % kNanosPerSecond)};
}

// `whole` units and `fraction` parts of `per_unit` (a power of ten), with
// the fraction's trailing zeros dropped.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, std::uint64_t per_unit, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
        std::string digits = std::to_string(per_unit + fraction).substr(1);
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.' + digits;
    }
    out += unit;
    return out;
}

}  // namespace

CostDuration cost_from_micros(std::uint64_t micros) {
    return CostDuration{micros / 1'000'000, static_cast<std::uint32_t>(micros % 1'000'000 * 1'000)};
}

CostDuration cost_from_duration(platform::runtime::Duration duration) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    if (nanos <= 0) return {};
    return normalized(0, static_cast<unsigned __int128>(nanos));
}

CostDuration saturating_add(CostDuration a, CostDuration b) {
    return normalized(static_cast<unsigned __int128>(a.seconds) + b.seconds,
                      static_cast<unsigned __int128>(a.nanos) + b.nanos);
}

CostDuration saturating_mul(CostDuration a, std::uint32_t factor) {
    return normalized(static_cast<unsigned __int128>(a.seconds) * factor,
                      static_cast<unsigned __int128>(a.nanos) * factor);
}

CostDuration quarter(CostDuration d) {
    return CostDuration{d.seconds / 4, static_cast<std::uint32_t>(d.seconds % 4 * 250'000'000 + d.nanos / 4)};
}

unsigned __int128 whole_millis(CostDuration d) {
    return static_cast<unsigned __int128>(d.seconds) * 1000 + d.nanos / 1'000'000;
}

std::weak_ordering delivery_order(const DeliveryCost& a, const DeliveryCost& b) {
    if (a.exceeds_staleness_budget != b.exceeds_staleness_budget)
        return a.exceeds_staleness_budget ? std::weak_ordering::greater : std::weak_ordering::less;
    if (const auto by_expected = a.expected <=> b.expected; by_expected != 0) return by_expected;
    return a.noise <=> b.noise;
}

CostDuration delivery_margin(const DeliveryCost& d) {
    return std::max({quarter(d.expected), d.noise, kMinDeliveryMargin});
}

void warn_if_all_candidates_stale(std::span<const RouteCandidate> candidates) {
    const DeliveryCost* cheapest = nullptr;
    for (const RouteCandidate& candidate : candidates) {
        if (!candidate.score.delivery) return;
        const DeliveryCost& cost = *candidate.score.delivery;
        if (cheapest == nullptr || delivery_order(cost, *cheapest) < 0) cheapest = &cost;
    }
    if (cheapest == nullptr || !cheapest->exceeds_staleness_budget) return;
    KLOG_WARN(kDeliveryCostLogTarget,
              "every eligible circuit exceeds the recipient staleness budget; routing through the cheapest",
              platform::logging::field("expected_ms", platform::diag::u128(whole_millis(cheapest->expected))),
              platform::logging::field("budget_ms", static_cast<std::uint64_t>(whole_millis(kStalenessBudget))));
}

std::string debug_form(CostDuration duration) {
    const std::uint64_t nanos = duration.nanos;
    if (duration.seconds != 0) {
        return decimal(duration.seconds, nanos, 1'000'000'000, "s");
    }
    if (nanos >= 1'000'000) {
        return decimal(nanos / 1'000'000, nanos % 1'000'000, 1'000'000, "ms");
    }
    if (nanos >= 1'000) {
        return decimal(nanos / 1'000, nanos % 1'000, 1'000, "µs");
    }
    return decimal(nanos, 0, 1, "ns");
}

std::string debug_form(const DeliveryCost& cost) {
    return platform::diag::Record("DeliveryCost")
        .field("exceeds_staleness_budget", platform::diag::number(cost.exceeds_staleness_budget))
        .field("expected", debug_form(cost.expected))
        .field("noise", debug_form(cost.noise))
        .str();
}

}  // namespace korvane::relay::circuit
