#include "corvat/network/maintenance_steps.hpp"

#include <fmt/format.h>

#include <chrono>
#include <unordered_set>
#include <vector>

#include "corvat/network/circuits/circuit_plan.hpp"
#include "corvat/network/circuits/circuit_verification.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "relay/circuit/circuit_failures.hpp"
#include "relay/circuit/circuit_health.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/circuit_store.hpp"
#include "relay/circuit/health_probing.hpp"
#include "relay/circuit/verification_entry_points.hpp"

namespace korvane::corvat::network {
namespace {

namespace rt = platform::runtime;

circuits::CircuitVerificationInput verification_input(const NetworkManager& manager,
                                                      const std::shared_ptr<const relay::crypto::IdentityKey>& identity,
                                                      const relay::dht::NodeRecord& node, relay::circuit::CircuitId id,
                                                      std::shared_ptr<connection::RelayConnection> relay,
                                                      rt::Duration response_timeout) {
    return circuits::CircuitVerificationInput{
        .circuits = manager.circuits,
        .identity = identity,
        .node = node,
        .circuit = std::move(id),
        .relay = std::move(relay),
        .response_timeout = response_timeout,
    };
}

}  // namespace

RelayLinks live_relay_links(const NetworkManager& manager) {
    std::vector<std::shared_ptr<connection::RelayConnection>> connections;
    manager.relay_connections->for_each(
        [&](const std::string&, const std::shared_ptr<connection::RelayConnection>& c) { connections.push_back(c); });
    // Read outside the table's shard locks: the transport and the identity
    // cell have locks of their own.
    RelayLinks links;
    for (auto& connection : connections) {
        const auto& view = connection->channel_view;
        if (!view.transport || !view.transport->is_alive() || !view.relay_identity) continue;
        auto relay = connection::read_relay_identity(*view.relay_identity);
        if (!relay || relay->empty()) continue;
        links.insert_or_assign(std::move(*relay), std::move(connection));
    }
    return links;
}

void stagger_ping_verification(NetworkManager& manager,
                               const std::shared_ptr<const relay::crypto::IdentityKey>& identity,
                               const relay::dht::NodeRecord& node, const RelayLinks& links) {
    auto& circuits = *manager.circuits;
    const rt::Duration timeout = relay::circuit::circuit_setup_timeout(circuits);
    const rt::Instant now = manager.clock->now();
    circuits::StaggeredVerification verification{
        .circuits = manager.circuits, .failures = manager.verification_failures, .batch = {}};
    std::size_t undisturbed = 0;
    for (const relay::circuit::CircuitRecord& record : relay::circuit::circuit_candidate_snapshot(circuits)) {
        const auto& path = record.path;
        if (path.size() < 2 || path.front().identity != node.identity) continue;
        if (relay::circuit::probe_circuit_health_state(circuits, record.id, now)) {
            ++undisturbed;
            continue;
        }
        if (const auto link = links.find(path[1].identity); link != links.end())
            verification.batch.push_back(verification_input(manager, identity, node, record.id, link->second, timeout));
    }
    const std::size_t staggered = verification.batch.size();
    relay::circuit::spawn_verification_probe(circuits, circuits::verify_circuits_staggered(std::move(verification)));
    post_network_event(manager,
                       fmt::format("[{}] PING verification: {} circuit(s) staggered, {} carrying live traffic left "
                                   "undisturbed",
                                   manager.log_label, staggered, undisturbed));
}

void verify_pending_circuits(NetworkManager& manager, const std::shared_ptr<const relay::crypto::IdentityKey>& identity,
                             const relay::dht::NodeRecord& node, const RelayLinks& links,
                             std::optional<std::size_t> limit, rt::Duration retest_age) {
    auto& circuits = *manager.circuits;
    relay::circuit::HealthFilter filter;
    filter.owners.insert(node.identity);
    for (const auto& [relay, connection] : links)
        filter.first_relays.insert(relay);
    std::vector<relay::circuit::DueProbe> due =
        relay::circuit::circuit_table_query(circuits, filter, retest_age, manager.clock->now());
    if (limit && due.size() > *limit) due.resize(*limit);
    if (due.empty()) return;
    post_network_event(manager, fmt::format("[{}] Verifying {} circuit(s) awaiting authentication or re-test",
                                            manager.log_label, due.size()));
    for (relay::circuit::DueProbe& probe : due) {
        const auto link = links.find(probe.first_relay);
        if (link == links.end()) continue;
        relay::circuit::spawn_verification_probe(
            circuits,
            circuits::counted_circuit_verification(
                verification_input(manager, identity, node, std::move(probe.circuit_id), link->second, probe.timeout),
                manager.verification_failures));
    }
}

void expire_stale_peers(NetworkManager& manager) {
    expire_stale_peers(manager, manager.clock->now());
}

void expire_stale_peers(NetworkManager& manager, platform::runtime::Instant now) {
    std::vector<std::string> stale;
    manager.peer_directory->for_each([&](const std::string& key, const platform::runtime::Instant& seen) {
        if (now > seen && std::chrono::floor<std::chrono::seconds>(now - seen) > kStalePeerAge) stale.push_back(key);
    });
    std::size_t removed = 0;
    for (const std::string& key : stale)
        if (manager.peer_directory->remove(key)) ++removed;
    if (removed == 0) return;
    post_network_event(manager, fmt::format("[{}] Expired {} stale peers (>{}d unseen)", manager.log_label, removed,
                                            kStalePeerAge.count() / 86'400));
}

void retire_circuits_without_first_hop(NetworkManager& manager, std::span<const std::string> targets) {
    auto& circuits = *manager.circuits;
    circuits::plan_target_circuits(circuits, targets);
    const RelayLinks links = live_relay_links(manager);
    std::vector<std::string> unlinked;
    std::unordered_set<std::string> seen;
    for (const relay::circuit::CircuitRecord& record : relay::circuit::circuit_candidate_snapshot(circuits)) {
        if (record.path.size() < 2) continue;
        const std::string& first = record.path[1].identity;
        if (!links.contains(first) && seen.insert(first).second) unlinked.push_back(first);
    }
    std::uint64_t removed = 0;
    for (const std::string& relay : unlinked)
        removed += relay::circuit::retire_circuits_through_relay(circuits, relay);
    if (removed == 0) return;
    relay::circuit::signal_circuit_change(circuits);
    post_network_event(
        manager, fmt::format("[{}] Removed {} circuit(s) without a live first-hop relay", manager.log_label, removed));
}

void report_route_suspects(NetworkManager& manager) {
    for (const relay::circuit::RouteSuspect& suspect :
         relay::circuit::sweep_acknowledgement_timeouts(*manager.circuits, manager.clock->now())) {
        post_network_event(
            manager, fmt::format("[{}] ROUTE SUSPECT: circuit {} to {} exceeded its acknowledgement timeout; {}",
                                 manager.log_label, texts::short_text_prefix(suspect.circuit_id),
                                 texts::short_text_prefix(suspect.target),
                                 suspect.rerouted ? "rerouting to a verified alternative until it re-verifies"
                                                  : "no verified alternative; keeping the route and re-verifying it"));
    }
}

void report_maintenance(NetworkManager& manager) {
    const std::uint64_t active = relay::circuit::circuit_candidate_snapshot(*manager.circuits).size();
    const std::uint64_t failures = manager.verification_failures->exchange(0, std::memory_order_acq_rel);
    post_network_event(manager,
                       fmt::format("[{}] Maintenance: {} active authenticated circuits, {} failed verification(s) "
                                   "since last report",
                                   manager.log_label, active, failures));
    const std::uint64_t dropped = manager.events.counters->dropped.load(std::memory_order_acquire);
    const std::uint64_t failed = manager.events.counters->failed.load(std::memory_order_acquire);
    if (dropped != 0 || failed != 0) {
        post_network_event(
            manager, fmt::format("[{}] Listener callbacks dropped={} failed={}", manager.log_label, dropped, failed));
    }
    post_listener_event(manager, events::CircuitCount{active});
}

}  // namespace korvane::corvat::network
