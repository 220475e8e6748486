#include "relay/circuit/delivery_cost.hpp"

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::relay::circuit {

namespace {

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
