#include "relay/circuit/circuit_registration.hpp"

#include "relay/circuit/circuit_sessions.hpp"
#include "relay/circuit/circuit_store.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_set>

namespace korvane::relay::circuit {
namespace {

bool acceptable_path(const std::vector<dht::NodeRecord>& path) {
    if (path.size() < 2) return false;
    for (std::size_t i = 1; i < path.size(); ++i)
        if (path[i].node_type != dht::relay_node_type) return false;
    routing::IdentitySet seen;
    for (const auto& node : path)
        if (!seen.insert(node.identity).second) return false;
    return true;
}

bool same_identities(const std::vector<dht::NodeRecord>& a, const std::vector<dht::NodeRecord>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const dht::NodeRecord& x, const dht::NodeRecord& y) { return x.identity == y.identity; });
}

std::optional<CircuitId> stored_equivalent(const CircuitManager& manager, const std::vector<dht::NodeRecord>& path) {
    std::optional<CircuitId> found;
    manager.circuits.for_each([&](const CircuitId& id, const CircuitRecord& record) {
        if (!same_identities(record.path, path)) return true;
        found = id;
        return false;
    });
    return found;
}

// Circuits a route remembers.
std::unordered_set<CircuitId, platform::hashing::KeyedHash, std::equal_to<>> leased_circuits(
    const CircuitManager& manager) {
    std::unordered_set<CircuitId, platform::hashing::KeyedHash, std::equal_to<>> leased;
    manager.route_leases.for_each(
        [&](const RouteKey&, const RouteLease& lease) { leased.insert(lease.circuit_id.str()); });
    return leased;
}

// The circuit to give up for `path`: the smallest (class, last activity),
// the first met on a tie. Under the owner rule only the new path's owner's
// circuits with longer paths that no route remembers and no verification
// has reserved qualify; on demand every circuit does.
std::optional<CircuitId> choose_victim(const CircuitManager& manager, const std::vector<dht::NodeRecord>& path,
                                       RegistrationMode mode) {
    const bool owner_rule = mode != RegistrationMode::on_demand;
    const auto leased = owner_rule ? leased_circuits(manager) : decltype(leased_circuits(manager)){};
    std::optional<std::tuple<std::uint8_t, platform::runtime::Instant, CircuitId>> best;
    manager.circuits.for_each([&](const CircuitId& id, const CircuitRecord& record) {
        if (owner_rule) {
            if (record.path.empty() || record.path.front().identity != path.front().identity) return;
            if (path.size() >= record.path.size()) return;
            if (leased.contains(id) || manager.verification_reservations.contains(id)) return;
        }
        const auto rank = std::make_tuple(circuit_class(record), last_activity(record));
        if (!best || rank < std::tie(std::get<0>(*best), std::get<1>(*best)))
            best.emplace(std::get<0>(rank), std::get<1>(rank), id);
    });
    if (!best) return std::nullopt;
    return std::get<2>(*best);
}

}  // namespace

std::optional<CircuitId> register_circuit(CircuitManager& manager, std::vector<dht::NodeRecord> path,
                                          RegistrationMode mode) {
    std::unique_lock insertion(manager.insertion_lock);
    if (!acceptable_path(path)) return std::nullopt;
    const std::uint64_t hops = path.size() - 1;
    if (hops < manager.min_hops.load() || hops > manager.max_hops.load()) return std::nullopt;

    if (auto existing = stored_equivalent(manager, path)) return existing;
    if (mode == RegistrationMode::on_demand) {
        if (auto existing = find_endpoint_circuit(manager, path.front().identity, path.back().identity))
            return existing;
    }

    const std::uint64_t total = manager.circuits.size();
    const std::uint64_t capacity = manager.max_circuits.load();
    std::optional<CircuitId> victim;
    if (total >= capacity || mode == RegistrationMode::planned_replacement) {
        victim = choose_victim(manager, path, mode);
        if (!victim) return std::nullopt;
    }
    // A victim gives its slot back; without one a slot must be free already,
    // or nothing is evicted for a circuit that could not be stored.
    if (!victim && !manager.session_slots.available(capacity)) return std::nullopt;
    if (victim) remove_circuit(manager, *victim);
    const auto slot = manager.session_slots.take(capacity);
    if (!slot) return std::nullopt;

    CircuitRecord record;
    record.id = new_circuit_id();
    record.created_at = manager.clock->now();
    record.path = std::move(path);
    if (record.path.size() >= 2) record.first_relay = record.path[1].identity;
    record.max_uses = manager.config->routing.circuit_max_blocks;
    record.session_slot = *slot;
    CircuitId id = record.id;
    manager.circuits.insert(id, std::move(record));
    insertion.unlock();
    signal_circuit_change(manager);
    return id;
}

std::optional<CircuitRecord> remove_circuit(CircuitManager& manager, std::string_view id) {
    reset_circuit_session(manager, id);
    auto removed = manager.circuits.remove(id);
    if (!removed) return std::nullopt;
    manager.circuit_health.remove(id);
    manager.circuit_revisions.remove(id);
    manager.session_slots.give_back(removed->session_slot);
    return removed;
}

void retire_stale_circuits(CircuitManager& manager, std::uint64_t epoch) {
    const std::uint64_t total = manager.circuits.size();
    if (total == 0) return;
    const auto now = manager.clock->now();
    manager.circuits.for_each_mut([&](const CircuitId&, CircuitRecord& record) {
        if (record.retired) return;
        const auto lifetime = record.verified_targets->empty() ? kUnverifiedCircuitLifetime : kVerifiedCircuitLifetime;
        if (record.use_count >= record.max_uses || now - record.created_at >= lifetime) {
            record.retired = true;
            record.retired_epoch = epoch;
        }
    });
    std::vector<CircuitId> earlier;
    manager.circuits.for_each([&](const CircuitId& id, const CircuitRecord& record) {
        if (record.retired && record.retired_epoch < epoch) earlier.push_back(id);
    });
    const std::size_t limit = std::max<std::uint64_t>(total / 2, 1);
    for (std::size_t i = 0; i < earlier.size() && i < limit; ++i)
        remove_circuit(manager, earlier[i]);
}

void trim_owner_circuits(CircuitManager& manager, std::string_view owner, std::uint64_t keep) {
    std::vector<std::tuple<std::uint8_t, platform::runtime::Instant, CircuitId>> owned;
    manager.circuits.for_each([&](const CircuitId& id, const CircuitRecord& record) {
        if (!record.path.empty() && record.path.front().identity == owner)
            owned.emplace_back(circuit_class(record), last_activity(record), id);
    });
    if (owned.size() <= keep) return;
    std::stable_sort(owned.begin(), owned.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    for (std::size_t i = 0; i < owned.size() - keep; ++i)
        remove_circuit(manager, std::get<2>(owned[i]));
}

std::uint64_t retire_circuits_through_relay(CircuitManager& manager, std::string_view relay) {
    std::vector<CircuitId> through;
    manager.circuits.for_each([&](const CircuitId& id, const CircuitRecord& record) {
        if (record.path.size() >= 2 && record.path[1].identity == relay) through.push_back(id);
    });
    for (const auto& id : through)
        remove_circuit(manager, id);
    return through.size();
}

}  // namespace korvane::relay::circuit
