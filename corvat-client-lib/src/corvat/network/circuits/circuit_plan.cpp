#include "corvat/network/circuits/circuit_plan.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "relay/circuit/circuit_provisioning.hpp"
#include "relay/circuit/circuit_registration.hpp"

namespace korvane::corvat::network::circuits {
namespace {

std::uint64_t next_epoch(std::atomic<std::uint64_t>& epoch) {
    std::uint64_t current = epoch.load(std::memory_order_acquire);
    for (;;) {
        const std::uint64_t next = current == std::numeric_limits<std::uint64_t>::max() ? current : current + 1;
        if (epoch.compare_exchange_weak(current, next, std::memory_order_acq_rel)) return next;
    }
}

// Records what this round saw; true when it differs from the last round.
bool circuits_changed_since_last_plan(relay::circuit::CircuitManager& circuits) {
    const std::uint64_t changes = relay::circuit::circuit_change_generation(circuits);
    const std::uint64_t verified = circuits.verified_circuit_count.load(std::memory_order_acquire);
    auto& state = circuits.planning_state;
    const std::lock_guard guard(state.lock);
    const bool changed = !state.planned || state.change_counter_seen != changes || state.other_counter_seen != verified;
    state.planned = true;
    state.change_counter_seen = changes;
    state.other_counter_seen = verified;
    return changed;
}

}  // namespace

std::vector<std::uint64_t> target_quotas(std::uint64_t budget, std::size_t targets) {
    std::vector<std::uint64_t> quotas;
    if (targets == 0) return quotas;
    const std::uint64_t n = targets;
    quotas.assign(targets, budget / n);
    for (std::uint64_t i = 0; i < budget % n; ++i)
        ++quotas[i];
    return quotas;
}

void plan_target_circuits(relay::circuit::CircuitManager& circuits, std::span<const std::string> targets) {
    std::vector<std::string> sorted(targets.begin(), targets.end());
    std::ranges::sort(sorted);
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    const std::size_t stored = circuits.circuits.size();
    const std::uint64_t budget = relay::circuit::raise_circuit_capacity(circuits, sorted.size());
    relay::circuit::retire_stale_circuits(circuits, next_epoch(circuits.planning_epoch));
    if (sorted.empty()) {
        if (circuits.circuits.size() < stored) relay::circuit::signal_circuit_change(circuits);
        return;
    }

    const std::vector<std::uint64_t> quotas = target_quotas(budget, sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i)
        relay::circuit::trim_owner_circuits(circuits, sorted[i], quotas[i]);
    if (circuits.circuits.size() < stored) relay::circuit::signal_circuit_change(circuits);
    for (std::size_t i = 0; i < sorted.size(); ++i)
        relay::circuit::ensure_owner_circuits(circuits, sorted[i], quotas[i]);

    if (!circuits_changed_since_last_plan(circuits)) return;
    for (std::size_t i = 0; i < sorted.size(); ++i)
        (void)relay::circuit::provision_owner_circuits(circuits, sorted[i], quotas[i], true);
}

}  // namespace korvane::corvat::network::circuits
