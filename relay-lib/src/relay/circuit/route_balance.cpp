#include "relay/circuit/route_balance.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace korvane::relay::circuit {
namespace {

using u128 = unsigned __int128;
using i128 = __int128;

constexpr i128 kMaxWeight = static_cast<i128>(~u128{0} >> 1);
constexpr i128 kMinWeight = -kMaxWeight - 1;
constexpr u128 kFullWeight = 1'000'000;

i128 saturating_add(i128 a, i128 b) {
    i128 sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? kMaxWeight : kMinWeight;
}

i128 saturating_sub(i128 a, i128 b) {
    i128 difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b > 0 ? kMinWeight : kMaxWeight;
}

i128 signed_saturated(u128 value) {
    return value > static_cast<u128>(kMaxWeight) ? kMaxWeight : static_cast<i128>(value);
}

u128 weight(std::uint64_t cheapest, std::uint64_t work) {
    const u128 quotient = u128{cheapest} * kFullWeight / std::max<std::uint64_t>(work, 1);
    return std::clamp<u128>(quotient, 1, kFullWeight);
}

// Unknown latency sorts after every known one.
bool lower_latency(const std::optional<u128>& a, const std::optional<u128>& b) {
    if (!a) return false;
    return !b || *a < *b;
}

}  // namespace

std::optional<CircuitId> balance_route_circuit(BalancerState& state, std::span<const RouteCandidate> candidates) {
    if (candidates.empty()) return std::nullopt;
    std::uint64_t cheapest = std::numeric_limits<std::uint64_t>::max();
    for (const RouteCandidate& candidate : candidates)
        cheapest = std::min(cheapest, candidate.score.authenticated_work);
    std::vector<u128> weights;
    weights.reserve(candidates.size());
    u128 total = 0;
    for (const RouteCandidate& candidate : candidates) {
        weights.push_back(weight(cheapest, candidate.score.authenticated_work));
        total += weights.back();  // at most 10^6 per candidate: no overflow
    }

    std::erase_if(state.current, [&](const auto& entry) {
        return std::ranges::none_of(
            candidates, [&](const RouteCandidate& candidate) { return candidate.circuit_id == entry.first; });
    });

    const i128 total_signed = signed_saturated(total);
    const i128 bound = signed_saturated(total * 2);
    const RouteCandidate* best = nullptr;
    i128* best_current = nullptr;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const RouteCandidate& candidate = candidates[i];
        i128& current = state.current[candidate.circuit_id];
        current = saturating_add(std::clamp(current, -bound, bound), static_cast<i128>(weights[i]));
        const bool better =
            best == nullptr || current > *best_current ||
            (current == *best_current &&
             (lower_latency(candidate.score.latency_us, best->score.latency_us) ||
              (candidate.score.latency_us == best->score.latency_us && candidate.circuit_id < best->circuit_id)));
        if (better) {
            best = &candidate;
            best_current = &current;
        }
    }
    *best_current = saturating_sub(*best_current, total_signed);
    return best->circuit_id;
}

}  // namespace korvane::relay::circuit
