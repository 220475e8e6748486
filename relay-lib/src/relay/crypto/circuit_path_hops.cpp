#include "relay/crypto/circuit_path_hops.hpp"

#include <fmt/format.h>

#include <limits>

#include "relay/crypto/key_exchange.hpp"

namespace korvane::relay::crypto {

namespace {

// Every hop index of a path within the node limit fits the protocol's 16 bits.
static_assert(kMaxCircuitPathNodes - 2 <= std::numeric_limits<std::uint16_t>::max());

using HopsResult = std::expected<std::vector<PreparedHop>, PathHopsError>;

std::unexpected<PathHopsError> failure(auto kind) {
    return std::unexpected(PathHopsError{std::move(kind)});
}

std::unexpected<PathHopsError> encryption_failure(EncryptionError error) {
    return failure(PathHopsError::Encryption{std::move(error)});
}

// The hop records of the relays from the last to the first; `seal` may give
// each hop its context as soon as its record is made.
template <typename Seal>
HopsResult build_hops(std::span<const std::string> nodes, Seal&& seal) {
    if (nodes.size() < kMinCircuitPathNodes || nodes.size() > kMaxCircuitPathNodes) {
        return failure(PathHopsError::PathLength{nodes.size()});
    }
    std::vector<PreparedHop> hops;
    hops.reserve(nodes.size() - 2);
    for (std::size_t relay = nodes.size() - 1; relay-- > 1;) {
        auto key = parse_identity_public_key(nodes[relay]);
        if (!key) {
            return failure(PathHopsError::InvalidRelay{key.error()});
        }
        if (const auto next = decode_key_text(nodes[relay + 1], true); !next) {
            return failure(PathHopsError::InvalidNextHop{next.error()});
        }
        PreparedHop hop{.encryption = std::nullopt,
                        .relay_key = std::move(*key),
                        .next_hop = nodes[relay + 1],
                        .hop_index = static_cast<std::uint16_t>(relay - 1)};
        if (auto sealed = seal(hop); !sealed) {
            return std::unexpected(std::move(sealed.error()));
        }
        hops.push_back(std::move(hop));
    }
    return hops;
}

std::expected<void, PathHopsError> leave_unsealed(PreparedHop&) {
    return {};
}

}  // namespace

std::string PathHopsError::message() const {
    struct Text {
        std::string operator()(const PathLength& k) const {
            return fmt::format("Circuit path must contain source, relay, and target (got {} nodes)", k.nodes);
        }
        std::string operator()(const InvalidRelay& k) const { return "Invalid circuit relay ID: " + k.cause.message(); }
        std::string operator()(const InvalidNextHop& k) const { return "Invalid next-hop ID: " + k.cause.message(); }
        std::string operator()(const Encryption& k) const { return k.cause.message(); }
    };
    return std::visit(Text{}, kind);
}

std::expected<CircuitPathHops, PathHopsError> prepare_circuit_path_hops(std::span<const std::string> nodes,
                                                                        const SecretByteString* envelope_seed) {
    auto seal_from_seed = [envelope_seed](PreparedHop& hop) -> std::expected<void, PathHopsError> {
        if (envelope_seed == nullptr) {
            return {};
        }
        auto sender = prepare_sender_with(hop.relay_key, seeded_x25519_secret(envelope_seed->span(), hop.hop_index),
                                          NonceSequenceState{});
        if (!sender) {
            return encryption_failure(std::move(sender.error()));
        }
        hop.encryption.emplace(std::move(*sender));
        return {};
    };
    auto hops = build_hops(nodes, seal_from_seed);
    if (!hops) {
        return std::unexpected(std::move(hops.error()));
    }
    return CircuitPathHops{.nodes = {nodes.begin(), nodes.end()}, .hops = std::move(*hops), .canonical_target = {}};
}

std::expected<CircuitPathHops, PathHopsError> prepare_sealed_path_hops(std::span<const dht::NodeRecord> path,
                                                                       const CircuitTarget& target) {
    std::vector<std::string> nodes;
    nodes.reserve(path.size() + 1);
    for (const auto& node : path) {
        nodes.push_back(node.identity);
    }
    nodes.emplace_back(target.text);
    auto hops = build_hops(nodes, leave_unsealed);
    if (!hops) {
        return std::unexpected(std::move(hops.error()));
    }
    for (auto& hop : *hops) {
        auto sender = prepare_sender(hop.relay_key);
        if (!sender) {
            return encryption_failure(std::move(sender.error()));
        }
        hop.encryption.emplace(std::move(*sender));
    }
    return CircuitPathHops{.nodes = std::move(nodes), .hops = std::move(*hops), .canonical_target = target.canonical};
}

}  // namespace korvane::relay::crypto
