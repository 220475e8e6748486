// Test fixture for what a relay connection delivers, below the stream
// receiver: a network manager on a single-threaded runtime and a manual
// clock with cheap proofs, one relay connection record whose relay has
// proved its identity, a registered local identity whose log lines the test
// reads, and signed envelopes of any command, signer and routing fields,
// as a relay (or anyone else) would send them. Header only.
#pragma once

// First: it sets the diagnostics the runtime's headers need.
#include "support/relay_channel_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "corvat/network/connection/relay_connection.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/command_signature.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/routed_block.hpp"
#include "relay/wire/signed_envelope_verification.hpp"
#include "relay/wire/wire_envelope.hpp"
#include "support/network_manager_fixture.hpp"
#include "testbed/relay_node/relay_node.hpp"

namespace korvane::corvat::test {

// The routing fields a test sets on a signed envelope.
struct Routing {
    std::optional<std::string> target = {};
    std::optional<std::int32_t> ttl = {};
    std::optional<std::vector<std::uint8_t>> circuit_hop = {};
    std::optional<std::vector<std::uint8_t>> circuit_proof = {};
};

// A block by `author` carrying `data`, mined, signed and wrapped with
// `command` (none: no command).
inline std::vector<std::uint8_t> signed_envelope(
    const relay::crypto::IdentityKey& author, std::vector<std::uint8_t> data, std::optional<std::uint16_t> command,
    const Routing& routing = {}, std::chrono::system_clock::time_point stamped = std::chrono::system_clock::now()) {
    namespace wire = relay::wire;
    auto block = wire::Block::create(0, std::vector<std::uint8_t>(32, 0), kCheapProof, {}, std::move(data),
                                     author.text(), stamped);
    const std::atomic<bool> cancel{false};
    EXPECT_TRUE(wire::mine_block_proof(block, cancel));
    const auto encoded = wire::encode_block(block).value();
    const auto block_bytes = encoded.bytes();
    const auto digest = relay::crypto::blake3_hash(block_bytes);
    const auto signature = author.sign(digest);
    const std::string text = author.text();
    std::optional<relay::crypto::Ed25519Signature> command_signature;
    if (command) command_signature = relay::crypto::sign_command(author, digest, *command);
    wire::WireEnvelopeFields fields{.pub_key = text, .sig = signature, .data = block_bytes};
    if (routing.target) fields.target = std::string_view(*routing.target);
    if (routing.ttl) fields.ttl = routing.ttl;
    if (routing.circuit_hop) fields.circuit_hop = wire::Bytes(*routing.circuit_hop);
    if (routing.circuit_proof) fields.circuit_proof = wire::Bytes(*routing.circuit_proof);
    if (command) {
        fields.cmd = command;
        fields.csig = wire::Bytes(*command_signature);
        fields.cpub = std::string_view(text);
    }
    const auto envelope = wire::build_wire_envelope(fields);
    const auto bytes = envelope.bytes();
    return {bytes.begin(), bytes.end()};
}

inline std::vector<std::uint8_t> text_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

class RelayReceiveTest : public ::testing::Test {
protected:
    RelayReceiveTest() {
        local_ = add_identity(*numbered_identity(1));
        {
            std::unique_lock guard(cell_->lock);
            cell_->identity = relay_.text();
        }
        connection_->channel_view.relay_identity = cell_;
    }

    ~RelayReceiveTest() override {
        manager_->shutdown.send_replace(true);
        rt_.run_until_idle();
    }

    // A new manager on `config` in place of the first, with the same
    // identity registered.
    void remake_manager(std::shared_ptr<const relay::config::NetworkConfig> config) {
        manager_->shutdown.send_replace(true);
        rt_.run_until_idle();
        network::NetworkOptions options;
        options.network_config = std::move(config);
        manager_ = network::create_network_manager(std::move(options), rt_.handle(), clock_);
        listeners_.clear();
        local_ = add_identity(*numbered_identity(1));
    }

    std::string add_identity(const relay::crypto::IdentityKey& identity) {
        auto listener = std::make_shared<RecordingListener>();
        listeners_.push_back(listener);
        return network::register_local_identity(*manager_, std::make_shared<const relay::crypto::IdentityKey>(identity),
                                                std::move(listener));
    }

    // The log lines of the first identity (every log line goes to it).
    std::vector<std::string> logs() {
        rt_.run_until_idle();
        return listeners_.front()->logs();
    }
    std::size_t count_logs(std::string_view line) {
        const auto lines = logs();
        return static_cast<std::size_t>(std::ranges::count(lines, std::string(line)));
    }
    std::vector<events::NetworkEvent> events() {
        rt_.run_until_idle();
        return listeners_.front()->events();
    }

    static relay::wire::VerifiedSignedEnvelope verified(std::span<const std::uint8_t> bytes) {
        auto checked = relay::wire::verify_signed_envelope(bytes);
        EXPECT_TRUE(checked) << (checked ? "" : relay::wire::message(checked.error()));
        return std::move(checked.value());
    }

    std::size_t links(const std::string& from, const std::string& to) {
        std::shared_lock guard(manager_->circuits->route_graph_lock);
        const auto found = manager_->circuits->route_graph.adjacency.find(from);
        if (found == manager_->circuits->route_graph.adjacency.end()) return 0;
        return static_cast<std::size_t>(
            std::ranges::count_if(found->second, [&](const auto& e) { return e.to == to; }));
    }
    bool in_graph(const std::string& node) {
        std::shared_lock guard(manager_->circuits->route_graph_lock);
        return manager_->circuits->route_graph.nodes.contains(node);
    }

    rt::Runtime rt_{rt::Runtime::current_thread()};
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    std::shared_ptr<network::NetworkManager> manager_ = [this] {
        network::NetworkOptions options;
        options.network_config = test_network_config();
        return network::create_network_manager(std::move(options), rt_.handle(), clock_);
    }();
    relay::crypto::IdentityKey relay_ = *identity_starting_with('r');
    relay::crypto::IdentityKey stranger_ = *identity_starting_with('s');
    std::shared_ptr<relay::circuit::RelayIdentityCell> cell_ = std::make_shared<relay::circuit::RelayIdentityCell>();
    std::shared_ptr<network::connection::RelayConnection> connection_ = unconnected_relay("127.0.0.1:7000");
    std::vector<std::shared_ptr<RecordingListener>> listeners_;
    std::string local_;
};

}  // namespace korvane::corvat::test
