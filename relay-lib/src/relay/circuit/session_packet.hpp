// Turning a payload into a session packet over an established circuit: the
// size bound that refuses an oversized payload before any work, the onion
// of one layer per hop session (the last relay's first), each sealed under
// its hop's session and numbered by the hop's counter, the mining of the
// resulting block with one proof per hop, and the routed envelope of a
// payload over a bare path of identity texts. The send paths of the relay
// transport and the session layer call these for a send slot
// (`select_circuit_send_slot`); several sends may encode over one circuit at
// once.
#pragma once

#include "platform/runtime/task.hpp"
#include "relay/circuit/circuit_session_set.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/crypto/session_cipher_record.hpp"
#include "relay/session/session_authentication.hpp"
#include "relay/wire/circuit_hop_envelope.hpp"
#include "relay/wire/routed_block.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvane::relay::circuit {

// A session envelope's bound: 1 to 12 hop sessions; a block of at most
// 1,048,576 bytes; a packet of at most 1,049,088.
inline constexpr std::size_t kMaxSessionHops = 12;

// Why a payload cannot travel over a circuit; a value without allocation,
// so that refusing a payload costs next to nothing.
struct SessionEnvelopeBoundError {
    enum class Kind : std::uint8_t {
        OnionRawSizeOverflow,         // "session onion raw size overflow"
        OnionLayerSizeBoundOverflow,  // "session onion layer size bound overflow"
        OnionHopSizeBoundOverflow,    // "session onion hop size bound overflow"
        NoActiveHops,                 // "session route has no active hops"
        CiphertextSizeBoundOverflow,  // "session ciphertext size bound overflow"
        BlockRawSizeOverflow,         // "session block raw size overflow"
        BlockSizeLimit,               // "session block raw payload exceeds the block size limit"
        PacketRawSizeOverflow,        // "session packet raw size overflow"
        ReceiveLimit,                 // "session packet raw payload exceeds the receive limit"
        BlockSizeBoundOverflow,       // "session block size bound overflow"
        InvalidProofCount,            // the session envelope's text, with `proof_count`
        SizeCalculationOverflowed,    // the session envelope's text
    };
    Kind kind;
    std::uint64_t proof_count = 0;

    std::string message() const;
    friend bool operator==(const SessionEnvelopeBoundError&, const SessionEnvelopeBoundError&) = default;
};

// The bytes a session envelope of `payload_length` bytes of payload,
// authored by an identity text of `owner_text_length` bytes, takes at most
// over the slot's circuit; every sum is checked. Refuses a payload whose
// block or packet would exceed the size limits, and a circuit of more than 12
// hop sessions (a proof count of hops + 1). Allocates nothing.
std::expected<std::uint64_t, SessionEnvelopeBoundError> build_session_envelope(const CircuitSendSlot& slot,
                                                                               std::uint64_t payload_length,
                                                                               std::uint64_t owner_text_length);

// One hop's part of a packet: which counter value of the hop's session it
// used and the BLAKE3 digest of the hop's encoded layer.
struct HopProofRecord {
    std::shared_ptr<HopSession> session;
    std::uint64_t counter = 0;
    std::uint16_t hop_index = 0;
    crypto::Blake3Digest layer_digest{};
};

// The sealed layout of a session cipher (its ephemeral key, `nonce`, then
// the ciphertext and tag) written into `out`, which must hold exactly
// plaintext + 60 bytes: the bytes `seal_with_session_cipher` returns, without
// a buffer of their own. PayloadTooLarge beyond the GCM limit,
// EncryptionFailed when the cipher fails or `out` has another size.
std::expected<void, crypto::EncryptionError> seal_session_layout(const crypto::SessionCipherRecord& session,
                                                                 const crypto::GcmNonce& nonce,
                                                                 std::span<const std::uint8_t> plaintext,
                                                                 std::span<std::uint8_t> out);

// One hop's part of a packet as the layer encoder leaves it: the counter
// value of the hop's session it used, its index and the BLAKE3 digest of
// its encoded layer. The session is the slot's hop of the same index.
struct SessionLayerRecord {
    std::uint64_t counter = 0;
    std::uint16_t hop_index = 0;
    crypto::Blake3Digest layer_digest{};
};

// A packet's layers in the calling thread's scratch: they stay valid until
// the thread encodes layers again, so a caller uses them before anything it
// calls may seal another packet (the seal of one packet runs start to end
// on one thread, without suspending).
struct SessionLayers {
    // The outermost layer: the block's one route entry.
    std::span<const std::uint8_t> outer;
    // First hop first, one per hop session of the slot.
    std::span<const SessionLayerRecord> hops;
};

// The layers over the slot's hop sessions, with the checks, counters and
// errors of `encode_wire_envelope` (which copies them out), built in a
// scratch the thread keeps: nothing is allocated once it has grown to the
// circuit's size.
std::expected<SessionLayers, std::string> encode_session_layers(const CircuitSendSlot& slot,
                                                                const crypto::IdentityKey& identity,
                                                                session::SessionInstant now);

// The difficulty the first relay's policy sets for a payload of this size
// on the slot (the slot keeps the first size's), or "First hop difficulty
// policy is missing".
std::expected<pow::Difficulty, std::string> session_payload_difficulty(CircuitSendSlot& slot, std::size_t payload_size);

struct EncodedWireEnvelope {
    // The unmined block, carrying the outermost layer as its one route entry.
    wire::Block packet;
    // First hop first.
    std::vector<HopProofRecord> proofs;
    // Whose `active` flag is read again once the block is mined.
    std::shared_ptr<const CircuitSessionSet> sessions;
};

// Builds the layers over the slot's hop sessions, each hop taking the next
// value of its session's counter (values taken stay taken, whatever happens
// later), and the packet around `payload`, under the difficulty the first
// relay's policy sets for its size: the slot keeps the difficulty of the
// first size it encodes. Fails with "Circuit sessions are retired", "Route
// session owner does not match block author", "Route has no active session
// hops", "Session has expired" (not before a session's expiry at `now`),
// "Session sequence is exhausted", "First hop difficulty policy is missing"
// (no work quantum) or the sealing error's text.
std::expected<EncodedWireEnvelope, std::string> encode_wire_envelope(CircuitSendSlot& slot,
                                                                     std::vector<std::uint8_t> payload,
                                                                     const crypto::IdentityKey& identity,
                                                                     session::SessionInstant now);

// One hop's proof of a mined block: session id, kind-0 tag and sequence.
using HopSessionProof = session::SessionProofFields;

struct EnvelopeBlock {
    std::vector<std::uint8_t> block;
    // BLAKE3 of `block`.
    crypto::Blake3Digest digest{};
    // First hop first.
    std::vector<HopSessionProof> proofs;
};

// Each hop's proof of the block whose BLAKE3 digest is `block_digest`: a
// kind-0 tag over the block digest, the hop's layer digest and hop index,
// under the counter value the hop used. Fails with the tag's error text.
std::expected<std::vector<HopSessionProof>, std::string> hop_session_proofs(std::span<const HopProofRecord> hops,
                                                                            const crypto::Blake3Digest& block_digest);

// Mines the packet's proof of work through the process's proof-of-work
// producer, encodes and re-reads the block, then proves it to every hop
// (`hop_session_proofs`). Fails with "Circuit sessions were invalidated
// during mining" when the circuit's sessions were reset meanwhile, else with
// the failing step's text.
// The same into `out` (room for a proof per hop), for the layers of
// `encode_session_layers` over `sessions`, the set they were encoded over.
std::expected<void, std::string> hop_session_proofs(const CircuitSessionSet& sessions,
                                                    std::span<const SessionLayerRecord> hops,
                                                    const crypto::Blake3Digest& block_digest,
                                                    std::span<HopSessionProof> out);

platform::runtime::Task<std::expected<EnvelopeBlock, std::string>> encode_envelope_block(EncodedWireEnvelope encoded);

// Seals `packet` along a path of identity texts (source, 1 to 12 relays,
// target), each hop encrypted to its relay's key and signed by `identity`;
// hop i's layer carries `hop_payloads[i]` when the list has one. Returns
// the packet with the outermost layer as its route.
std::expected<wire::Block, std::string> encode_circuit_path_envelope(std::span<const std::string> path,
                                                                     wire::Block packet,
                                                                     const crypto::IdentityKey& identity,
                                                                     wire::HopPayloads hop_payloads);

}  // namespace korvane::relay::circuit
