// Test fixture for relay channels: the level-2 test relay on UDP loopback
// (answering channel handshakes on their own streams, or as the test
// scripts it), QUIC connections of ours to it on a runtime of their own, and
// a network manager on that runtime whose time is a manual clock, set up
// with cheap handshake proofs. Also the pieces tests script relay answers
// from: envelopes signed by any key with any command fields, around blocks
// of any content and age. Header only.
#pragma once

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete; the frames are
// those of the runtime's headers, so this comes before them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvat/client/relay_channel/relay_channel.hpp"
#include "corvat/client/relay_channel/relay_handshake.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/relay_channel_authentication.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/command_signature.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/transport/quic_client/connect_race.hpp"
#include "relay/transport/quic_client/quic_config.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/wire_envelope.hpp"
#include "support/network_manager_fixture.hpp"
#include "testbed/relay_node/channel_answer.hpp"
#include "testbed/relay_node/quic_relay.hpp"

namespace korvane::corvat::test {

namespace relay_channel = client::relay_channel;
using network::connection::RelayIdentityView;
using ChannelResult = std::expected<RelayIdentityView, relay_channel::RelayChannelError>;

inline const relay::pow::Difficulty kCheapProof{.express = true, .n_bits = 1, .hash_len_chars = 32};

// An assignment that paces both ways: 1 MB/s up, 2 MB/s down.
inline relay::api::BandwidthAssignmentRecord pacing_assignment(std::uint64_t generation = 1) {
    return relay::api::BandwidthAssignmentRecord{.difficulty = kCheapProof,
                                                 .total_bytes_per_second = 3'000'000,
                                                 .upload_bytes_per_second = 1'000'000,
                                                 .download_bytes_per_second = 2'000'000,
                                                 .generation = generation,
                                                 .valid_for_milliseconds = 60'000,
                                                 .work_quantum_bytes = 16'384,
                                                 .note = {},
                                                 .cooperative_pacing = true};
}

// The relay network settings of the tests: cheap express handshakes and
// `verify_timeout_secs` for the circuit set-up time-out.
inline std::shared_ptr<const relay::config::NetworkConfig> test_network_config(std::uint64_t verify_timeout_secs = 30) {
    auto config = std::make_shared<relay::config::NetworkConfig>();
    const auto cheap = testbed::relay_node::one_bit_handshake_difficulty();
    config->difficulty.relay_handshake = {cheap};
    config->difficulty.client_handshake = {cheap};
    config->scaling.target_bps = 250'000.75;
    config->routing.verify_timeout_secs = verify_timeout_secs;
    return config;
}

inline network::NetworkOptions test_network_options(std::uint64_t verify_timeout_secs = 30) {
    network::NetworkOptions options;
    options.network_config = test_network_config(verify_timeout_secs);
    return options;
}

// Polls `ready` every millisecond of wall time; false after 10 s.
inline bool eventually(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An envelope around `block`, mined here: signed by `signer` under
// `author`'s text, with the command (signed by `signer`, or a signature of
// zeros) and target given.
struct EnvelopeFields {
    std::optional<std::uint16_t> command = relay::protocol::kChannelHandshakeCommand;
    std::optional<std::string> target = std::nullopt;
    bool zero_command_signature = false;
};

inline std::vector<std::uint8_t> envelope_around(const relay::crypto::IdentityKey& signer, std::string_view author,
                                                 relay::wire::Block block, const EnvelopeFields& fields = {}) {
    const std::atomic<bool> cancel{false};
    EXPECT_TRUE(relay::wire::mine_block_proof(block, cancel));
    const auto encoded = relay::wire::encode_block(block);
    EXPECT_TRUE(encoded);
    const auto bytes = encoded->bytes();
    const auto digest = relay::crypto::blake3_hash(bytes);
    const auto signature = signer.sign(digest);
    std::array<std::uint8_t, 64> command_signature{};
    relay::wire::WireEnvelopeFields envelope{.pub_key = author, .sig = signature, .data = bytes};
    if (fields.target) envelope.target = std::string_view(*fields.target);
    if (fields.command) {
        if (!fields.zero_command_signature) {
            const auto signed_command = relay::crypto::sign_command(signer, digest, *fields.command);
            std::copy(signed_command.begin(), signed_command.end(), command_signature.begin());
        }
        envelope.cmd = fields.command;
        envelope.csig = relay::wire::Bytes(command_signature);
        envelope.cpub = author;
    }
    const auto built = relay::wire::build_wire_envelope(envelope);
    return {built.bytes().begin(), built.bytes().end()};
}

// A block by `author` carrying `data`, stamped at `stamped`.
inline relay::wire::Block block_of(std::string author, std::vector<std::uint8_t> data,
                                   std::chrono::system_clock::time_point stamped = std::chrono::system_clock::now()) {
    return relay::wire::Block::create(0, std::vector<std::uint8_t>(32, 0), kCheapProof, {}, std::move(data),
                                      std::move(author), stamped);
}

inline std::vector<std::uint8_t> encoded(const relay::api::ChannelHandshakeRecord& record) {
    auto data = relay::api::encode_channel_handshake(record);
    EXPECT_TRUE(data) << (data ? "" : relay::api::message(data.error()));
    return data.value_or(std::vector<std::uint8_t>{});
}

inline platform::runtime::Task<std::optional<relay::transport::RelayQuicClient>> connect_client(std::string host) {
    auto client =
        co_await relay::transport::connect_relay(relay::transport::builtin_default_quic_settings(), std::move(host));
    if (!client) {
        ADD_FAILURE() << client.error().message();
        co_return std::nullopt;
    }
    co_return std::move(*client);
}

class RelayChannelTest : public ::testing::Test {
protected:
    explicit RelayChannelTest(std::uint64_t verify_timeout_secs = 30)
        : manager_(
              network::create_network_manager(test_network_options(verify_timeout_secs), runtime_.handle(), clock_)) {
        testbed::relay_node::QuicRelayOptions options;
        options.node.seed.fill(151);
        options.node.assignment = pacing_assignment();
        options.node.difficulty = kCheapProof;
        auto started = testbed::relay_node::QuicRelay::start(std::move(options));
        EXPECT_TRUE(started) << (started ? "" : testbed::relay::message(started.error()));
        if (started) relay_ = std::move(*started);
    }

    ~RelayChannelTest() override {
        if (relay_) relay_->node().set_answer_script(nullptr);
        for (const auto& transport : transports_)
            transport->close();
    }

    testbed::relay_node::RelayNode& node() { return relay_->node(); }
    std::string relay_text() { return relay_->node().identity_text(); }
    std::string address() { return relay_->address().to_string(); }

    // A new QUIC connection to the relay; none (with a failure) when it fails.
    std::shared_ptr<network::connection::RelayTransport> connect() {
        auto client = runtime_.block_on(connect_client(address()));
        if (!client || !*client) return nullptr;
        auto transport = std::make_shared<network::connection::RelayTransport>(std::move(**client));
        transports_.push_back(transport);
        return transport;
    }

    std::string add_identity(std::uint32_t n) {
        return network::register_local_identity(*manager_, numbered_identity(n), std::make_shared<RecordingListener>());
    }

    relay_channel::ChannelIdentity channel_identity(const std::string& key) {
        auto identity = network::registered_channel_identity(*manager_, key);
        EXPECT_TRUE(identity) << "not registered";
        return identity.value_or(relay_channel::ChannelIdentity{});
    }

    relay_channel::ChannelSetup setup(const std::string& key,
                                      std::shared_ptr<network::connection::RelayTransport> transport) {
        return relay_channel::ChannelSetup{
            .connection = address(),
            .transport = std::move(transport),
            .owner = channel_identity(key),
            .circuits = manager_->circuits,
            .client_max_bytes_per_second = relay_channel::client_max_bytes_per_second(*manager_->network_config),
        };
    }

    template <class T>
    T run(platform::runtime::Task<T> task) {
        auto done = runtime_.block_on(std::move(task));
        EXPECT_TRUE(done) << "the task did not finish";
        return std::move(*done);
    }

    ChannelResult set_up_channel(const std::string& key,
                                 std::shared_ptr<network::connection::RelayTransport> transport) {
        return run(relay_channel::run_relay_channel_handshake(setup(key, std::move(transport))));
    }

    // A connection whose channel the relay answered honestly, entered in
    // the pool under the relay's address and its identity.
    std::shared_ptr<network::connection::RelayConnection> connected_relay(const std::string& channel_key) {
        auto channel = set_up_channel(channel_key, connect());
        EXPECT_TRUE(channel) << (channel ? "" : channel.error().message());
        if (!channel) return nullptr;
        auto relay_connection = std::make_shared<network::connection::RelayConnection>();
        relay_connection->channel_view = std::move(*channel);
        manager_->relay_connections->insert(address(), relay_connection);
        manager_->relay_connections->insert(relay_text(), relay_connection);
        return relay_connection;
    }

    // The relay's answers from now on.
    void script(testbed::relay_node::AnswerScript answers) { node().set_answer_script(std::move(answers)); }

    // Every link of the route graph from `from` to `to`.
    std::vector<relay::routing::RouteEdge> links(const std::string& from, const std::string& to) {
        std::shared_lock guard(manager_->circuits->route_graph_lock);
        std::vector<relay::routing::RouteEdge> out;
        const auto found = manager_->circuits->route_graph.adjacency.find(from);
        if (found == manager_->circuits->route_graph.adjacency.end()) return out;
        for (const auto& edge : found->second)
            if (edge.to == to) out.push_back(edge);
        return out;
    }

    relay::routing::RouteGraph graph() {
        std::shared_lock guard(manager_->circuits->route_graph_lock);
        return manager_->circuits->route_graph;
    }

    // Declared first, so that the connections and the manager go before it.
    platform::runtime::Runtime runtime_{platform::runtime::Runtime::multi_thread(2, "channel-test")};
    std::shared_ptr<platform::runtime::ManualClock> clock_ = platform::runtime::ManualClock::create();
    std::unique_ptr<testbed::relay_node::QuicRelay> relay_;
    std::shared_ptr<network::NetworkManager> manager_;
    std::vector<std::shared_ptr<network::connection::RelayTransport>> transports_;
};

}  // namespace korvane::corvat::test
