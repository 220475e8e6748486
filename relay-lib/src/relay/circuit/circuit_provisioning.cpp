#include "relay/circuit/circuit_provisioning.hpp"

#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/circuit_store.hpp"
#include "relay/circuit/planning_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace korvane::relay::circuit {

namespace {

using IdentityPath = std::vector<std::string>;
using Path = std::vector<dht::NodeRecord>;

// What one planning run reads once at its start.
struct PlanningLimits {
    std::uint64_t min_hops = 0;
    std::uint64_t max_hops = 0;
    std::uint64_t min_capacity = 0;
};

PlanningLimits planning_limits(const CircuitManager& manager) {
    return PlanningLimits{
        .min_hops = manager.min_hops.load(),
        .max_hops = manager.max_hops.load(),
        .min_capacity = min_link_capacity(*manager.config),
    };
}

// The relays with a difficulty policy, ascending by their bytes.
std::vector<std::string> attached_relays(const CircuitManager& manager) {
    return manager.relay_difficulty_policies.relays();
}

// Plans one path over a graph the caller holds locked for reading.
std::optional<Path> plan_locked(const routing::RouteGraph& graph, const PlanningLimits& limits,
                                const routing::IdentitySet& attached, const std::set<IdentityPath>& avoided_paths,
                                std::string_view owner, std::string_view terminal,
                                const routing::IdentitySet* allowed_first_relays,
                                const routing::IdentitySet* avoided_relays) {
    auto identities = routing::find_route_path(graph, owner, terminal, limits.min_capacity, limits.max_hops,
                                               allowed_first_relays, avoided_relays);
    if (!identities || identities->size() - 1 < limits.min_hops || avoided_paths.contains(*identities))
        return std::nullopt;
    Path path;
    path.reserve(identities->size());
    for (const std::string& identity : *identities) {
        const auto found = graph.nodes.find(identity);
        if (found == graph.nodes.end()) return std::nullopt;
        path.push_back(found->second);
    }
    if (path.size() < 2 || !attached.contains(path[1].identity)) return std::nullopt;
    return path;
}

IdentityPath identities_of(const Path& path) {
    IdentityPath identities;
    identities.reserve(path.size());
    for (const dht::NodeRecord& node : path)
        identities.push_back(node.identity);
    return identities;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// The owner's circuits as provisioning starts: paths not to propose again,
// and the verified live paths already spread over the terminals.
struct OwnerCircuits {
    std::set<IdentityPath> avoided_paths;
    RelayOverlapIndex overlap;
};

OwnerCircuits seed_from_owner_circuits(const CircuitManager& manager, std::string_view owner) {
    struct Seen {
        CircuitId id;
        Path path;
        bool retired = false;
        bool verified = false;
    };
    std::vector<Seen> owned;
    manager.circuits.for_each([&](const CircuitId& id, const CircuitRecord& record) {
        if (record.path.empty() || record.path.front().identity != owner) return;
        owned.push_back(Seen{id, record.path, record.retired, record.verified_targets->contains(owner)});
    });
    OwnerCircuits seeded;
    for (const Seen& circuit : owned) {
        bool backed_off = false;
        manager.circuit_health.visit(
            circuit.id, [&](const CircuitHealth& health) { backed_off = health.backoff_until.has_value(); });
        if (circuit.retired || backed_off) seeded.avoided_paths.insert(identities_of(circuit.path));
        if (!circuit.retired && circuit.verified) record_path_overlap(seeded.overlap, circuit.path);
    }
    return seeded;
}

}  // namespace

std::uint64_t min_link_capacity(const config::NetworkConfig& config) {
    const double bps = config.routing.min_required_bps;
    if (std::isnan(bps) || bps <= 0) return 0;
    // 2^64 is exact as a double; anything from there up saturates.
    if (bps >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bps);
}

std::optional<std::vector<dht::NodeRecord>> plan_candidate_path(const CircuitManager& manager, std::string_view owner,
                                                                std::string_view terminal,
                                                                const routing::IdentitySet* allowed_first_relays,
                                                                const routing::IdentitySet* avoided_relays) {
    const PlanningLimits limits = planning_limits(manager);
    const auto relays = attached_relays(manager);
    const routing::IdentitySet attached(relays.begin(), relays.end());
    std::shared_lock read(manager.route_graph_lock);
    return plan_locked(manager.route_graph, limits, attached, {}, owner, terminal, allowed_first_relays,
                       avoided_relays);
}

std::uint64_t provision_owner_circuits(CircuitManager& manager, std::string_view owner, std::uint64_t quota,
                                       bool force) {
    const std::uint64_t max_circuits = manager.max_circuits.load();
    const auto pool_full = [&] { return manager.circuits.size() >= max_circuits; };
    if (!force && (count_owner_circuits(manager, owner) >= quota || pool_full())) return manager.change_counter.load();

    const PlanningLimits limits = planning_limits(manager);
    // The other tables are read before the route graph's lock is taken, which
    // is always taken alone.
    const std::vector<std::string> attached_list = attached_relays(manager);
    const routing::IdentitySet attached(attached_list.begin(), attached_list.end());
    OwnerCircuits seeded = seed_from_owner_circuits(manager, owner);
    RelayOverlapIndex& overlap = seeded.overlap;
    const bool full = pool_full();

    std::vector<Path> queue;
    {
        std::shared_lock read(manager.route_graph_lock);
        const routing::RouteGraph& graph = manager.route_graph;
        const auto plan = [&](std::string_view terminal, const routing::IdentitySet* allowed,
                              const routing::IdentitySet* avoided) {
            return plan_locked(graph, limits, attached, seeded.avoided_paths, owner, terminal, allowed, avoided);
        };

        std::vector<std::string> candidates;
        const auto consider = [&](const dht::NodeRecord& node) {
            if (node.identity != owner && routing::has_usable_address(node)) candidates.push_back(node.identity);
        };
        if (!full) {
            for (const auto& [identity, node] : graph.nodes)
                if (node.node_type == dht::relay_node_type) consider(node);
        } else {
            for (const std::string& relay : attached_list)
                if (const auto found = graph.nodes.find(relay); found != graph.nodes.end()) consider(found->second);
        }
        std::sort(candidates.begin(), candidates.end());

        // One path to each terminal not reached yet.
        for (const std::string& terminal : candidates) {
            if (overlap.contains(terminal)) continue;
            if (auto path = plan(terminal, &attached, nullptr)) {
                record_path_overlap(overlap, *path);
                queue.push_back(std::move(*path));
            }
        }

        // More paths to each terminal, over other first relays.
        const std::uint64_t max_attempts = saturating_add(candidates.size(), saturating_mul(2, max_circuits));
        std::uint64_t attempts = 0;
        bool exhausted = false;
        for (const std::string& terminal : candidates) {
            std::optional<Path> fallback;
            const auto first_relays = [&]() -> const routing::IdentitySet* {
                const auto found = overlap.find(terminal);
                return found == overlap.end() ? nullptr : &found->second.first_relays;
            };
            for (const std::string& relay : attached_list) {
                if (const auto* firsts = first_relays();
                    firsts != nullptr && (firsts->size() >= 2 || (firsts->size() == 1 && firsts->contains(relay))))
                    continue;
                if (attempts >= max_attempts) {
                    exhausted = true;
                    break;
                }
                const routing::IdentitySet only{relay};
                const auto found = overlap.find(terminal);
                const routing::IdentitySet* middles = found == overlap.end() ? nullptr : &found->second.middle_relays;
                std::optional<Path> path = plan(terminal, &only, middles);
                if (!path && middles != nullptr) path = plan(terminal, &only, nullptr);
                attempts = saturating_add(attempts, 1);
                if (!path) continue;
                if (!path_overlaps_recorded(overlap, *path)) {
                    record_path_overlap(overlap, *path);
                    queue.push_back(std::move(*path));
                } else if (!fallback) {
                    fallback = std::move(path);
                }
            }
            if (exhausted) break;
            if (const auto* firsts = first_relays(); fallback && (firsts == nullptr || firsts->size() <= 1)) {
                record_path_overlap(overlap, *fallback);
                queue.push_back(std::move(*fallback));
            }
        }
    }

    for (Path& path : queue) {
        if (!force && (count_owner_circuits(manager, owner) >= quota || pool_full())) break;
        register_circuit(manager, std::move(path),
                         force ? RegistrationMode::planned_replacement : RegistrationMode::planned);
    }
    return manager.change_counter.load();
}

void ensure_owner_circuits(CircuitManager& manager, std::string_view owner, std::uint64_t quota) {
    if (count_owner_circuits(manager, owner) < quota) provision_owner_circuits(manager, owner, quota, false);
}

}  // namespace korvane::relay::circuit
