// Frames per second through the live receive engine: 1,200-byte payloads
// of real peer sessions, already authenticated by the session receive path,
// handed to `stage_live_frame` in batches of 16 and run until every one
// reached its identity's receive handler (download pacing without a policy,
// the commit to the session's replay window, the registration and session
// checks), for one identity and for sixteen. Beside them, the same frames
// through one bounded channel to one task that delivers each (pacing and
// commit) and calls the handler, and through the same channel with the
// handler alone: the difference is what the staging, its lanes and the
// identity workers cost per frame.
//
// One step earlier, what a relay connection's receiver does with a stream
// that carries a batch of 32 such session packets for one identity: the
// batch read in place, each member decoded and put through the session
// receive checks, and the stream's frames submitted to the stager in one
// call. Beside it, reading the batch alone (members walked, not copied):
// what the receive checks cost above the framing.
//
// Everything runs on a current-thread runtime driven by the benchmark
// thread, so the figures are the engine's work and not thread wake-ups.
// Frames are made before the timed runs (each is good for one delivery).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "corvat/client/session/receive/authenticated_delivery.hpp"
#include "corvat/client/session/receive/session_receive.hpp"
#include "corvat/network/connection/relay_connection.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/receiver/live/staging/live_receive_staging.hpp"
#include "corvat/network/receiver/messages/relay_frames.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "quiet_listener.hpp"
#include "relay/access_control/access_control.hpp"
#include "relay/circuit/session_registry.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/domain_labels.hpp"
#include "relay/crypto/session_cipher_record.hpp"
#include "relay/pow/command_policy.hpp"
#include "relay/session/session_envelope.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/routed_block.hpp"
#include "relay/wire/stream_batch.hpp"

namespace {

using namespace korvane;
namespace rt = platform::runtime;
namespace live = corvat::network::receiver::live;
namespace session = relay::session;
namespace wire = relay::wire;
using bench::QuietListener;

constexpr std::size_t kPayloadBytes = 1200;
constexpr std::size_t kBatchFrames = 16;
constexpr std::size_t kBatchesPerRound = 16;
constexpr std::size_t kFramesPerRound = kBatchFrames * kBatchesPerRound;
constexpr std::int64_t kRounds = 40;

const relay::pow::Difficulty kCheapest{.express = true, .n_bits = 1, .hash_len_chars = 32};

void must(bool ok) {
    if (!ok) std::abort();
}

relay::crypto::IdentityKey seeded(std::uint32_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed[31] = 0x77;
    for (int i = 0; i < 4; ++i)
        seed[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return relay::crypto::IdentityKey::from_seed(seed);
}

class CountingReceiver final : public corvat::events::IdentityReceiver {
public:
    void on_receive(corvat::events::ReceivedMessage message) override {
        bytes += message.payload.size();
        ++count;
    }
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};

// A network manager with `identities` registered local identities, each
// with a session from one owner, and the staged frames of `frame_rounds`
// rounds.
struct Engine {
    rt::Runtime runtime{rt::Runtime::current_thread("bench")};
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<corvat::network::NetworkManager> manager =
        corvat::network::create_network_manager(corvat::network::NetworkOptions{}, runtime.handle(), clock);
    relay::crypto::IdentityKey owner = seeded(0);
    relay::access_control::AccessControl access = relay::access_control::default_access_control();
    std::shared_ptr<CountingReceiver> receiver = std::make_shared<CountingReceiver>();

    struct Local {
        std::string key;
        std::shared_ptr<const relay::crypto::IdentityKey> identity;
        std::shared_ptr<relay::circuit::PeerSessionManager> registration;
        std::shared_ptr<session::AuthenticatedSession> sending;
        corvat::client::SessionReceivingContext context;
    };
    std::vector<Local> locals;
    // Round by round, batch by batch.
    std::vector<std::vector<live::StagedFrames>> rounds;

    explicit Engine(std::size_t identities, std::int64_t frame_rounds = kRounds) {
        for (std::uint32_t n = 1; n <= identities; ++n)
            add_local(n);
        const std::vector<std::uint8_t> payload(kPayloadBytes, 0x5c);
        std::size_t next = 0;
        for (std::int64_t r = 0; r < frame_rounds; ++r) {
            auto& round = rounds.emplace_back();
            for (std::size_t b = 0; b < kBatchesPerRound; ++b) {
                auto& batch = round.emplace_back();
                for (std::size_t f = 0; f < kBatchFrames; ++f)
                    batch.push_back(frame(locals[next++ % locals.size()], payload));
            }
        }
    }

    void add_local(std::uint32_t n) {
        auto identity = std::make_shared<const relay::crypto::IdentityKey>(seeded(n));
        Local local;
        local.identity = identity;
        local.key = corvat::network::register_local_identity(*manager, identity, std::make_shared<QuietListener>());
        must(corvat::network::attach_identity_receiver(*manager, local.key, receiver, manager->access_control));
        local.registration = corvat::network::identity_peer_sessions(*manager, local.key);
        manager->identities.visit(local.key, [&](const corvat::network::LocalIdentityEntry& entry) {
            local.context.identity = entry.identity;
            local.context.download_pacing = entry.download_pacing;
        });
        local.context.identity_text = local.key;
        local.context.recipient_stage = {session::RecipientStage::Recipient{local.key}};
        local.context.peer_sessions = local.registration;
        local.context.pow_policy = std::make_shared<const corvat::client::IdentityPowPolicy>(
            relay::pow::validate_handshake_difficulty(kCheapest, kCheapest, std::nullopt).value());

        const auto now = clock->now();
        session::Bytes32 request{};
        request.fill(static_cast<std::uint8_t>(n));
        const relay::circuit::SessionKey key{relay::crypto::labels::peer_session_context(), owner.public_key().bytes(),
                                             request};
        const auto challenge = relay::circuit::issue_session_challenge(*local.registration->registry, key).value();
        auto initiated = session::build_session_establishment(owner, identity->public_key(),
                                                              {0, relay::crypto::labels::peer_session_context()},
                                                              challenge, {600, 0}, now);
        auto accepted =
            relay::circuit::establish_session(*local.registration->registry, key, initiated.value().certificate);
        auto established =
            session::verify_session_confirmation_tag(std::move(*initiated), accepted.value().confirmation, now);
        local.sending = std::make_shared<session::AuthenticatedSession>(std::move(established.value()));
        locals.push_back(std::move(local));
    }

    // What the owner sends the identity over its session, as the envelope's
    // bytes reach the identity's relay connection.
    std::vector<std::uint8_t> envelope(Local& local, std::span<const std::uint8_t> payload) {
        auto sealed = relay::crypto::seal_with_session_cipher(local.sending->record().cipher, payload).value();
        auto block = wire::Block::create(0, std::vector<std::uint8_t>(32, 0), kCheapest, {{1, 2, 3}}, std::move(sealed),
                                         owner.text());
        const std::atomic<bool> cancel{false};
        must(wire::mine_block_proof(block, cancel).has_value());
        const auto encoded = wire::encode_block(block).value();
        const auto bytes = encoded.bytes();
        const auto sequence = local.sending->take_counter().value();
        const auto endpoint =
            session::session_endpoint_proof(*local.sending, sequence, relay::crypto::blake3_hash(bytes)).value();
        session::SessionProofFields hop{};
        hop.session_id.fill(0x5A);
        const std::vector<session::SessionProofFields> proofs{hop, endpoint};
        auto built = session::encode_session_envelope(owner.text(), bytes, proofs, local.key, std::nullopt).value();
        const auto out = built.bytes();
        return {out.begin(), out.end()};
    }

    live::StagedFrame frame(Local& local, std::span<const std::uint8_t> payload) {
        const auto envelope_bytes = envelope(local, payload);
        const auto decoded = session::decode_session_envelope(envelope_bytes).value();
        auto packet = corvat::client::receive_session_envelope(local.context, *decoded, access, envelope_bytes.size());
        must(packet.has_value());
        return live::StagedFrame{std::move(*packet), local.key, local.registration, receiver,
                                 static_cast<std::uint32_t>(envelope_bytes.size())};
    }
};

void report(benchmark::State& state, const CountingReceiver& receiver, std::uint64_t before) {
    must(receiver.count - before == static_cast<std::uint64_t>(state.iterations()) * kFramesPerRound);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFramesPerRound));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFramesPerRound * kPayloadBytes));
}

void StagedToHandler(benchmark::State& state) {
    Engine engine(static_cast<std::size_t>(state.range(0)));
    auto [stop, stopped] = rt::watch::channel(false);
    auto staging = live::create_live_receive_staging(engine.manager, std::move(stopped));
    engine.runtime.run_until_idle();
    const std::uint64_t before = engine.receiver->count;
    std::size_t round = 0;
    for (auto _ : state) {
        for (auto& batch : engine.rounds[round])
            must(live::stage_live_frame(staging, std::move(batch), nullptr).has_value());
        engine.runtime.run_until_idle();
        ++round;
    }
    report(state, *engine.receiver, before);
    engine.manager->shutdown.send_replace(true);
    engine.runtime.run_until_idle();
}
BENCHMARK(StagedToHandler)->Arg(1)->Arg(16)->Iterations(kRounds)->Unit(benchmark::kMicrosecond);

// One task takes the frames from one bounded channel (of the batch channel's
// 16 batches) and hands each to the handler, delivered first or not.
rt::Task<void> channel_task(rt::mpsc::Receiver<live::StagedFrames> batches, bool deliver) {
    for (;;) {
        auto batch = co_await batches.receive();
        if (!batch) break;
        for (live::StagedFrame& frame : *batch) {
            if (deliver) {
                auto delivered = co_await corvat::client::deliver_authenticated_packet(std::move(frame.packet));
                must(delivered.has_value());
                frame.receiver->on_receive(
                    {std::string(delivered->owner_text()), std::move(delivered->plaintext), std::nullopt, {}});
            } else {
                frame.receiver->on_receive({std::string(frame.packet.owner_text()),
                                            std::move(frame.packet.opened.plaintext),
                                            std::nullopt,
                                            {}});
            }
        }
    }
}

void ChannelToOneTask(benchmark::State& state, bool deliver) {
    Engine engine(static_cast<std::size_t>(state.range(0)));
    auto [sender, receiver] = rt::mpsc::channel<live::StagedFrames>(kBatchesPerRound);
    auto task = engine.runtime.spawn(channel_task(std::move(receiver), deliver));
    const std::uint64_t before = engine.receiver->count;
    std::size_t round = 0;
    for (auto _ : state) {
        for (auto& batch : engine.rounds[round])
            must(sender.try_send(std::move(batch)).has_value());
        engine.runtime.run_until_idle();
        ++round;
    }
    report(state, *engine.receiver, before);
}
void ChannelDeliverToHandler(benchmark::State& state) {
    ChannelToOneTask(state, true);
}
void ChannelToHandler(benchmark::State& state) {
    ChannelToOneTask(state, false);
}
BENCHMARK(ChannelDeliverToHandler)->Arg(1)->Arg(16)->Iterations(kRounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(ChannelToHandler)->Arg(1)->Arg(16)->Iterations(kRounds)->Unit(benchmark::kMicrosecond);

// A relay connection record (no QUIC connection) on which the engine's one
// identity is registered, and the streams of `kRounds` rounds: each round
// 16 batches of 32 session packets.
constexpr std::size_t kStreamBatchMembers = relay::wire::kStreamBatchMaxMessages;

struct StreamBatches {
    // Its streams carry envelopes as they arrive: no staged frames are made
    // (nor decoded) beforehand.
    Engine engine{1, 0};
    std::shared_ptr<corvat::network::connection::RelayConnection> connection =
        std::make_shared<corvat::network::connection::RelayConnection>();
    std::vector<std::vector<std::vector<std::uint8_t>>> rounds;

    StreamBatches() {
        namespace net = corvat::network::connection;
        connection->channel_view.connection = "127.0.0.1:7100";
        connection->channel_view.transport = std::make_shared<net::RelayTransport>();
        Engine::Local& local = engine.locals.front();
        net::RelayIdentityView view;
        view.connection = connection->channel_view.connection;
        view.channel_identity = local.key;
        view.identity = local.identity;
        view.circuits = engine.manager->circuits;
        view.peer_sessions = local.registration;
        view.channel = std::make_shared<net::IdentityChannel>();
        view.channel->download_pacing = local.context.download_pacing;
        connection->identities->insert(local.key, view);

        const std::vector<std::uint8_t> payload(kPayloadBytes, 0x5c);
        for (std::int64_t r = 0; r < kRounds; ++r) {
            auto& round = rounds.emplace_back();
            for (std::size_t b = 0; b < kBatchesPerRound; ++b) {
                std::vector<std::vector<std::uint8_t>> members;
                for (std::size_t m = 0; m < kStreamBatchMembers; ++m)
                    members.push_back(engine.envelope(local, payload));
                const std::vector<std::span<const std::uint8_t>> spans(members.begin(), members.end());
                const auto encoded = wire::encode_stream_batch(spans).value();
                round.emplace_back(encoded.bytes().begin(), encoded.bytes().end());
            }
        }
    }
};

void report_batches(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatchesPerRound));
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(kBatchesPerRound * kStreamBatchMembers * kPayloadBytes));
}

// Items are batches: each round's 16 streams through the whole receive, up
// to their frames waiting at the stager.
void StreamBatchToStager(benchmark::State& state) {
    StreamBatches streams;
    auto [stager, staged] = rt::mpsc::channel<live::LiveBatch>(kBatchesPerRound);
    corvat::network::receiver::ReceiveCounters counters;
    const corvat::network::receiver::FrameReceive receive{
        .manager = streams.engine.manager,
        .relay_connection = streams.connection,
        .payload_key = nullptr,
        .trace = nullptr,
        .counters = &counters,
        .staging = &stager,
    };
    std::size_t round = 0;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        for (const auto& stream : streams.rounds[round]) {
            const auto batch = wire::read_stream_batch(stream);
            must(batch && *batch);
            must(corvat::network::receiver::receive_stream_batch(**batch, receive).empty());
        }
        state.PauseTiming();
        while (auto batch = staged.try_receive())
            frames += batch->frames.size();
        state.ResumeTiming();
        ++round;
    }
    must(frames == static_cast<std::uint64_t>(state.iterations()) * kBatchesPerRound * kStreamBatchMembers);
    must(counters.frames_dropped == 0);
    report_batches(state);
}
BENCHMARK(StreamBatchToStager)->Iterations(kRounds)->Unit(benchmark::kMicrosecond);

// The same streams read as batches and their members walked in place.
void ReadStreamBatchAlone(benchmark::State& state) {
    StreamBatches streams;
    std::size_t round = 0;
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& stream : streams.rounds[round]) {
            const auto batch = wire::read_stream_batch(stream);
            must(batch && *batch);
            for (std::size_t m = 0; m < (*batch)->size(); ++m)
                bytes += (*batch)->message(m).size();
        }
        benchmark::DoNotOptimize(bytes);
        ++round;
    }
    report_batches(state);
}
BENCHMARK(ReadStreamBatchAlone)->Iterations(kRounds)->Unit(benchmark::kMicrosecond);

}  // namespace
