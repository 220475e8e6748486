// What the relay client's receive path runs on, for its fuzz targets: a
// network manager with cheap proofs on a single-threaded runtime and a
// manual clock, one relay connection record whose relay has proved its
// identity, a local identity registered on it, a live staging channel the
// frames reach, and the makers of the signed packets a relay (or anyone
// else) sends. One instance lives for the whole process, so that the peer
// directory, the route graph and the circuits carry over from input to
// input. Header only.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/events/network_event_listener.hpp"
#include "corvat/network/connection/relay_connection.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/receiver/live/staging/live_receive_staging.hpp"
#include "corvat/network/receiver/messages/relay_frames.hpp"
#include "harness/identities.hpp"
#include "harness/round_trip.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/config/network_config.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/command_signature.hpp"
#include "relay/schema/generated/node_record_generated.h"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/routed_block.hpp"
#include "relay/wire/wire_envelope.hpp"

namespace korvane::fuzz::relay_receive {

namespace rt = platform::runtime;
namespace network = corvat::network;
namespace receiver = corvat::network::receiver;

// Every block the targets make is mined at this setting, some of them once per fuzz input, so
// raising it slows each run directly.
inline const relay::pow::Difficulty kCheapProof{.express = true, .n_bits = 1, .hash_len_chars = 32};

// Registering the local identity takes a listener; this one ignores whatever it is told and keeps
// no state, so nothing it does carries over between inputs.
class SilentListener final : public corvat::events::NetworkEventListener {
public:
    bool on_message(corvat::events::InboundMessage) override { return false; }
    void on_data(corvat::events::ReceivedData) override {}
    void on_event(const corvat::events::NetworkEvent&) override {}
    void on_log(const std::string&) override {}
    void on_delivery_status(std::span<const std::uint8_t>, corvat::events::DeliveryStatus) override {}
    void on_routes_ready() override {}
};

// The routing fields of a signed packet.
struct Routing {
    // An empty optional leaves the envelope field unset, while a present but empty value is still
    // assigned. The defaults let callers name just the fields they want, as in Routing{.target =
    // key, .ttl = 3}.
    std::optional<std::string> target = {};
    std::optional<std::int32_t> ttl = {};
    std::optional<std::vector<std::uint8_t>> circuit_hop = {};
    std::optional<std::vector<std::uint8_t>> circuit_proof = {};
};

// A block by `author` carrying `data`, mined with the cheapest proof and
// encoded.
inline std::vector<std::uint8_t> mined_block(const relay::crypto::IdentityKey& author, std::vector<std::uint8_t> data) {
    // The block is stamped with the system time, not the manual clock, so the same author and data
    // can give different bytes, and so a different digest and signature, from one run to the next.
    auto block = relay::wire::Block::create(0, std::vector<std::uint8_t>(32, 0), kCheapProof, {}, std::move(data),
                                            author.text(), std::chrono::system_clock::now());
    // Never set, so mining is not cut short from here.
    const std::atomic<bool> cancel{false};
    // Mining completes the block in place and so must come before encode_block; the encoded bytes
    // would otherwise lack the proof.
    require(relay::wire::mine_block_proof(block, cancel).has_value());
    const auto encoded = relay::wire::encode_block(block);
    require(encoded.has_value());
    const auto bytes = encoded->bytes();
    return {bytes.begin(), bytes.end()};
}

// `block` signed by `author` and wrapped with `command` (none: no command)
// and `routing`.
inline std::vector<std::uint8_t> signed_packet(const relay::crypto::IdentityKey& author,
                                               std::span<const std::uint8_t> block,
                                               std::optional<std::uint16_t> command, const Routing& routing = {}) {
    namespace wire = relay::wire;
    // Both signatures are made over this digest of the whole encoded block. The routing fields
    // enter neither, so the same block can be sent with other routing and its signatures still
    // hold.
    const auto digest = relay::crypto::blake3_hash(block);
    const auto signature = author.sign(digest);
    const std::string text = author.text();
    std::optional<relay::crypto::Ed25519Signature> command_signature;
    if (command) command_signature = relay::crypto::sign_command(author, digest, *command);
    // The key text and target are held as string views, so text and routing must stay alive until
    // build_wire_envelope has run.
    wire::WireEnvelopeFields fields{.pub_key = text, .sig = signature, .data = block};
    if (routing.target) fields.target = std::string_view(*routing.target);
    fields.ttl = routing.ttl;
    if (routing.circuit_hop) fields.circuit_hop = wire::Bytes(*routing.circuit_hop);
    if (routing.circuit_proof) fields.circuit_proof = wire::Bytes(*routing.circuit_proof);
    // The command, its signature and its key are set together or not at all. With std::nullopt the
    // packet is still signed but names no command; with 25 the same author signs the block and the
    // command.
    if (command) {
        fields.cmd = command;
        fields.csig = wire::Bytes(*command_signature);
        fields.cpub = std::string_view(text);
    }
    const auto envelope = wire::build_wire_envelope(fields);
    const auto bytes = envelope.bytes();
    return {bytes.begin(), bytes.end()};
}

// The node record a JOINED, LEFT or RECONNECTED notice carries.
inline std::vector<std::uint8_t> node_record(std::string_view identity, bool relay,
                                             std::optional<std::string_view> address,
                                             std::optional<std::string_view> home_relay) {
    namespace schema = relay::schema;
    flatbuffers::FlatBufferBuilder builder;
    const auto key = builder.CreateString(identity);
    // A null offset makes the builder omit the field, so an absent address differs from an empty
    // one, which would be stored as a string of length zero.
    const auto where = address ? builder.CreateString(*address) : flatbuffers::Offset<flatbuffers::String>();
    const auto home = home_relay ? builder.CreateString(*home_relay) : flatbuffers::Offset<flatbuffers::String>();
    const std::array<std::uint8_t, 16> event{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const auto event_id = builder.CreateVector(event.data(), event.size());
    builder.Finish(schema::CreateNodeRecord(builder, key, relay ? schema::NodeType::Relay : schema::NodeType::Client,
                                            where, home, event_id));
    // The bytes belong to the builder and are readable only after Finish, so they are copied out
    // before it is destroyed.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// Holds the state the targets share through receive(). Members are initialised in declaration
// order, and later ones depend on earlier ones: the manager needs runtime and clock, and the
// staging references need channel_. A target feeds one input, then calls settle() before the next.
class Receive {
public:
    Receive() {
        {
            std::unique_lock guard(cell_->lock);
            // The same key that signs packets as r.relay, so those packets match the identity this
            // connection has proved, and packets from stranger do not.
            cell_->identity = relay.text();
        }
        connection->channel_view.connection = "127.0.0.1:7000";
        connection->channel_view.transport = std::make_shared<network::connection::RelayTransport>();
        connection->channel_view.relay_identity = cell_;
        // Must precede the view below: the returned key names the channel, looks up the peer
        // sessions and is the key the view is stored under.
        local_key = network::register_local_identity(*manager, local, std::make_shared<SilentListener>());
        network::connection::RelayIdentityView view;
        view.connection = connection->channel_view.connection;
        view.channel_identity = local_key;
        view.identity = local;
        view.circuits = manager->circuits;
        view.peer_sessions = network::identity_peer_sessions(*manager, local_key);
        view.channel = std::make_shared<network::connection::IdentityChannel>();
        connection->identities->insert(local_key, view);
    }

    // staging_ and staged_ refer into this object's own channel_, so a copied instance would have
    // references tied to the original.
    Receive(const Receive&) = delete;
    Receive& operator=(const Receive&) = delete;

    // The result points at this object's counters and staging sender, so it must not outlive the
    // instance. Each call builds a new one, but the counts behind it carry on.
    receiver::FrameReceive frame_receive() {
        return receiver::FrameReceive{.manager = manager,
                                      .relay_connection = connection,
                                      .payload_key = nullptr,
                                      .trace = nullptr,
                                      .counters = &counters,
                                      .staging = &staging_};
    }

    // Runs what the input set going and drops what reached the staging.
    void settle() {
        // Tasks run first because they may still stage batches; draining before them would leave
        // those for the next input. Leftovers would also take up the channel's 16 places.
        runtime.run_until_idle();
        while (staged_.try_receive()) {
        }
    }

    // Declared first and therefore destroyed last, after this object's hold on the manager that
    // was built on its handle.
    rt::Runtime runtime{rt::Runtime::current_thread()};
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    // Runs during member initialisation, before the constructor body, so it may use only members
    // declared above it.
    std::shared_ptr<network::NetworkManager> manager = [this] {
        auto config = std::make_shared<relay::config::NetworkConfig>();
        const relay::config::DifficultySettings cheap{.mode = relay::config::PowModeCode::express,
                                                      .t_cost = 1,
                                                      .m_cost = 8,
                                                      .p_cost = 1,
                                                      .n_bits = 1,
                                                      .hash_len_chars = 32,
                                                      .compression_level = 0,
                                                      .compression_type = 0};
        // Each handshake list is replaced by this single entry. Both must be set before config is
        // moved into the options.
        config->difficulty.relay_handshake = {cheap};
        config->difficulty.client_handshake = {cheap};
        network::NetworkOptions options;
        options.network_config = std::move(config);
        return network::create_network_manager(std::move(options), runtime.handle(), clock);
    }();
    // The seeds 41, 42 and 43 give three different identities that are the same in every run.
    // Saved frames carry signatures by these keys, so changing a number would turn their signers
    // into unknown ones.
    relay::crypto::IdentityKey relay = seeded_identity(41);
    relay::crypto::IdentityKey stranger = seeded_identity(42);
    std::shared_ptr<const relay::crypto::IdentityKey> local =
        std::make_shared<const relay::crypto::IdentityKey>(seeded_identity(43));
    std::string local_key;
    std::shared_ptr<network::connection::RelayConnection> connection =
        std::make_shared<network::connection::RelayConnection>();
    // Not reset between inputs, so a check has to compare values before and after a frame: 7
    // counted before must be 8 after.
    receiver::ReceiveCounters counters;

private:
    std::shared_ptr<relay::circuit::RelayIdentityCell> cell_ = std::make_shared<relay::circuit::RelayIdentityCell>();
    std::pair<receiver::live::LiveBatchSender, rt::mpsc::Receiver<receiver::live::LiveBatch>> channel_ =
        rt::mpsc::channel<receiver::live::LiveBatch>(16);
    receiver::live::LiveBatchSender& staging_ = channel_.first;
    rt::mpsc::Receiver<receiver::live::LiveBatch>& staged_ = channel_.second;
};

// The one instance of the process.
inline Receive& receive() {
    // Built on the first call, whether from seeds() or from the target, and then shared by both,
    // so seeds are signed with the keys the target expects.
    static Receive instance;
    return instance;
}

}  // namespace korvane::fuzz::relay_receive
