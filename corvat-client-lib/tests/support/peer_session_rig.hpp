// Test fixture for peer sessions end to end: level-2 test relays on UDP
// loopback and two network managers, A and B, each with one identity that
// its relay pool connects to every relay, on a runtime of its own with a
// manual clock. Each manager's receive side is a pump per relay connection
// standing in for the connection's stream receiver: it reads every stream
// the relay opens and hands session packets to the session receive path
// and the manager's live receive engine (and so to the identity's receive
// handler), peer-session controls to the identity's control handling and a
// response task for each reply ("SESSION DROP: response capacity
// exhausted" when none can start), set-up answers to the circuit manager,
// and peer notices to the route graph. Circuits from each identity through
// each relay are registered on demand. Header only.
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
#include <string>
#include <vector>

#include "corvat/client/session/receive/session_receive.hpp"
#include "corvat/network/connected_relays.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/peer_sessions/peer_session_response.hpp"
#include "corvat/network/pool/relay_bookkeeping.hpp"
#include "corvat/network/pool/relay_pool.hpp"
#include "corvat/network/receiver/live/staging/live_receive_staging.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/node_record_update.hpp"
#include "relay/dht/gossip/node_record_reader.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/session/authenticated_peer.hpp"
#include "relay/session/session_envelope.hpp"
#include "relay/wire/signed_envelope_verification.hpp"
#include "support/circuit_setup_peers.hpp"
#include "support/network_manager_fixture.hpp"
#include "support/quic_client_peers.hpp"

// Where g++ 12 inlines a coroutine into the one that spawns it, it takes
// Asio's recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::test {

namespace rig {

namespace rt = platform::runtime;
using Bytes = std::vector<std::uint8_t>;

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

// What a pump saw that it could not hand on.
struct Refusals {
    std::mutex lock;
    std::vector<std::string> texts;
    void add(std::string text) {
        std::lock_guard guard(lock);
        texts.push_back(std::move(text));
    }
    std::vector<std::string> all() {
        std::lock_guard guard(lock);
        return texts;
    }
};

// What a test does to the controls reaching one end, and when they came.
struct ControlHooks {
    std::mutex lock;
    // Every control reaching the end is dropped before it is handled.
    bool drop = false;
    // Runs on the end's reply before its response task starts.
    std::function<void(Bytes&)> alter_reply;
    // Runs once the control's receiving context is taken, before it is
    // handled.
    std::function<void()> before_handling;
    std::vector<rt::Instant> arrivals;

    std::vector<rt::Instant> arrived() {
        std::lock_guard guard(lock);
        return arrivals;
    }
};

// One end: a manager and its identity.
struct End {
    std::shared_ptr<network::NetworkManager> manager;
    std::string key;
    std::shared_ptr<const relay::crypto::IdentityKey> identity;
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::shared_ptr<Refusals> refusals = std::make_shared<Refusals>();
    std::shared_ptr<ControlHooks> controls = std::make_shared<ControlHooks>();
    std::vector<rt::watch::Sender<bool>> connection_stops;
    std::vector<rt::JoinHandle<void>> pumps;

    std::vector<std::string> logs() const { return listener->logs(); }
    std::size_t count_logs(std::string_view line) const {
        const auto lines = logs();
        return static_cast<std::size_t>(std::ranges::count(lines, line));
    }
};

inline client::SessionReceivingContext receiving_context(const network::NetworkManager& manager,
                                                         const std::string& key) {
    client::SessionReceivingContext context;
    manager.identities.visit(key, [&](const network::LocalIdentityEntry& entry) {
        context.identity = entry.identity;
        context.peer_sessions = entry.peer_sessions;
        context.download_pacing = entry.download_pacing;
    });
    context.identity_text = key;
    context.recipient_stage = {relay::session::RecipientStage::Recipient{key}};
    context.pow_policy = manager.circuits->identity_difficulty_policy;
    return context;
}

// What one relay connection of `key` carries from the relay.
inline rt::Task<void> pump(std::shared_ptr<network::NetworkManager> manager, std::string key,
                           std::shared_ptr<network::connection::RelayConnection> relay_connection,
                           network::receiver::live::LiveBatchSender staging, std::shared_ptr<Refusals> refusals,
                           std::shared_ptr<ControlHooks> controls) {
    const auto connection = relay_connection->channel_view.transport->connection();
    if (!connection) co_return;
    const auto access = relay::access_control::default_access_control();
    for (;;) {
        auto stream = co_await connection->accept_uni_stream();
        if (!stream) {
            // The connection ended: what its receiver does then.
            std::vector<std::string> names;
            manager->relay_connections->for_each(
                [&](const std::string& name, const std::shared_ptr<network::connection::RelayConnection>& entry) {
                    if (entry == relay_connection) names.push_back(name);
                });
            if (!names.empty()) {
                network::pool::handle_relay_disconnect(*manager, relay_connection, names, relay_connection->identities,
                                                       false);
            }
            co_return;
        }
        auto message = co_await stream->read_stream_to_end(relay::protocol::kMaxStreamBytes);
        if (!message) continue;
        const auto decoded = relay::session::decode_session_envelope(*message);
        if (decoded && *decoded) {
            const auto context = receiving_context(*manager, key);
            auto packet = client::receive_session_envelope(context, **decoded, access, message->size());
            if (!packet) {
                refusals->add(client::to_string(packet.error()));
                continue;
            }
            std::shared_ptr<events::IdentityReceiver> receiver;
            manager->identities.visit(key,
                                      [&](const network::LocalIdentityEntry& entry) { receiver = entry.receiver; });
            std::vector<network::receiver::live::StagedFrame> frames;
            frames.push_back({std::move(*packet), key, context.peer_sessions, std::move(receiver),
                              static_cast<std::uint32_t>(message->size())});
            if (auto staged = network::receiver::live::stage_live_frame(staging, std::move(frames), relay_connection);
                !staged) {
                refusals->add("not staged");
            }
            continue;
        }
        if (!relay::wire::verify_signed_envelope(*message)) continue;
        const auto view = relay::wire::read_envelope_view(*message);
        if (!view || !view->cmd) continue;
        if (*view->cmd == 25) {
            const auto block = relay::wire::parse_block_view(view->data);
            if (!block) continue;
            if (const auto node = relay::dht::gossip::read_node_record(0, block->data()))
                relay::circuit::apply_node_record(*manager->circuits, view->pub_key, *node);
        } else if (*view->cmd == relay::protocol::kPeerSessionControlCommand) {
            bool drop = false;
            std::function<void(Bytes&)> alter_reply;
            std::function<void()> before_handling;
            {
                std::lock_guard guard(controls->lock);
                controls->arrivals.push_back(manager->clock->now());
                drop = controls->drop;
                alter_reply = controls->alter_reply;
                before_handling = controls->before_handling;
            }
            if (drop) continue;
            auto verified = relay::session::verify_peer_control_envelope(*message);
            if (!verified) {
                refusals->add(relay::session::message(verified.error()));
                continue;
            }
            const auto context = receiving_context(*manager, key);
            if (before_handling) before_handling();
            auto reply = client::receive_peer_session_control(context, *verified, access);
            if (!reply) {
                refusals->add(client::to_string(reply.error()));
                continue;
            }
            if (!*reply) continue;
            if (alter_reply) alter_reply(**reply);
            if (!network::peer_sessions::spawn_peer_session_response(manager, key, context.peer_sessions,
                                                                     std::move(**reply), verified->sender.text())) {
                network::post_network_event(*manager, "SESSION DROP: response capacity exhausted");
            }
        } else {
            (void)relay::test::hand_setup_answer(*manager->circuits, *message);
        }
    }
}

}  // namespace rig

class PeerSessionRig : public ::testing::Test {
protected:
    using End = rig::End;

    explicit PeerSessionRig(std::size_t relays = 1) {
        for (std::size_t n = 0; n < relays; ++n) {
            testbed::relay_node::QuicRelayOptions options;
            options.node.seed.fill(static_cast<std::uint8_t>(181 + n));
            options.node.assignment = pacing_assignment();
            options.node.difficulty = kCheapProof;
            auto started = testbed::relay_node::QuicRelay::start(std::move(options));
            EXPECT_TRUE(started) << (started ? "" : testbed::relay::message(started.error()));
            if (started) relays_.push_back(std::move(*started));
        }
    }

    ~PeerSessionRig() override {
        for (End* end : {&a_, &b_}) {
            if (!end->manager) continue;
            end->manager->shutdown.send_replace(true);
            network::close_relay_connections(*end->manager);
            for (auto& pump : end->pumps)
                pump.abort();
            for (auto& pump : end->pumps)
                (void)runtime_.block_on(pump.join());
            end->pumps.clear();
            end->connection_stops.clear();
            end->manager.reset();
        }
    }

    std::string address(std::size_t relay) const { return relays_[relay]->address().to_string(); }
    std::string relay_identity(std::size_t relay) { return relays_[relay]->node().identity_text(); }
    testbed::relay_node::RelayNode& node(std::size_t relay) { return relays_[relay]->node(); }

    // The end's manager, its identity registered with a receive handler,
    // connected to every relay with a pump on each connection.
    bool start(End& end, std::uint32_t identity) {
        auto config = std::make_shared<relay::config::NetworkConfig>(*test_network_config());
        config->quic = relay::transport::builtin_default_quic_settings();
        network::NetworkOptions options;
        options.network_config = std::move(config);
        for (std::size_t n = 0; n < relays_.size(); ++n)
            options.seed_relays.push_back(address(n));
        options.target_relay_count = relays_.size();
        end.manager = network::create_network_manager(std::move(options), runtime_.handle(), clock_);
        network::set_circuit_hop_range(*end.manager, 1, 1);
        end.identity = numbered_identity(identity);
        end.key = network::register_local_identity(*end.manager, end.identity, end.listener);
        network::attach_identity_receiver(*end.manager, end.key, end.inbox, end.manager->access_control);
        network::pool::RelayStepState state;
        network::pool::maintain_relay_connections(end.manager, state);
        if (!eventually([&] {
                return end.manager->connecting_relays.empty() &&
                       network::distinct_connected_relays(*end.manager).size() == relays_.size();
            })) {
            return false;
        }
        for (std::size_t n = 0; n < relays_.size(); ++n) {
            auto relay_connection = end.manager->relay_connections->get(address(n)).value_or(nullptr);
            if (!relay_connection) return false;
            auto [stop, stopped] = rt::watch::channel(false);
            auto staging = network::receiver::live::create_live_receive_staging(end.manager, std::move(stopped));
            end.connection_stops.push_back(std::move(stop));
            end.pumps.push_back(runtime_.spawn(
                rig::pump(end.manager, end.key, relay_connection, std::move(staging), end.refusals, end.controls)));
        }
        return true;
    }

    // Both ends up, each aware of the other's attachment to every relay, and
    // a circuit from each through each relay.
    bool start_both() {
        if (!start(a_, 61) || !start(b_, 62)) return false;
        for (End* end : {&a_, &b_}) {
            const End& other = end == &a_ ? b_ : a_;
            const bool known = eventually([&] {
                auto attached = relay::circuit::target_attachment_relays(*end->manager->circuits, other.key);
                return attached.size() == relays_.size();
            });
            if (!known) return false;
            for (std::size_t n = 0; n < relays_.size(); ++n)
                if (!register_circuit(*end, n)) return false;
        }
        return true;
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

    // Declared first, so that the connections and the managers go before it.
    platform::runtime::Runtime runtime_{platform::runtime::Runtime::multi_thread(2, "peer-session-rig")};
    std::shared_ptr<platform::runtime::ManualClock> clock_ = platform::runtime::ManualClock::create();
    std::vector<std::unique_ptr<testbed::relay_node::QuicRelay>> relays_;
    End a_;
    End b_;
};

}  // namespace korvane::corvat::test
