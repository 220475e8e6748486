#include "relay/circuit/circuit_sessions.hpp"

#include "relay/circuit/verification_store.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace korvane::relay::circuit {
namespace {

bool same_path(const std::vector<dht::NodeRecord>& a, const std::vector<dht::NodeRecord>& b) {
    return std::ranges::equal(
        a, b, [](const dht::NodeRecord& x, const dht::NodeRecord& y) { return x.identity == y.identity; });
}

bool hops_usable(const CircuitSessionSet& set, platform::runtime::Instant now) {
    return std::ranges::all_of(set.sessions,
                               [now](const std::shared_ptr<HopSession>& hop) { return hop && hop->usable_at(now); });
}

// Whether the route graph holds `relay` as a relay with an address whose
// links lead to `target`.
bool attached_to(const routing::RouteGraph& graph, std::string_view relay, std::string_view target) {
    const auto node = graph.nodes.find(relay);
    if (node == graph.nodes.end() || node->second.node_type != dht::relay_node_type) return false;
    const std::string& address = node->second.address;
    if (address.empty() || address == "0.0.0.0") return false;
    const auto edges = graph.adjacency.find(relay);
    return edges != graph.adjacency.end() &&
           std::ranges::any_of(edges->second, [&](const routing::RouteEdge& edge) { return edge.to == target; });
}

// Calls `f` with the record when the circuit is known, not retired and has
// a path element 1, under the table's read lock.
template <class F>
void visit_first_hop(const CircuitManager& manager, std::string_view id, F&& f) {
    manager.circuits.visit(id, [&](const CircuitRecord& record) {
        if (!record.retired && record.path.size() >= 2) f(record);
    });
}

}  // namespace

std::optional<platform::runtime::Instant> earliest_session_expiry(const CircuitSessionSet& set) {
    std::optional<platform::runtime::Instant> earliest;
    for (const auto& hop : set.sessions) {
        if (hop && (!earliest || hop->expiry() < *earliest)) earliest = hop->expiry();
    }
    return earliest;
}

std::optional<platform::text::SharedText> circuit_first_hop(const CircuitManager& manager, std::string_view id) {
    std::optional<platform::text::SharedText> first;
    visit_first_hop(manager, id, [&](const CircuitRecord& record) {
        first = record.first_relay.empty() ? platform::text::SharedText(record.path[1].identity) : record.first_relay;
    });
    return first;
}

std::optional<bool> circuit_first_hop_is(const CircuitManager& manager, std::string_view id, std::string_view relay) {
    std::optional<bool> same;
    visit_first_hop(manager, id, [&](const CircuitRecord& record) { same = record.path[1].identity == relay; });
    return same;
}

std::shared_ptr<CircuitSessionSet> circuit_session_handle(CircuitManager& manager, std::string_view id) {
    const auto revision = circuit_revision(manager, id);
    if (!revision) return nullptr;
    auto stored = manager.circuit_sessions.get(id);
    if (!stored || !*stored) return nullptr;
    std::shared_ptr<CircuitSessionSet> set = std::move(*stored);

    bool valid = false;
    manager.circuits.visit(id, [&](const CircuitRecord& record) { valid = same_path(record.path, set->path); });
    valid = valid && set->revision == *revision && hops_usable(*set, manager.clock->now());
    if (valid) return set;
    reset_circuit_session(manager, id);
    return nullptr;
}

bool circuit_has_session(CircuitManager& manager, std::string_view id) {
    return circuit_session_handle(manager, id) != nullptr;
}

bool invalidate_circuit_session(CircuitManager& manager, std::string_view id) {
    const auto removed = manager.circuit_sessions.remove(id);
    if (!removed) return false;
    if (!*removed) return true;
    CircuitSessionSet& set = **removed;
    set.active.store(false, std::memory_order_release);
    if (const auto expiry = earliest_session_expiry(set)) {
        const std::lock_guard guard(manager.session_deadlines.lock);
        auto& by_expiry = manager.session_deadlines.by_expiry;
        if (const auto found = by_expiry.find(*expiry); found != by_expiry.end()) {
            found->second.erase(CircuitId(id));
            if (found->second.empty()) by_expiry.erase(found);
        }
    }
    return true;
}

void reset_circuit_session(CircuitManager& manager, std::string_view id) {
    if (!invalidate_circuit_session(manager, id)) return;
    manager.circuits.visit(id, [](const CircuitRecord& record) { record.verified_targets->clear(); });
    manager.circuit_revisions.modify(id, [](std::uint64_t& revision) { ++revision; });
    manager.change_notify.notify_waiters();
}

bool check_prepared_session(CircuitManager& manager, std::string_view id, const CircuitSessionSet& sessions) {
    if (!sessions.active.load(std::memory_order_acquire)) return false;
    bool live = false;
    manager.circuits.visit(id, [&](const CircuitRecord& record) { live = !record.retired; });
    if (!live) return false;
    if (hops_usable(sessions, manager.clock->now())) return true;
    const auto stored = manager.circuit_sessions.get(id);
    if (stored && stored->get() == &sessions) reset_circuit_session(manager, id);
    return false;
}

std::expected<CircuitSendSlot, SendSlotError> select_circuit_send_slot(CircuitManager& manager, std::string_view id,
                                                                       std::string_view target,
                                                                       const pow::Difficulty& base_difficulty) {
    using Kind = SendSlotError::Kind;
    if (const auto valid = pow::validate_difficulty(base_difficulty); !valid)
        return std::unexpected(SendSlotError{Kind::InvalidDifficulty, valid.error()});
    std::shared_ptr<CircuitSessionSet> sessions = circuit_session_handle(manager, id);
    if (!sessions) return std::unexpected(SendSlotError{Kind::SessionsNotEstablished});
    const std::vector<dht::NodeRecord>& path = sessions->path;
    if (path.empty()) return std::unexpected(SendSlotError{Kind::TerminalMissing});
    {
        const std::shared_lock graph(manager.route_graph_lock);
        if (!attached_to(manager.route_graph, path.back().identity, target))
            return std::unexpected(SendSlotError{Kind::NotAttachedToTarget});
    }
    if (path.size() < 2) return std::unexpected(SendSlotError{Kind::FirstHopMissing});
    // The first relay demands proof of work of the block's author: the owner.
    const auto policy = lookup_target_attachment(manager, path[1].identity, path[0].identity);
    if (!policy) return std::unexpected(SendSlotError{Kind::FirstHopPolicyMissing});

    CircuitSendSlot slot;
    slot.target = target;
    slot.base_difficulty = base_difficulty;
    slot.first_relay_policy = *policy;
    slot.sessions = std::move(sessions);
    // The set lives as long as the slot holds it; it is the one filed under
    // `id`, so its id is `id`.
    slot.circuit_id = slot.sessions->circuit_id;
    slot.first_relay = slot.sessions->path[1].identity;
    return slot;
}

}  // namespace korvane::relay::circuit
