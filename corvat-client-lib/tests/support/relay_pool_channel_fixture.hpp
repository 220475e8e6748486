// Test fixture for the relay pool and the identity announcement with the
// channel authentication: two level-2 test relays on UDP loopback, both
// seeds of a network manager that keeps them connected, on a runtime of its
// own with a manual clock and cheap handshake proofs; relay answers that
// refuse or stay silent; the log lines and events the identities received.
// Header only.
#pragma once

// First: it sets the diagnostics the runtime's headers need.
#include "support/relay_channel_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "corvat/network/connected_relays.hpp"
#include "corvat/network/pool/relay_pool.hpp"

namespace korvane::corvat::test {

using ConnectionPtr = std::shared_ptr<network::connection::RelayConnection>;

inline std::optional<std::vector<std::uint8_t>> refuse(const testbed::relay_node::ScriptedOpening&) {
    return std::vector<std::uint8_t>{};
}
inline std::optional<std::vector<std::uint8_t>> stay_silent(const testbed::relay_node::ScriptedOpening&) {
    return std::nullopt;
}

class RelayPoolChannelTest : public ::testing::Test {
protected:
    RelayPoolChannelTest() {
        for (const int seed : {161, 162}) {
            testbed::relay_node::QuicRelayOptions options;
            options.node.seed.fill(static_cast<std::uint8_t>(seed));
            options.node.assignment = pacing_assignment();
            options.node.difficulty = kCheapProof;
            auto started = testbed::relay_node::QuicRelay::start(std::move(options));
            EXPECT_TRUE(started) << (started ? "" : testbed::relay::message(started.error()));
            if (started) relays_.push_back(std::move(*started));
        }
    }

    ~RelayPoolChannelTest() override {
        for (const auto& relay : relays_)
            relay->node().set_answer_script(nullptr);
        if (!manager_) return;
        manager_->shutdown.send_replace(true);
        network::close_relay_connections(*manager_);
        manager_.reset();
    }

    // A manager seeded with every relay, keeping them all connected.
    void make_manager() {
        auto config = std::make_shared<relay::config::NetworkConfig>(*test_network_config());
        config->quic = relay::transport::builtin_default_quic_settings();
        network::NetworkOptions options;
        options.network_config = std::move(config);
        for (const auto& relay : relays_)
            options.seed_relays.push_back(address(*relay));
        options.target_relay_count = relays_.size();
        manager_ = network::create_network_manager(std::move(options), runtime_.handle(), clock_);
    }

    static std::string address(const testbed::relay_node::QuicRelay& relay) { return relay.address().to_string(); }
    std::string address(std::size_t relay) const { return address(*relays_[relay]); }
    testbed::relay_node::RelayNode& node(std::size_t relay) { return relays_[relay]->node(); }

    std::string add_identity(std::uint32_t n) {
        auto listener = std::make_shared<RecordingListener>();
        listeners_.push_back(listener);
        return network::register_local_identity(*manager_, numbered_identity(n), std::move(listener));
    }

    std::vector<std::string> logs() const {
        std::vector<std::string> all;
        for (const auto& listener : listeners_) {
            auto lines = listener->logs();
            all.insert(all.end(), lines.begin(), lines.end());
        }
        return all;
    }
    std::size_t count_logs(const std::string& line) const {
        const auto lines = logs();
        return static_cast<std::size_t>(std::ranges::count(lines, line));
    }

    std::vector<events::RelayConnected> relay_connected_events(std::size_t listener) const {
        std::vector<events::RelayConnected> out;
        for (const auto& event : listeners_[listener]->events())
            if (const auto* connected = std::get_if<events::RelayConnected>(&event)) out.push_back(*connected);
        return out;
    }

    void step() { network::pool::maintain_relay_connections(manager_, state_); }

    bool idle() const { return manager_->connecting_relays.empty(); }

    // Both seeds connected; false when they were not within the wait.
    bool connect_both() {
        step();
        return eventually([&] { return idle() && network::distinct_connected_relays(*manager_).size() == 2; });
    }

    ConnectionPtr connection_of(std::size_t relay) const {
        return manager_->relay_connections->get(address(relay)).value_or(nullptr);
    }

    std::size_t links(const std::string& from, const std::string& to) {
        std::shared_lock guard(manager_->circuits->route_graph_lock);
        const auto found = manager_->circuits->route_graph.adjacency.find(from);
        if (found == manager_->circuits->route_graph.adjacency.end()) return 0;
        return static_cast<std::size_t>(
            std::ranges::count_if(found->second, [&](const auto& e) { return e.to == to; }));
    }

    // Declared first, so that the connections and the manager go before it.
    platform::runtime::Runtime runtime_{platform::runtime::Runtime::multi_thread(2, "pool-channel-test")};
    std::shared_ptr<platform::runtime::ManualClock> clock_ = platform::runtime::ManualClock::create();
    std::vector<std::unique_ptr<testbed::relay_node::QuicRelay>> relays_;
    std::shared_ptr<network::NetworkManager> manager_;
    network::pool::RelayStepState state_;
    std::vector<std::shared_ptr<RecordingListener>> listeners_;
};

}  // namespace korvane::corvat::test
