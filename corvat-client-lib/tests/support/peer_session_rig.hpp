// Test fixture for peer sessions end to end: level-2 test relays on UDP
// loopback and two network managers, A and B, each with one identity that
// its relay pool connects to every relay, on a runtime of its own with a
// manual clock; each relay connection's stream receiver is the one the pool
// starts. Circuits from each identity through each relay are registered and
// verified as the scheduler would. A relay may be restarted on its port.
// Header only.
#pragma once

// First: it sets the diagnostics the runtime's headers need.
#include "support/relay_channel_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvat/events/network_event_listener.hpp"
#include "corvat/network/connected_relays.hpp"
#include "corvat/network/connection/view_setup_sender.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/pool/relay_pool.hpp"
#include "corvat/network/relay_routes.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/verification_entry_points.hpp"
#include "support/network_manager_fixture.hpp"
#include "support/quic_client_peers.hpp"

namespace korvane::corvat::test {

namespace rt = platform::runtime;

// Keeps every message handed to it, in order.
class Inbox final : public events::IdentityReceiver {
public:
    void on_receive(events::ReceivedMessage message) override {
        std::lock_guard guard(lock_);
        messages_.push_back(std::move(message));
    }
    std::vector<events::ReceivedMessage> messages() const {
        std::lock_guard guard(lock_);
        return messages_;
    }

private:
    mutable std::mutex lock_;
    std::vector<events::ReceivedMessage> messages_;
};

// One end: a manager and its identity.
struct End {
    std::shared_ptr<network::NetworkManager> manager;
    std::string key;
    std::shared_ptr<const relay::crypto::IdentityKey> identity;
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

    std::vector<std::string> logs() const { return listener->logs(); }
    std::size_t count_logs(std::string_view line) const {
        const auto lines = logs();
        return static_cast<std::size_t>(std::ranges::count(lines, line));
    }
};

class PeerSessionRig : public ::testing::Test {
protected:
    static constexpr std::chrono::seconds kSetUpWait{30};

    explicit PeerSessionRig(std::size_t relays = 1) {
        for (std::size_t n = 0; n < relays; ++n)
            add_relay(n);
    }

    // Relay `n` (its seed follows from `n`), following `scenario`.
    void add_relay(std::size_t n, testbed::server::Scenario scenario = {}) {
        auto started = testbed::relay_node::QuicRelay::start(relay_options(n, std::move(scenario)));
        EXPECT_TRUE(started) << (started ? "" : testbed::relay::message(started.error()));
        if (started) relays_.push_back(std::move(*started));
    }

    // Relay `n` again, on the port it had, with the identity it had; it
    // knows nothing of the connections the one before had.
    void restart_relay(std::size_t n) {
        const std::uint16_t port = relays_[n]->address().port();
        relays_[n].reset();
        auto options = relay_options(n, {});
        options.bind = testbed::net::SocketAddress::loopback_v4(port);
        auto started = testbed::relay_node::QuicRelay::start(std::move(options));
        ASSERT_TRUE(started) << (started ? "" : testbed::relay::message(started.error()));
        relays_[n] = std::move(*started);
    }

    testbed::relay_node::QuicRelayOptions relay_options(std::size_t n, testbed::server::Scenario scenario) const {
        testbed::relay_node::QuicRelayOptions options;
        options.node.seed.fill(static_cast<std::uint8_t>(181 + n));
        // Paced, with a first credit of 1 MiB: the tests' sends never
        // wait for the manual clock.
        auto assignment = pacing_assignment();
        assignment.upload_bytes_per_second = 100'000'000;
        assignment.download_bytes_per_second = 100'000'000;
        assignment.total_bytes_per_second = 200'000'000;
        assignment.work_quantum_bytes = 1u << 20;
        options.node.assignment = assignment;
        options.node.difficulty = kCheapProof;
        options.node.keep_for_absent = relay_mailbox_;
        options.scenario = std::move(scenario);
        return options;
    }

    ~PeerSessionRig() override {
        for (End* end : {&a_, &b_}) {
            if (!end->manager) continue;
            end->manager->shutdown.send_replace(true);
            network::close_relay_connections(*end->manager);
            end->manager.reset();
        }
    }

    // Runs `task` on the rig's runtime to its end.
    template <class T>
    T run(rt::Task<T> task) {
        // Held in an optional: the runtime's result must start empty.
        auto held = [](rt::Task<T> work) -> rt::Task<std::optional<T>> { co_return co_await std::move(work); };
        auto done = runtime_.block_on(held(std::move(task)));
        if (!done || !*done) throw std::runtime_error("a rig task ended abnormally");
        return std::move(**done);
    }
    // The result of a spawned task.
    template <class T>
    T join(rt::JoinHandle<T>& handle) {
        auto joined = run(handle.join());
        if (!joined) throw std::runtime_error("a rig task ended abnormally");
        return std::move(*joined);
    }

    std::string address(std::size_t relay) const { return relays_[relay]->address().to_string(); }
    std::string relay_identity(std::size_t relay) { return relays_[relay]->node().identity_text(); }
    testbed::relay_node::RelayNode& node(std::size_t relay) { return relays_[relay]->node(); }

    // The end's manager, its identity registered with a receive handler,
    // connected to every relay (to `only_relay` alone when given); each
    // connection's receiver is the pool's.
    bool start(End& end, std::uint32_t identity, std::optional<std::size_t> only_relay = std::nullopt) {
        const std::size_t wanted = create(end, identity, only_relay);
        network::pool::RelayStepState state;
        network::pool::maintain_relay_connections(end.manager, state);
        // Set-up waits are long: the suite may run beside others.
        if (!relay::test::eventually(
                [&] {
                    return end.manager->connecting_relays.empty() &&
                           network::distinct_connected_relays(*end.manager).size() == wanted;
                },
                kSetUpWait)) {
            return false;
        }
        return true;
    }

    // The same before anything connects: the manager with its identity
    // registered and its receive handler attached; how many relays it is
    // to connect.
    std::size_t create(End& end, std::uint32_t identity, std::optional<std::size_t> only_relay = std::nullopt) {
        auto config = std::make_shared<relay::config::NetworkConfig>(*test_network_config());
        config->quic = relay::transport::builtin_default_quic_settings();
        network::NetworkOptions options;
        options.network_config = std::move(config);
        for (std::size_t n = 0; n < relays_.size(); ++n) {
            if (!only_relay || *only_relay == n) options.seed_relays.push_back(address(n));
        }
        const std::size_t wanted = options.seed_relays.size();
        options.target_relay_count = wanted;
        end.manager = network::create_network_manager(std::move(options), runtime_.handle(), clock_);
        network::set_circuit_hop_range(*end.manager, 1, 1);
        end.identity = numbered_identity(identity);
        end.key = network::register_local_identity(*end.manager, end.identity, end.listener);
        network::attach_identity_receiver(*end.manager, end.key, end.inbox, end.manager->access_control);
        return wanted;
    }

    // Both ends up, each aware of the other's attachment to every relay, and
    // a circuit from each through each relay.
    bool start_both() {
        if (!start(a_, 61) || !start(b_, 62) || !await_attachments()) return false;
        for (End* end : {&a_, &b_}) {
            for (std::size_t n = 0; n < relays_.size(); ++n) {
                const auto circuit = register_circuit(*end, n);
                if (!circuit || !verify_circuit(*end, n, *circuit)) return false;
            }
        }
        return true;
    }

    // Each end aware of the other's attachment to every relay.
    bool await_attachments() {
        for (End* end : {&a_, &b_}) {
            const End& other = end == &a_ ? b_ : a_;
            const auto attached_everywhere = [&] {
                auto attached = relay::circuit::target_attachment_relays(*end->manager->circuits, other.key);
                return attached.size() == relays_.size();
            };
            const bool known = relay::test::eventually(attached_everywhere, kSetUpWait);
            if (!known) return false;
        }
        return true;
    }

    // The circuit's sessions set up, as the scheduler's verification would.
    bool verify_circuit(End& end, std::size_t n, const relay::circuit::CircuitId& circuit) {
        const auto relay_connection = end.manager->relay_connections->get(address(n)).value_or(nullptr);
        if (!relay_connection) return false;
        const auto view = network::relay_identity_view(*end.manager, *relay_connection, end.key);
        if (!view) return false;
        relay::circuit::VerifyingIdentity identity{view->identity, network::connection::view_setup_sender(*view)};
        const auto verified = run(relay::circuit::verify_circuit_session(end.manager->circuits, identity, circuit));
        EXPECT_TRUE(verified) << verified.error();
        return verified.has_value();
    }

    // A circuit from the end's identity through relay `n`.
    std::optional<relay::circuit::CircuitId> register_circuit(End& end, std::size_t n) {
        std::vector<relay::dht::NodeRecord> path{relay::dht::new_node_record(end.key, "127.0.0.1", 0, 0)};
        {
            const std::shared_lock graph(end.manager->circuits->route_graph_lock);
            const auto found = end.manager->circuits->route_graph.nodes.find(relay_identity(n));
            if (found == end.manager->circuits->route_graph.nodes.end()) return std::nullopt;
            path.push_back(found->second);
        }
        return relay::circuit::register_circuit(*end.manager->circuits, std::move(path),
                                                relay::circuit::RegistrationMode::planned);
    }

    std::vector<std::uint8_t> payload_of(std::size_t size, std::uint8_t salt = 0) const {
        std::vector<std::uint8_t> payload(size);
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = static_cast<std::uint8_t>(i * 13 + 5 + salt);
        return payload;
    }

    // From now on a task asleep on the manual clock until at most 10 ms
    // ahead is woken by moving the clock on to it, as a real clock would
    // soon have: an upload pacing wait for credit to refill, which a test
    // that sends more than the relay's first credit meets while it waits
    // for something else. Longer waits stay the test's to move.
    void drive_pacing_waits() {
        pacing_driver_ = std::jthread([clock = clock_](std::stop_token stop) {
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                const auto wake = clock->next_wake();
                if (!wake) continue;
                const auto ahead = *wake - clock->now();
                if (ahead <= std::chrono::milliseconds(10))
                    clock->advance(std::max<rt::Duration>(ahead, std::chrono::nanoseconds(1)));
            }
        });
    }

    // Declared first, so that the connections and the managers go before it.
    platform::runtime::Runtime runtime_{platform::runtime::Runtime::multi_thread(2, "peer-session-rig")};
    std::shared_ptr<platform::runtime::ManualClock> clock_ = platform::runtime::ManualClock::create();
    std::vector<std::unique_ptr<testbed::relay_node::QuicRelay>> relays_;
    // Relays added from now on keep messages for absent clients.
    bool relay_mailbox_ = false;
    End a_;
    End b_;
    // Last, so that it stops first.
    std::jthread pacing_driver_;
};

}  // namespace korvane::corvat::test
