// Cost of turning a 1,200-byte payload into a session packet over 1, 3 and
// 6 hop sessions: the layers (one seal per hop) and the hop proofs, mining
// left out. The work is per hop, so six hops should cost at most six times
// one. Beside it, the size bound refusing an oversized payload: it must
// allocate nothing and cost a sliver (under 1%) of a one-hop encoding.
//
// Then the relay client's whole seal of one payload for a peer (1,200 bytes
// and 64 KiB) over a one-hop circuit, with the cheapest proof of work
// mined, beside plain AES-256-GCM over the same payloads and beside the
// work the format itself asks for (the format floor below): the payload is
// encrypted once, end to end, while the hop layer seals only the next
// node's identity, and the block is hashed twice (its proof-of-work
// challenge and its digest). And one download pacing admission under an
// active policy, which must allocate nothing.
//
// Last, the whole way of one payload to the peer's application: sealed as
// above, re-addressed to the peer as the relay forwards it, then received
// (every receive check, the endpoint proof, the opening) and delivered
// (download pacing under an active policy, the commit), beside plain
// AES-256-GCM sealing and opening the same payload: three encryptions and
// two decryptions of the payload, so a few times the plain pair's cost
// plus a fixed part per packet.
//
// Allocations are counted apart: the request a sender builds
// (`request_allocs`, 0: it borrows the sender's session, identity, slot,
// target and payload for the seal), the seal itself (`seal_allocs`, 0 once
// a thread has sealed one packet: its scratch and the pooled envelope
// buffers are reused), and the receiver's part (`receive_allocs`: the
// plaintext opens into a recycled byte vector that the application gives
// back, the owner's text is held in place, and a packet whose credit is
// there is delivered by a plain call, no task frame; the one left is the
// envelope decoder's, which decodes the owner's text into a fresh vector
// before it finds the owner's key in the public key cache).
#include "counting_allocations.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvat/client/download_pacing/download_pacing.hpp"
#include "corvat/client/session/receive/authenticated_delivery.hpp"
#include "corvat/client/session/receive/session_receive.hpp"
#include "corvat/client/session/session_packet_seal.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/access_control/access_control.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/circuit/session_packet.hpp"
#include "relay/circuit/session_registry.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/domain_labels.hpp"
#include "relay/pow/challenge.hpp"
#include "relay/pow/proof.hpp"
#include "relay/session/circuit_verification.hpp"
#include "relay/session/session_authentication.hpp"
#include "relay/session/session_envelope.hpp"
#include "relay/wire/recycled_buffers.hpp"

namespace {

using namespace korvane::relay;
using namespace std::chrono_literals;

constexpr std::size_t kPayloadBytes = 1200;
// Far below the 2^22 values a hop session may number; the benchmark sets up
// fresh sessions before its hops get near the end.
constexpr std::uint64_t kCounterRefresh = 4'000'000;

crypto::IdentityKey seeded(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return crypto::IdentityKey::from_seed(seed);
}

// A send slot over `hops` relays, each with an established hop session.
struct Circuit {
    crypto::IdentityKey owner = seeded(1);
    std::size_t hops;
    circuit::CircuitSendSlot slot;
    session::SessionInstant now = session::SessionClock::now();

    explicit Circuit(std::size_t hops) : hops(hops) { refresh(); }

    void refresh() {
        std::vector<std::string> texts{owner.text()};
        std::vector<crypto::IdentityKey> relays;
        for (std::size_t i = 0; i < hops; ++i) {
            relays.push_back(seeded(static_cast<std::uint8_t>(10 + i)));
            texts.push_back(relays.back().text());
        }
        auto set = std::make_shared<circuit::CircuitSessionSet>();
        for (const auto& text : texts)
            set->path.push_back(dht::new_node_record(text, "192.0.2.1", 443, dht::relay_node_type, 0));
        for (std::size_t i = 0; i < hops; ++i) {
            const auto binding = session::hop_session_context(texts, "circuit", 0, i, 0).value();
            session::Bytes32 challenge{};
            const session::PendingSessionEstablishment pending{
                now + 60s,      owner.public_key().bytes(), relays[i].public_key().bytes(), challenge, binding.role,
                binding.context};
            auto initiated =
                session::build_session_establishment(owner, relays[i].public_key(), binding, challenge, {7200, 0}, now)
                    .value();
            auto accepted = session::read_session_certificate(pending, relays[i], initiated.certificate, now).value();
            set->sessions.push_back(std::make_shared<circuit::HopSession>(
                session::verify_session_confirmation_tag(std::move(initiated), accepted.recipient_confirmation, now)
                    .value()));
        }
        set->circuit_id = circuit::CircuitId("circuit");
        slot = circuit::CircuitSendSlot{};
        slot.target = seeded(2).text();
        slot.base_difficulty = {.express = true, .n_bits = 1, .hash_len_chars = 32};
        slot.first_relay_policy = {1024, slot.base_difficulty};
        slot.sessions = std::move(set);
        // Borrowed from the set, as a slot taken for a send borrows them.
        slot.circuit_id = slot.sessions->circuit_id;
        slot.first_relay = slot.sessions->path[1].identity;
    }

    bool worn() const { return slot.sessions->sessions.front()->counter() > kCounterRefresh; }
};

void EncodeAndProve(benchmark::State& state) {
    Circuit circuit(static_cast<std::size_t>(state.range(0)));
    const std::vector<std::uint8_t> payload(kPayloadBytes, 0x5A);
    crypto::Blake3Digest block_digest{};
    block_digest.fill(7);
    std::uint64_t failures = 0;
    for (auto _ : state) {
        if (circuit.worn()) {
            state.PauseTiming();
            circuit.refresh();
            state.ResumeTiming();
        }
        auto encoded = circuit::encode_wire_envelope(circuit.slot, payload, circuit.owner, circuit.now);
        if (!encoded) {
            ++failures;
            continue;
        }
        auto proofs = circuit::hop_session_proofs(encoded->proofs, block_digest);
        if (!proofs) ++failures;
        benchmark::DoNotOptimize(proofs);
    }
    if (failures != 0) state.SkipWithError("an encoding failed");
    state.counters["hops"] = static_cast<double>(circuit.hops);
    state.counters["ns_per_hop"] = benchmark::Counter(
        static_cast<double>(circuit.hops), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(EncodeAndProve)->Arg(1)->Arg(3)->Arg(6);

// The bound of a payload one byte over the block limit on a one-hop circuit.
void RefuseOversizedPayload(benchmark::State& state) {
    const Circuit circuit(1);
    const std::uint64_t oversized = 1'048'294;
    std::uint64_t allocations = 0;
    std::uint64_t accepted = 0;
    for (auto _ : state) {
        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        const auto bound = circuit::build_session_envelope(circuit.slot, oversized, 43);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        if (bound) ++accepted;
        benchmark::DoNotOptimize(bound);
    }
    if (accepted != 0) state.SkipWithError("the oversized payload was not refused");
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(RefuseOversizedPayload);

// A one-hop circuit as above and the owner's end of a peer session with a
// peer attached behind it.
struct PeerCircuit {
    Circuit circuit{1};
    crypto::IdentityKey peer = seeded(2);
    std::shared_ptr<session::AuthenticatedSession> sending;
    std::shared_ptr<korvane::platform::runtime::Clock> clock = korvane::platform::runtime::system_clock();
    // The one-hop circuit's slot, kept as a sender keeps it, under a first
    // relay policy that keeps every payload at the cheapest proof.
    korvane::relay::circuit::CircuitSendSlot slot;
    std::string peer_text = peer.text();

    PeerCircuit() { refresh(); }

    void refresh() {
        circuit.refresh();
        const auto now = circuit.now;
        const session::SessionBindingParameters binding{0, crypto::labels::peer_session_context()};
        const session::Bytes32 challenge{};
        const session::PendingSessionEstablishment pending{
            now + 60s, circuit.owner.public_key().bytes(), peer.public_key().bytes(), challenge, 0, binding.context};
        auto initiated =
            session::build_session_establishment(circuit.owner, peer.public_key(), binding, challenge, {7200, 0}, now)
                .value();
        auto accepted = session::read_session_certificate(pending, peer, initiated.certificate, now).value();
        sending = std::make_shared<session::AuthenticatedSession>(
            session::verify_session_confirmation_tag(std::move(initiated), accepted.recipient_confirmation, now)
                .value());
        slot = circuit::CircuitSendSlot{};
        slot.circuit_id = circuit.slot.circuit_id;
        slot.first_relay = circuit.slot.first_relay;
        slot.target = circuit.slot.target;
        slot.base_difficulty = circuit.slot.base_difficulty;
        slot.first_relay_policy = {1u << 24, circuit.slot.base_difficulty};
        slot.sessions = circuit.slot.sessions;
    }

    // What a sender borrows for one seal: the slot it keeps for the
    // circuit, the session, its identity, the peer's text and the payload.
    korvane::corvat::client::SealRequest request(std::span<const std::uint8_t> payload) {
        return {*sending, circuit.owner, slot, peer_text, payload, *clock};
    }

    bool worn() const { return circuit.worn() || sending->counter() > kCounterRefresh; }
};

void SealSessionPacket(benchmark::State& state) {
    namespace client = korvane::corvat::client;
    PeerCircuit peer;
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::uint64_t failures = 0;
    std::uint64_t request_allocations = 0;
    std::uint64_t seal_allocations = 0;
    for (auto _ : state) {
        if (peer.worn()) {
            state.PauseTiming();
            peer.refresh();
            state.ResumeTiming();
        }
        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        auto request = peer.request(payload);
        const std::uint64_t built = g_allocations.load(std::memory_order_relaxed);
        {
            auto outcome = client::seal_session_packet(std::move(request));
            if (!outcome.is<client::SealOutcome::Sealed>()) ++failures;
            benchmark::DoNotOptimize(outcome);
        }
        const std::uint64_t sealed = g_allocations.load(std::memory_order_relaxed);
        request_allocations += built - before;
        seal_allocations += sealed - built;
    }
    if (failures != 0) state.SkipWithError("a seal failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    // The request's own copy of the payload included, as a sender makes it;
    // then the seal alone, its envelope given back before the next one.
    state.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(request_allocations + seal_allocations),
                                                         benchmark::Counter::kAvgIterations);
    state.counters["request_allocs"] =
        benchmark::Counter(static_cast<double>(request_allocations), benchmark::Counter::kAvgIterations);
    state.counters["seal_allocs"] =
        benchmark::Counter(static_cast<double>(seal_allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(SealSessionPacket)->Arg(1200)->Arg(65536);

// What the format itself asks of a one-hop session packet's sender, each
// step on the real primitives at the packet's sizes: the payload sealed
// end to end, the hop layer (the target's identity) sealed under the hop
// session and digested, the proof-of-work challenge over the block's
// fields (express mode), the cheapest difficulty's expected two mining
// attempts, the digest of the encoded block, and the two kind-0 tags (the
// hop's and the peer's) over their 160-byte records. The whole seal above
// should cost at most three times the plain cipher plus what this adds to
// it: the rest is bookkeeping of ours.
void SessionPacketFormatFloor(benchmark::State& state) {
    namespace pow = korvane::relay::pow;
    const auto size = static_cast<std::size_t>(state.range(0));
    const crypto::SecretBytes<32> key(std::array<std::uint8_t, 32>{7});
    const crypto::Aes256Gcm cipher(key);
    const std::vector<std::uint8_t> payload(size, 0x5A);
    std::vector<std::uint8_t> sealed(size + crypto::kGcmTagSize);
    const std::vector<std::uint8_t> layer_plaintext(43 + 8, 0x33);
    std::vector<std::uint8_t> layer(layer_plaintext.size() + crypto::kGcmTagSize);
    // An encoded layer: sealed bytes with their session id, index and table.
    std::vector<std::uint8_t> encoded_layer(layer.size() + 60 + 128, 0x44);
    // The encoded block: the sealed payload (with its 44-byte header), the
    // layer, the author's text and the table around them.
    std::vector<std::uint8_t> block(size + 60 + encoded_layer.size() + 43 + 96, 0x55);
    const std::string author(43, 'A');
    const std::array<std::uint8_t, 32> prev_hash{};
    const pow::Difficulty difficulty{.express = true, .n_bits = 1, .hash_len_chars = 32};
    std::array<std::uint8_t, 160> record{};
    const std::array<std::uint8_t, 32> mac_key{9};
    crypto::GcmNonce nonce{};
    std::uint64_t failures = 0;
    for (auto _ : state) {
        ++nonce[0];
        if (!cipher.seal(nonce, payload, sealed) || !cipher.seal(nonce, layer_plaintext, layer)) ++failures;
        const auto layer_digest = crypto::blake3_hash(encoded_layer);
        pow::PowChallengeBuilder challenge(0, difficulty, prev_hash, 1'700'000'000'000, sealed, author, 1);
        challenge.add_route_entry(encoded_layer);
        const auto digest = challenge.finish();
        for (std::uint64_t attempt = 0; attempt < 2; ++attempt)
            benchmark::DoNotOptimize(pow::express_proof_hash(digest, attempt));
        const auto block_digest = crypto::blake3_hash(block);
        std::copy(block_digest.begin(), block_digest.end(), record.begin() + 80);
        std::copy(layer_digest.begin(), layer_digest.end(), record.begin() + 125);
        benchmark::DoNotOptimize(crypto::blake3_keyed_hash(mac_key, record));
        benchmark::DoNotOptimize(crypto::blake3_keyed_hash(mac_key, record));
    }
    if (failures != 0) state.SkipWithError("a seal failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(SessionPacketFormatFloor)->Arg(1200)->Arg(65536);

void PlainAesGcmSeal(benchmark::State& state) {
    const crypto::SecretBytes<32> key(std::array<std::uint8_t, 32>{7});
    const crypto::Aes256Gcm cipher(key);
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::vector<std::uint8_t> sealed(payload.size() + crypto::kGcmTagSize);
    crypto::GcmNonce nonce{};
    std::uint64_t failures = 0;
    for (auto _ : state) {
        ++nonce[0];
        if (!cipher.seal(nonce, payload, sealed)) ++failures;
        benchmark::DoNotOptimize(sealed.data());
    }
    if (failures != 0) state.SkipWithError("a seal failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(PlainAesGcmSeal)->Arg(1200)->Arg(65536);

// One admission of a 1,200-byte packet; the rate is so high that every
// request is granted.
void TryAdmitDownload(benchmark::State& state) {
    namespace client = korvane::corvat::client;
    const auto pacing = client::new_download_pacing();
    client::apply_download_bandwidth_policy(*pacing, 1, client::PacerPolicy{~std::uint64_t{0}, 8192});
    std::uint64_t allocations = 0;
    std::uint64_t refused = 0;
    for (auto _ : state) {
        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        const auto admission = client::try_admit_download(*pacing, 1200);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        if (!admission || admission->kind != client::DownloadAdmission::Kind::Granted) ++refused;
        benchmark::DoNotOptimize(admission);
    }
    if (refused != 0) state.SkipWithError("an admission was not granted");
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(TryAdmitDownload);

// The peer of a PeerCircuit with its end of the session in its manager's
// registry, as a peer's request leaves it, and its receiving context.
struct ReceivingPeer {
    PeerCircuit sender;
    std::shared_ptr<circuit::PeerSessionManager> manager;
    korvane::corvat::client::SessionReceivingContext context;
    access_control::AccessControl access = access_control::default_access_control();

    ReceivingPeer() {
        namespace client = korvane::corvat::client;
        const auto identity = std::make_shared<const crypto::IdentityKey>(sender.peer);
        manager = circuit::new_peer_session_manager(identity).value();
        const auto now = manager->clock->now();
        const session::Bytes32 context_id = crypto::labels::peer_session_context();
        const circuit::SessionKey key{context_id, sender.circuit.owner.public_key().bytes(), {}};
        const auto challenge = circuit::issue_session_challenge(*manager->registry, key).value();
        auto initiated = session::build_session_establishment(sender.circuit.owner, sender.peer.public_key(),
                                                              {0, context_id}, challenge, {600, 0}, now)
                             .value();
        const auto accepted = circuit::establish_session(*manager->registry, key, initiated.certificate).value();
        sender.sending = std::make_shared<session::AuthenticatedSession>(
            session::verify_session_confirmation_tag(std::move(initiated), accepted.confirmation, now).value());
        context.identity = identity;
        context.identity_text = sender.peer.text();
        context.recipient_stage = {session::RecipientStage::Recipient{sender.peer.text()}};
        context.peer_sessions = manager;
        context.pow_policy =
            std::make_shared<const client::IdentityPowPolicy>(std::unexpected(std::string("not needed")));
        context.download_pacing = client::new_download_pacing();
        client::apply_download_bandwidth_policy(*context.download_pacing, 1,
                                                client::PacerPolicy{~std::uint64_t{0}, 8192});
    }
};

// The envelope the relay forwards to the peer: the same block and proofs,
// addressed to the peer.
std::optional<std::vector<std::uint8_t>> readdressed(std::span<const std::uint8_t> sealed, std::string_view peer) {
    const auto decoded = session::decode_session_envelope(sealed);
    if (!decoded || !*decoded) return std::nullopt;
    const session::SessionEnvelope& envelope = **decoded;
    std::vector<session::SessionProofFields> proofs;
    for (const auto* entry : *envelope.proofs)
        proofs.push_back(session::read_session_proof(*entry).value());
    const auto forwarded =
        session::encode_session_envelope(envelope.owner, envelope.block.bytes(), proofs, peer, std::nullopt);
    if (!forwarded) return std::nullopt;
    return std::vector<std::uint8_t>(forwarded->bytes().begin(), forwarded->bytes().end());
}

// The loop runs as one task, as a receiver's does, so that what is counted
// is the delivery's own cost and not a task launched per packet.
korvane::platform::runtime::Task<void> seal_receive_deliver(benchmark::State& state, ReceivingPeer& peer,
                                                            const std::vector<std::uint8_t>& payload,
                                                            std::uint64_t& failures,
                                                            std::uint64_t& receive_allocations) {
    namespace client = korvane::corvat::client;
    for (auto _ : state) {
        auto outcome = client::seal_session_packet(peer.sender.request(payload));
        const auto* sealed = std::get_if<client::SealOutcome::Sealed>(&outcome.kind);
        const auto arrived = sealed ? readdressed(sealed->envelope.bytes(), peer.sender.peer.text()) : std::nullopt;
        if (!arrived) {
            ++failures;
            continue;
        }
        const std::uint64_t receiving = g_allocations.load(std::memory_order_relaxed);
        {
            const auto decoded = session::decode_session_envelope(*arrived);
            if (!decoded || !*decoded) {
                ++failures;
                continue;
            }
            auto packet = client::receive_session_envelope(peer.context, **decoded, peer.access, arrived->size());
            if (!packet) {
                ++failures;
                continue;
            }
            // As a receiver does: at once when the credit is there, through
            // the task only when the packet has to wait.
            auto delivered = client::try_deliver_authenticated_packet(*packet);
            if (!delivered) delivered.emplace(co_await client::deliver_authenticated_packet(std::move(*packet)));
            if (!*delivered || (*delivered)->plaintext.size() != payload.size()) {
                ++failures;
            } else {
                benchmark::DoNotOptimize((*delivered)->plaintext.data());
                // The application is done with it: its storage serves the
                // next packet.
                wire::recycle_bytes(std::move((*delivered)->plaintext));
            }
        }
        receive_allocations += g_allocations.load(std::memory_order_relaxed) - receiving;
    }
}

void SealReceiveDeliver(benchmark::State& state) {
    namespace rt = korvane::platform::runtime;
    ReceivingPeer peer;
    rt::Runtime runtime{rt::Runtime::current_thread()};
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::uint64_t failures = 0;
    const std::uint64_t allocations_before = g_allocations.load(std::memory_order_relaxed);
    // The receiver's part alone: decoding what arrived, the receive checks
    // and the opening, and the delivery (the application's plaintext
    // included), without the sender's seal or the relay's re-addressing.
    std::uint64_t receive_allocations = 0;
    if (!runtime.block_on(seal_receive_deliver(state, peer, payload, failures, receive_allocations))) ++failures;
    if (failures != 0) state.SkipWithError("a packet did not reach the peer's application");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(g_allocations.load(std::memory_order_relaxed) - allocations_before),
                           benchmark::Counter::kAvgIterations);
    state.counters["receive_allocs"] =
        benchmark::Counter(static_cast<double>(receive_allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(SealReceiveDeliver)->Arg(1200)->Arg(65536);

void PlainAesGcmSealAndOpen(benchmark::State& state) {
    // The argument checked, so the buffers' sizes below are bounded (the
    // compiler cannot tell that the payload's size plus a tag never wraps).
    constexpr std::int64_t kLargestPayload = std::int64_t{1} << 24;
    if (state.range(0) < 0 || state.range(0) > kLargestPayload) {
        state.SkipWithError("payload size out of range");
        return;
    }
    const crypto::SecretBytes<32> key(std::array<std::uint8_t, 32>{7});
    const crypto::Aes256Gcm cipher(key);
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::vector<std::uint8_t> sealed(payload.size() + crypto::kGcmTagSize);
    std::vector<std::uint8_t> opened(payload.size());
    crypto::GcmNonce nonce{};
    std::uint64_t failures = 0;
    for (auto _ : state) {
        ++nonce[0];
        if (!cipher.seal(nonce, payload, sealed) || !cipher.open(nonce, sealed, opened)) ++failures;
        benchmark::DoNotOptimize(opened.data());
    }
    if (failures != 0) state.SkipWithError("a seal or an open failed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(PlainAesGcmSealAndOpen)->Arg(1200)->Arg(65536);

}  // namespace
