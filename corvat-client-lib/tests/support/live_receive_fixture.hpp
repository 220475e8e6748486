// Test fixture for the live receive engine: a network manager on a
// single-threaded runtime and a manual clock, one owner that opens a real
// end-to-end peer session with each local identity the test registers
// (established in the identity's own registry, as a peer's request would
// be), and frames the owner sends over those sessions, authenticated by the
// session receive path with the identity's receiving context before they
// are staged. The wall clock of every receiving context can be moved ahead
// of the system's. Header only.
#pragma once

#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvat/client/session/receive/session_receive.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/receiver/live/staging/live_receive_staging.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/access_control/access_control.hpp"
#include "relay/circuit/session_registry.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/domain_labels.hpp"
#include "relay/crypto/session_cipher_record.hpp"
#include "relay/pow/command_policy.hpp"
#include "relay/schema/generated/data_packet_generated.h"
#include "relay/session/session_envelope.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/routed_block.hpp"
#include "support/network_manager_fixture.hpp"

namespace korvane::corvat::test {

namespace live = network::receiver::live;

// Nanoseconds the receiving contexts' wall clock runs ahead of the
// system's. One test at a time.
inline std::atomic<std::int64_t>& wall_offset() {
    static std::atomic<std::int64_t> offset{0};
    return offset;
}
inline relay::circuit::WallNanos offset_wall_clock() {
    auto wall = relay::circuit::wall_clock_now();
    if (wall) *wall += wall_offset().load();
    return wall;
}

// Keeps every message handed to it; throws instead while `throw_next` is
// set (once).
class RecordingReceiver final : public events::IdentityReceiver {
public:
    void on_receive(events::ReceivedMessage message) override {
        std::lock_guard guard(lock_);
        if (std::exchange(throw_next, false)) throw std::runtime_error("receive handler failed");
        messages_.push_back(std::move(message));
    }
    std::vector<events::ReceivedMessage> messages() const {
        std::lock_guard guard(lock_);
        return messages_;
    }
    bool throw_next = false;

private:
    mutable std::mutex lock_;
    std::vector<events::ReceivedMessage> messages_;
};

// An encoded data packet of `type` carrying `data`.
inline std::vector<std::uint8_t> data_packet(std::uint8_t type, const std::vector<std::uint8_t>& data = {},
                                             std::uint8_t signal = 0, bool video = false) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(relay::schema::CreateDataPacketDirect(builder, type, &data, 0, signal, video));
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

class LiveReceiveTest : public ::testing::Test {
protected:
    inline static const relay::pow::Difficulty kCheapest{.express = true, .n_bits = 1, .hash_len_chars = 32};

    struct Local {
        std::shared_ptr<const relay::crypto::IdentityKey> identity;
        std::string key;
        std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
        std::shared_ptr<RecordingReceiver> receiver;
        std::shared_ptr<relay::circuit::PeerSessionManager> registration;
        // The owner's end of the session, and the identity's.
        std::shared_ptr<relay::session::AuthenticatedSession> sending;
        std::shared_ptr<relay::session::AuthenticatedSession> receiving;
        client::SessionReceivingContext context;
    };

    ~LiveReceiveTest() override {
        wall_offset() = 0;
        // Whatever still runs ends with the manager's tasks.
        manager_->shutdown.send_replace(true);
        rt_.run_until_idle();
    }

    // The `n`th local identity, registered, with a receive handler unless
    // told otherwise and a session from the owner.
    Local& add_local(std::uint32_t n, bool with_receiver = true) {
        auto local = std::make_unique<Local>();
        local->identity = numbered_identity(n);
        local->key = network::register_local_identity(*manager_, local->identity, local->listener);
        if (with_receiver) {
            local->receiver = std::make_shared<RecordingReceiver>();
            EXPECT_TRUE(
                network::attach_identity_receiver(*manager_, local->key, local->receiver, manager_->access_control));
        }
        renew(*local);
        locals_.push_back(std::move(local));
        return *locals_.back();
    }

    // Takes the identity's current registration and opens a new session
    // with it.
    void renew(Local& local) {
        local.registration = network::identity_peer_sessions(*manager_, local.key);
        local.receiver = std::dynamic_pointer_cast<RecordingReceiver>(receiver_of(local.key));
        open_session(local);
        manager_->identities.visit(local.key, [&](const network::LocalIdentityEntry& entry) {
            local.context.identity = entry.identity;
            local.context.download_pacing = entry.download_pacing;
        });
        local.context.identity_text = local.key;
        local.context.recipient_stage = {relay::session::RecipientStage::Recipient{local.key}};
        local.context.peer_sessions = local.registration;
        local.context.pow_policy = std::make_shared<const client::IdentityPowPolicy>(
            relay::pow::validate_handshake_difficulty(kCheapest, kCheapest, std::nullopt).value());
        local.context.wall_clock = offset_wall_clock;
    }

    void open_session(Local& local, std::chrono::seconds lifetime = std::chrono::seconds(600)) {
        namespace session = relay::session;
        const auto now = clock_->now();
        relay::session::Bytes32 request{};
        request.fill(++requests_);
        const relay::circuit::SessionKey key{relay::crypto::labels::peer_session_context(), owner_.public_key().bytes(),
                                             request};
        const auto challenge = relay::circuit::issue_session_challenge(*local.registration->registry, key);
        auto initiated = session::build_session_establishment(
            owner_, local.identity->public_key(), {0, relay::crypto::labels::peer_session_context()}, challenge.value(),
            {static_cast<std::uint64_t>(lifetime.count()), 0}, now);
        auto accepted =
            relay::circuit::establish_session(*local.registration->registry, key, initiated.value().certificate);
        auto established =
            session::verify_session_confirmation_tag(std::move(*initiated), accepted.value().confirmation, now);
        local.sending = std::make_shared<session::AuthenticatedSession>(std::move(established.value()));
        local.receiving = std::move(accepted.value().session);
    }

    // `payload` sent by the owner over the identity's session, as the session
    // receive path hands it on.
    live::StagedFrame frame(Local& local, std::span<const std::uint8_t> payload) {
        namespace session = relay::session;
        namespace wire = relay::wire;
        auto sealed = relay::crypto::seal_with_session_cipher(local.sending->record().cipher, payload).value();
        auto block = wire::Block::create(0, std::vector<std::uint8_t>(32, 0), kCheapest, {{1, 2, 3}}, std::move(sealed),
                                         owner_.text());
        const std::atomic<bool> cancel{false};
        EXPECT_TRUE(wire::mine_block_proof(block, cancel));
        const auto encoded = wire::encode_block(block).value();
        const auto bytes = encoded.bytes();
        const auto sequence = local.sending->take_counter().value();
        const auto endpoint =
            session::session_endpoint_proof(*local.sending, sequence, relay::crypto::blake3_hash(bytes)).value();
        session::SessionProofFields hop{};
        hop.session_id.fill(0x5A);
        const std::vector<session::SessionProofFields> proofs{hop, endpoint};
        auto envelope = session::encode_session_envelope(owner_.text(), bytes, proofs, local.key, std::nullopt).value();
        const auto envelope_bytes = envelope.bytes();
        const auto decoded = session::decode_session_envelope(envelope_bytes);
        auto packet = client::receive_session_envelope(local.context, **decoded, access_, envelope_bytes.size());
        EXPECT_TRUE(packet) << (packet ? "" : client::to_string(packet.error()));
        return live::StagedFrame{std::move(packet.value()), local.key, local.registration, receiver_of(local.key),
                                 static_cast<std::uint32_t>(envelope_bytes.size())};
    }
    live::StagedFrame frame(Local& local, std::string_view text) {
        return frame(local, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    live::LiveBatchSender start_staging() {
        auto [stop, stopped] = rt::watch::channel(false);
        connection_stop_.emplace(std::move(stop));
        return live::create_live_receive_staging(manager_, std::move(stopped));
    }

    std::shared_ptr<events::IdentityReceiver> receiver_of(std::string_view key) {
        std::shared_ptr<events::IdentityReceiver> receiver;
        manager_->identities.visit(key, [&](const network::LocalIdentityEntry& entry) { receiver = entry.receiver; });
        return receiver;
    }

    // Stages `frames` as one batch and runs every task until nothing moves.
    void stage(live::StagedFrames frames) {
        ASSERT_TRUE(live::stage_live_frame(staging_, std::move(frames), nullptr));
        rt_.run_until_idle();
    }
    void stage(live::StagedFrame frame) {
        live::StagedFrames frames;
        frames.push_back(std::move(frame));
        stage(std::move(frames));
    }

    std::vector<platform::logging::CapturedEvent> logged(std::string_view message) const {
        std::vector<platform::logging::CapturedEvent> out;
        for (auto& event : sink_.events())
            if (event.message == message) out.push_back(event);
        return out;
    }

    platform::logging::TestSink sink_{"trace"};
    rt::Runtime rt_{rt::Runtime::current_thread()};
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    std::shared_ptr<network::NetworkManager> manager_ =
        network::create_network_manager(network::NetworkOptions{}, rt_.handle(), clock_);
    relay::crypto::IdentityKey owner_ = *identity_starting_with('o');
    relay::access_control::AccessControl access_ = relay::access_control::default_access_control();
    // Its sender stands for the relay connection's receiver.
    std::optional<rt::watch::Sender<bool>> connection_stop_;
    live::LiveBatchSender staging_ = start_staging();
    std::vector<std::unique_ptr<Local>> locals_;
    std::uint8_t requests_ = 0;
};

}  // namespace korvane::corvat::test
