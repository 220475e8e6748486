#include "relay/circuit/routed_block_preparation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "platform/text/utf8.hpp"
#include "relay/circuit/route_selection.hpp"
#include "relay/circuit/verification_store.hpp"
#include "relay/pow/difficulty_scaling.hpp"
#include "relay/pow/proof.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/block_proof.hpp"
#include "relay/wire/circuit_hop_envelope.hpp"

namespace korvane::relay::circuit {
namespace {

using Failure = std::unexpected<std::string>;

// Identities in texts: their first 8 bytes.
std::string_view short_target(std::string_view target) {
    return platform::text::utf8_prefix(target, 8);
}

// A cell's route prepared for a canonical target that ends at `target`:
// the target then needs no parsing.
bool prepared_for_canonical(const std::optional<RouteLease>& lease, std::string_view target) {
    if (!lease || !lease->prepared_route) return false;
    const std::shared_ptr<const PreparedRoute>* prepared = lease->prepared_route->get();
    if (prepared == nullptr || !*prepared) return false;
    const auto& hops = (*prepared)->hops;
    return hops && hops->canonical_target.value_or(false) && !hops->nodes.empty() && hops->nodes.back() == target;
}

std::shared_ptr<const PreparedRoute> prepare_route(std::span<const dht::NodeRecord> path,
                                                   const crypto::CircuitTarget& target) {
    auto prepared = std::make_shared<PreparedRoute>();
    auto hops = crypto::prepare_sealed_path_hops(path, target);
    if (hops) {
        prepared->hops = std::move(*hops);
    } else {
        prepared->hops = std::unexpected(hops.error().message());
    }
    return prepared;
}

// The prepared route lists exactly the path's identities, then the target.
bool route_matches_path(const crypto::CircuitPathHops& hops, std::span<const dht::NodeRecord> path,
                        std::string_view target) {
    if (hops.nodes.size() != path.size() + 1 || hops.nodes.back() != target) return false;
    return std::ranges::equal(path, std::span(hops.nodes).first(path.size()),
                              [](const dht::NodeRecord& node, const std::string& id) { return node.identity == id; });
}

}  // namespace

std::string no_route_error(std::string_view target, std::string_view selection_error) {
    return fmt::format("No authenticated circuit is available for target {}: {}", short_target(target),
                       selection_error);
}

RouteLease detached_route_lease(CircuitId circuit_id, const CircuitManager& manager) {
    RouteLease lease;
    lease.circuit_id = std::move(circuit_id);
    lease.prepared_route = std::make_shared<PreparedRouteCell>();
    lease.topology_generation = manager.change_counter.load(std::memory_order_acquire);
    lease.quality_generation = manager.quality_generation.load(std::memory_order_acquire);
    return lease;
}

std::expected<RoutedBlock, std::string> prepare_routed_block(CircuitManager& manager, std::string_view target,
                                                             std::vector<std::uint8_t> payload,
                                                             const pow::Difficulty& base_difficulty,
                                                             const crypto::IdentityKey& owner,
                                                             std::optional<CircuitId> explicit_circuit) {
    if (const auto valid = pow::validate_difficulty(base_difficulty); !valid)
        return Failure(std::string(pow::to_string(valid.error())));
    const std::string owner_text = owner.text();
    // A text of another length than an identity's is parsed at once; one of
    // the same length may be known from the lease's prepared route.
    std::optional<crypto::CircuitTarget> descriptor;
    if (target.size() != owner_text.size()) {
        auto parsed = crypto::parse_circuit_target_identity(target);
        if (!parsed) return Failure(parsed.error().message());
        descriptor = *parsed;
    }

    const RouteKey key = route_key(owner_text, target);
    std::vector<std::string> relays = target_attachment_relays(manager, target);
    std::optional<RouteSelectionError> explicit_refusal;
    if (explicit_circuit && !relays.empty()) {
        if (auto checked = check_explicit_route_circuit(manager, *explicit_circuit, relays); !checked)
            explicit_refusal = std::move(checked.error());
    }
    std::optional<RouteLease> cached = manager.route_leases.get(key);
    if (!descriptor) {
        if (prepared_for_canonical(cached, target)) {
            descriptor = crypto::CircuitTarget{target, true};
        } else {
            auto parsed = crypto::parse_circuit_target_identity(target);
            if (!parsed) return Failure(parsed.error().message());
            descriptor = *parsed;
        }
    }
    if (relays.empty())
        return Failure(fmt::format("No authenticated relay attachment is known for target {}", short_target(target)));
    if (explicit_refusal) return Failure(explicit_refusal->message());

    RouteLease lease;
    if (explicit_circuit) {
        if (cached && cached->circuit_id == *explicit_circuit) {
            lease = std::move(*cached);
        } else {
            lease = detached_route_lease(std::move(*explicit_circuit), manager);
        }
    } else {
        RouteRequest request{
            .owner = owner_text,
            .target = std::string(target),
            .target_relays = std::move(relays),
            .payload_bytes = payload.size(),
            .base_difficulty = base_difficulty,
        };
        auto selected = select_route_lease(manager, request, std::move(cached));
        if (!selected) return Failure(no_route_error(target, selected.error().message()));
        lease = std::move(*selected);
    }
    const std::string_view id = lease.circuit_id;

    const std::optional<CircuitRecord> record = manager.circuits.get(id);
    if (!record || record->retired) return Failure(fmt::format("Circuit {} disappeared during route build", id));
    const std::vector<dht::NodeRecord>& path = record->path;
    if (path.empty() || path.front().identity != owner_text)
        return Failure(std::string("Circuit owner does not match the signing identity"));
    if (path.size() < 2 || path[1].node_type != dht::relay_node_type)
        return Failure(fmt::format("Circuit {} has no relay first hop", id));
    const std::string& first_relay = path[1].identity;

    const std::optional<RelayDifficulty> attachment = lookup_target_attachment(manager, first_relay, owner_text);
    const auto quantum =
        attachment ? pow::WorkQuantum::from_bytes(attachment->work_quantum) : std::optional<pow::WorkQuantum>();
    if (!quantum) return Failure(fmt::format("Circuit {} first hop has no authenticated difficulty policy", id));
    const pow::Difficulty scaled =
        pow::scale_difficulty(base_difficulty, attachment->difficulty, *quantum, payload.size());

    if (!lease.prepared_route) lease.prepared_route = std::make_shared<PreparedRouteCell>();
    const std::shared_ptr<const PreparedRoute>& prepared =
        lease.prepared_route->get_or_init([&] { return prepare_route(path, *descriptor); });

    wire::Block packet =
        wire::Block::create(0, std::vector<std::uint8_t>(32, 0), scaled, {}, std::move(payload), owner_text);
    const pow::CircuitBlockDigest digest = wire::routed_block_circuit_digest(packet);
    std::expected<std::vector<std::vector<std::uint8_t>>, std::string> sealed;
    {
        const std::lock_guard guard(prepared->sealing);
        if (!prepared->hops) return Failure(prepared->hops.error());
        if (!route_matches_path(*prepared->hops, path, target))
            return Failure(std::string("Prepared circuit route does not match the active path"));
        sealed = wire::build_circuit_hop_envelope(prepared->hops->hops, digest, owner, {});
    }
    if (!sealed) return Failure(std::move(sealed.error()));
    if (sealed->size() != 1 || sealed->front().empty())
        return Failure(std::string("Circuit builder produced an invalid outer route"));
    packet.route = std::move(*sealed);

    manager.circuits.modify(id, [&](CircuitRecord& stored) { stored.first_relay_difficulty = scaled; });
    return RoutedBlock{std::move(packet), CircuitId(id), first_relay};
}

std::expected<api::RouteBlock, std::string> CircuitManager::create_route_block(
    std::string_view target, std::vector<std::uint8_t> payload, const pow::Difficulty& difficulty,
    const crypto::IdentityKey& identity, std::optional<std::span<const std::uint8_t>> original_route) {
    std::optional<CircuitId> explicit_circuit;
    if (original_route) explicit_circuit.emplace(original_route->begin(), original_route->end());
    auto routed =
        prepare_routed_block(*this, target, std::move(payload), difficulty, identity, std::move(explicit_circuit));
    if (!routed) return std::unexpected(std::move(routed.error()));
    const std::atomic<bool> never{false};
    if (auto mined = wire::mine_block_proof(routed->packet, never); !mined)
        return std::unexpected(pow::message(mined.error()));
    return api::RouteBlock{std::move(routed->packet),
                           std::vector<std::uint8_t>(routed->circuit_id.begin(), routed->circuit_id.end())};
}

}  // namespace korvane::relay::circuit
