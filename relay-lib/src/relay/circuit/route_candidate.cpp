#include "relay/circuit/route_candidate.hpp"

#include "platform/diagnostic/debug_form.hpp"
#include "relay/circuit/circuit_provisioning.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/eligibility.hpp"
#include "relay/circuit/verification_store.hpp"
#include "relay/pow/difficulty_scaling.hpp"
#include "relay/pow/rate_estimator.hpp"

#include <limits>

namespace korvane::relay::circuit {
namespace {

using u128 = unsigned __int128;

constexpr u128 kSaturatedProduct = ~u128{0};
// Dominance: the faster circuit is at least this much faster...
constexpr u128 kDominanceGapUs = 20'000;
// ... and below this share of the slower one's latency (in percent).
constexpr u128 kDominanceShare = 75;

u128 saturating_product(u128 a, u128 b) {
    u128 product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kSaturatedProduct : product;
}

// What the score needs of the circuit's health record.
struct HealthView {
    std::optional<platform::runtime::Duration> rttvar;  // with at least 4 verifications
    bool held = false;
};

constexpr std::uint32_t kNoiseSamples = 4;
constexpr std::uint32_t kNoiseFactor = 4;

HealthView health_view(const CircuitManager& manager, std::string_view id) {
    HealthView view;
    manager.circuit_health.visit(id, [&](const CircuitHealth& health) {
        if (health.verification_count >= kNoiseSamples) view.rttvar = health.rtt.rttvar.value_or(Duration{});
        view.held = health.failure_count != 0;
    });
    return view;
}

std::optional<DeliveryCost> delivery_cost(const CircuitManager& manager, const pow::Difficulty& scaled,
                                          std::optional<u128> latency_us, const HealthView& health) {
    if (!latency_us || *latency_us > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    const auto mining = pow::pow_seconds_per_work(manager.pow_rate_estimator, scaled);
    if (!mining) return std::nullopt;
    DeliveryCost cost;
    cost.expected = saturating_add(CostDuration{mining->seconds, mining->nanos},
                                   cost_from_micros(static_cast<std::uint64_t>(*latency_us)));
    if (health.rttvar) cost.noise = saturating_mul(cost_from_duration(*health.rttvar), kNoiseFactor);
    cost.exceeds_staleness_budget = cost.expected > kStalenessBudget;
    return cost;
}

}  // namespace

bool dominates(const CandidateScore& a, const CandidateScore& b) {
    if (!a.verified || !b.verified || a.held) return false;
    if (a.relay_hops > b.relay_hops || a.authenticated_work > b.authenticated_work) return false;
    if (!a.latency_us || !b.latency_us) return false;
    const u128 faster = *a.latency_us;
    const u128 slower = *b.latency_us;
    if (slower < faster || slower - faster < kDominanceGapUs) return false;
    return saturating_product(faster, 100) < saturating_product(slower, kDominanceShare);
}

std::uint64_t authenticated_work(const pow::Difficulty& difficulty) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const u128 product = u128{difficulty.t_cost} * difficulty.m_cost;
    const unsigned shift = difficulty.n_bits % 64;
    if (product > (u128{kMax} >> shift)) return kMax;
    return static_cast<std::uint64_t>(product << shift);
}

std::optional<CircuitScoreInput> usable_score_input(const CircuitManager& manager, const CircuitRecord& record,
                                                    const RouteRequest& request) {
    if (check_circuit_usable(manager, record, request.owner, request.target, request.target_relays) !=
            RouteIneligibility::Eligible ||
        record.path.size() < 2)
        return std::nullopt;
    return CircuitScoreInput{record.id, record.path[1].identity, record.path.size() - 1, record.latency_us};
}

std::optional<RouteCandidate> score_route_candidate(const CircuitManager& manager, const CircuitScoreInput& input,
                                                    const RouteRequest& request) {
    const auto first_hop = lookup_target_attachment(manager, input.first_relay, request.owner);
    if (!first_hop) return std::nullopt;
    // A zero quantum cannot scale a difficulty; such a relay prices nothing.
    const auto quantum = pow::WorkQuantum::from_bytes(first_hop->work_quantum);
    if (!quantum) return std::nullopt;
    const pow::Difficulty scaled =
        pow::scale_difficulty(request.base_difficulty, first_hop->difficulty, *quantum, request.payload_bytes);
    const HealthView health = health_view(manager, input.id);

    RouteCandidate candidate;
    candidate.circuit_id = input.id;
    CandidateScore& score = candidate.score;
    score.latency_us = input.latency_us;
    score.authenticated_work = authenticated_work(scaled);
    score.relay_hops = input.relay_hops;
    score.verified = true;
    score.held = health.held;
    score.delivery = delivery_cost(manager, scaled, input.latency_us, health);
    return candidate;
}

std::optional<RouteCandidate> build_route_candidate(const CircuitManager& manager, const CircuitRecord& record,
                                                    const RouteRequest& request) {
    const auto input = usable_score_input(manager, record, request);
    if (!input) return std::nullopt;
    return score_route_candidate(manager, *input, request);
}

std::vector<RouteCandidate> collect_route_candidates(const CircuitManager& manager, const RouteRequest& request) {
    std::vector<CircuitScoreInput> inputs;
    manager.circuits.for_each([&](const CircuitId&, const CircuitRecord& record) {
        if (auto input = usable_score_input(manager, record, request)) inputs.push_back(std::move(*input));
    });
    std::vector<RouteCandidate> candidates;
    candidates.reserve(inputs.size());
    for (const CircuitScoreInput& input : inputs)
        if (auto candidate = score_route_candidate(manager, input, request))
            candidates.push_back(std::move(*candidate));
    return candidates;
}

std::optional<CircuitId> build_ranked_route(CircuitManager& manager, std::string_view owner, std::string_view relay) {
    const std::vector<std::string> policy_relays = manager.relay_difficulty_policies.relays();
    const routing::IdentitySet allowed_first_relays(policy_relays.begin(), policy_relays.end());
    auto path = plan_candidate_path(manager, owner, relay, &allowed_first_relays, nullptr);
    if (!path) return std::nullopt;
    return register_circuit(manager, std::move(*path), RegistrationMode::on_demand);
}

std::string debug_form(const CandidateScore& score) {
    namespace diag = platform::diag;
    return diag::Record("CandidateScore")
        .field("latency_us", diag::optional(score.latency_us, diag::u128))
        .field("authenticated_work", diag::number(score.authenticated_work))
        .field("relay_hops", diag::number(score.relay_hops))
        .field("verified", diag::number(score.verified))
        .field("held", diag::number(score.held))
        .field("delivery", diag::optional(score.delivery, [](const DeliveryCost& d) { return debug_form(d); }))
        .str();
}

}  // namespace korvane::relay::circuit
