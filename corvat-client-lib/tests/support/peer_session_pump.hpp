// The receive side of a network manager in the peer-session tests and
// benchmarks: a pump per relay connection standing in for the connection's
// stream receiver. It reads every stream the relay opens and hands session
// packets to the session receive path and the manager's live receive
// engine (and so to the identity's receive handler), peer-session controls
// to the identity's control handling and a response task for each reply
// ("SESSION DROP: response capacity exhausted" when none can start),
// set-up answers to the circuit manager, peer notices to the route graph,
// and the connection's end to the relay bookkeeping. Other signed
// envelopes addressed to the identity are counted. Header only, without
// the test framework.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvat/client/session/receive/session_receive.hpp"
#include "corvat/events/network_event_listener.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/peer_sessions/peer_session_response.hpp"
#include "corvat/network/pool/relay_bookkeeping.hpp"
#include "corvat/network/receiver/live/staging/live_receive_staging.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/circuit/circuit_setup_exchange.hpp"
#include "relay/circuit/node_record_update.hpp"
#include "relay/circuit/verification_response.hpp"
#include "relay/dht/gossip/node_record_reader.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/session/authenticated_peer.hpp"
#include "relay/session/session_envelope.hpp"
#include "relay/wire/signed_envelope_verification.hpp"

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
                           std::shared_ptr<ControlHooks> controls,
                           std::shared_ptr<std::atomic<std::uint64_t>> other_envelopes) {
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
        if (!view) continue;
        if (!view->cmd) {
            other_envelopes->fetch_add(1);
            continue;
        }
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
            if (view->cmd == relay::circuit::kCircuitVerificationCommand && view->circuit_proof) {
                (void)relay::circuit::accept_circuit_verification_response(*manager->circuits, view->data,
                                                                           *view->circuit_proof);
            } else {
                other_envelopes->fetch_add(1);
            }
        }
    }
}

}  // namespace rig

}  // namespace korvane::corvat::test
