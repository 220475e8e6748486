/*
 * Decides whether an arriving session packet or peer-session control is accepted, and opens it if
 * so. Both entry points run a fixed chain of checks and return through refuse at the first
 * failure, so later steps can rely on what earlier ones established. The packet path finds the
 * session by the id in the endpoint proof, verifies the proof, decrypts under the session's cipher
 * and returns a packet whose number is still to be committed. The control path uses no session: it
 * opens the payload with the identity's own key and hands the result to the peer-session manager,
 * which may change session state.
 */
#include "corvat/client/session/receive/session_receive.hpp"

#include <algorithm>

#include "platform/logging/logger.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/prepared_payload.hpp"
#include "relay/crypto/sealed_payload.hpp"
#include "relay/crypto/session_cipher_record.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/wire/block_proof.hpp"
#include "relay/wire/recycled_buffers.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::corvat::client {

namespace circuit = relay::circuit;
namespace crypto = relay::crypto;
namespace metrics = relay::metrics;
namespace session = relay::session;
namespace wire = relay::wire;
namespace logging = platform::logging;

namespace {

using E = SessionReceiveError;

// Callers pass a bare alternative such as E::OwnerDenied{}, which converts to the variant here.
// The std::unexpected then converts to the result type of either receive function.
std::unexpected<SessionReceiveError> refuse(E::Kind kind) {
    return std::unexpected(SessionReceiveError{std::move(kind)});
}

// The sampled block digest, when tracing samples this packet.
std::optional<metrics::PacketDigest> trace_sample(const crypto::Blake3Digest& block_digest) {
    // With tracing off this returns before any sampling work, and the packet carries an empty
    // trace_sample.
    if (!metrics::packet_trace_enabled()) return std::nullopt;
    return metrics::sample_packet_trace_digest(block_digest);
}

// The seal side logs the same two fields, a hash of the plaintext and the sampled block digest,
// under its own stage name, so the two records of one packet can be matched. The plaintext is
// hashed only once a record has been granted.
void trace_decrypted(const metrics::PacketDigest& sampled, std::span<const std::uint8_t> plaintext) {
    const auto record = metrics::begin_packet_trace_record();
    if (!record) return;
    KLOG_TRACE(metrics::packet_path_target, "", logging::field("trace_sequence", record->trace_sequence),
               logging::field("trace_us", record->trace_us), logging::field("stage", "endpoint_decrypted"),
               logging::field("block_digest", metrics::packet_digest_hex(sampled)),
               logging::field("batch_digest", metrics::packet_digest_hex(crypto::blake3_hash(plaintext))));
}

// open_session_payload with its checks and errors, the plaintext written
// into a vector from the recycled pool rather than a fresh one: the packet
// path opens one payload per packet.
std::expected<std::vector<std::uint8_t>, session::SessionEstablishmentError> open_into_recycled(
    const session::AuthenticatedSession& active, std::span<const std::uint8_t> sealed) {
    using Encryption = crypto::EncryptionError;
    if (sealed.size() > session::kMaxSealedSessionPayload) {
        return std::unexpected(session::SessionEstablishmentError(Encryption(Encryption::Kind::PayloadTooLarge)));
    }
    // The sender's ephemeral value was fixed when the session was set up, so the payload's header
    // is checked against the record rather than used to derive a new key.
    const crypto::SessionCipherRecord& record = active.record().cipher;
    if (auto checked = crypto::detail::check_sealed_from(record.ephemeral, sealed); !checked) {
        return std::unexpected(session::SessionEstablishmentError(std::move(checked.error())));
    }
    crypto::GcmNonce nonce;
    // The nonce follows the first 32 bytes of the sealed payload, and the ciphertext with its tag
    // starts after the whole header.
    std::copy_n(sealed.begin() + 32, nonce.size(), nonce.begin());
    const auto body = sealed.subspan(crypto::kSealedHeaderSize);
    // The output is the body less its tag: a 116-byte body with a 16-byte tag gives 100 bytes. The
    // subtraction is unsigned and relies on a body no shorter than the tag, so the header check
    // has to stay ahead of it.
    auto plaintext = wire::take_recycled_bytes(body.size() - crypto::kGcmTagSize);
    if (!record.cipher.open(nonce, body, plaintext)) {
        // On a failed tag the buffer goes back to the pool and the caller sees only the error,
        // never the buffer's contents.
        wire::recycle_bytes(std::move(plaintext));
        return std::unexpected(session::SessionEstablishmentError(Encryption(Encryption::Kind::AuthenticationFailed)));
    }
    return plaintext;
}

// A session runs from its owner to its recipient under the process-wide
// peer-session context; anything else is a session of another kind or for
// another pair of identities.
bool binding_matches(const session::AuthenticatedSession& found, const session::SessionEnvelope& envelope,
                     const SessionReceivingContext& context) {
    const session::SessionBinding& binding = found.binding();
    // The null test on accepted() belongs to the match: receive_session_envelope dereferences that
    // pointer when it verifies the proof, and relies on this function having returned true.
    return binding.owner == envelope.owner_key.bytes() && binding.recipient == context.identity->public_key().bytes() &&
           binding.context == circuit::peer_session_context().second && found.accepted() != nullptr;
}

// Routing and identity of a control envelope: exactly what a peer's
// control to this identity looks like.
bool control_routing_valid(const SessionReceivingContext& context, const wire::EnvelopeView& view,
                           const wire::BlockView& block) {
    // A missing time-to-live and an explicit 0 both pass, while 1 fails. The route count is tested
    // before entry 0 is read, so an empty route is refused without touching it.
    return view.cmd == relay::protocol::kPeerSessionControlCommand && view.target == context.identity_text &&
           (!view.ttl || *view.ttl == 0) && !view.circuit_hop && !view.circuit_proof &&
           block.pub_key() == view.pub_key && block.route_count() == 1 && !block.route_entry(0).empty() &&
           circuit::signed_timestamp_in_tolerance(block.timestamp(), context.wall_clock());
}

}  // namespace

std::expected<AuthenticatedSessionPacket, SessionReceiveError> receive_session_envelope(
    const SessionReceivingContext& context, const session::SessionEnvelope& envelope,
    const relay::access_control::AccessControl& access, std::uint64_t wire_length) {
    if (auto stage = session::check_recipient_stage(envelope, context.recipient_stage); !stage) {
        return refuse(E::Envelope{std::move(stage.error())});
    }
    if (!relay::access_control::is_identity_allowed(access, envelope.owner)) return refuse(E::OwnerDenied{});
    // The decoder admits the canonical text alone; an envelope made any
    // other way is held to the same.
    if (envelope.owner.size() != crypto::kIdentityTextLength) {
        // Besides refusing a non-canonical owner, this length bounds the fixed-size copy of the
        // owner text into the packet at the end.
        return refuse(E::Envelope{session::SessionEnvelopeError{session::SessionEnvelopeError::InvalidOwner{}}});
    }
    const wire::BlockView& block = envelope.block;
    if (!circuit::signed_timestamp_in_tolerance(block.timestamp(), context.wall_clock())) {
        return refuse(E::TimestampOutsideTolerance{});
    }
    const auto proof = session::endpoint_proof(envelope);
    if (!proof) return refuse(E::Envelope{proof.error()});
    // The id comes from a proof not yet verified, so it serves only to find a session. The binding
    // check and verify_session_packet then tie that session to this envelope.
    auto found = circuit::require_active_session(*context.peer_sessions, proof->session_id);
    if (!found) return refuse(E::PeerSession{std::move(found.error())});
    std::shared_ptr<session::AuthenticatedSession>& active = *found;
    if (!binding_matches(*active, envelope, context)) return refuse(E::BindingMismatch{});
    // Only a difficulty that cannot be read is refused here; whether the block meets it is the
    // next check.
    if (auto difficulty = block.difficulty(); !difficulty) return refuse(E::Difficulty{std::move(difficulty.error())});
    if (!wire::block_has_valid_proof(block)) return refuse(E::ProofOfWorkInvalid{});

    const session::SessionInstant now = context.peer_sessions->clock->now();
    // The proof is checked against this block's digest, so it cannot be carried over to another
    // block. The number is returned but not committed: if the opening below fails, the replay
    // window is unchanged.
    const auto sequence = session::verify_session_packet(*active->accepted(), *proof,
                                                         session::SessionPacketContext{envelope.block_digest}, now);
    if (!sequence) return refuse(E::Authentication{sequence.error()});
    const auto data = block.data();
    // An empty payload gets its own error instead of showing up as a failed decryption.
    if (data.empty()) return refuse(E::PayloadMissing{});
    auto plaintext = open_into_recycled(*active, data);
    if (!plaintext) return refuse(E::Authentication{std::move(plaintext.error())});

    auto sampled = trace_sample(envelope.block_digest);
    if (sampled) trace_decrypted(*sampled, *plaintext);
    // The plaintext stays with the session that opened it.
    AuthenticatedSessionPacket packet{
        .owner = {},
        .opened = {std::move(*plaintext), nullptr, *sequence},
        .session_expiry = active->expiry(),
        .session_context = active->binding().context,
        .session_id = active->session_id(),
        .download_pacing = context.download_pacing,
        .wire_length = wire_length,
        .block_timestamp = block.timestamp(),
        .trace_sample = sampled,
        .wall_clock = context.wall_clock,
    };
    // Copies as many characters as the packet's array holds, not as many as the envelope has,
    // which is why the length was checked earlier.
    std::copy_n(envelope.owner.begin(), packet.owner.size(), packet.owner.begin());
    // Moved last, because active refers to the pointer inside found and the initialiser above
    // still reads the expiry, context and id through it. Until this line the packet's session
    // handle is null.
    packet.opened.session = std::move(active);
    return packet;
}

std::expected<std::optional<std::vector<std::uint8_t>>, SessionReceiveError> receive_peer_session_control(
    const SessionReceivingContext& context, const session::PeerControlEnvelope& envelope,
    const relay::access_control::AccessControl& access) {
    if (!relay::access_control::is_identity_allowed(access, envelope.sender.text())) {
        return refuse(E::ControlOwnerDenied{});
    }
    const wire::EnvelopeView& view = envelope.envelope.envelope;
    const auto block = wire::parse_block_view(view.data);
    // A block that does not parse is reported as ControlRouting too, and the test order keeps it
    // from being dereferenced.
    if (!block || !control_routing_valid(context, view, *block)) return refuse(E::ControlRouting{});
    if (!context.pow_policy) return refuse(E::PowPolicyUnavailable{"no proof-of-work policy"});
    const IdentityPowPolicy& policy = *context.pow_policy;
    // Two separate failures end in PowPolicyUnavailable: a null pointer gets the fixed text above,
    // a policy that failed to build passes on its own reason.
    if (!policy) return refuse(E::PowPolicyUnavailable{policy.error()});
    auto claimed = block->difficulty();
    if (!claimed) return refuse(E::Difficulty{std::move(claimed.error())});
    // The claimed difficulty is judged by the identity's policy for this command, with no
    // handshake role, before any decryption is spent on the payload.
    if (auto enough = relay::pow::check_claimed_difficulty(*policy, relay::protocol::kPeerSessionControlCommand,
                                                           relay::pow::HandshakeRole::NoRole, std::nullopt, *claimed);
        !enough) {
        return refuse(E::PowPolicy{std::move(enough.error())});
    }
    // The signer's key was parsed from the author's text by the envelope
    // check that made `sender`.
    const auto data = block->data();
    if (data.empty()) return refuse(E::ControlPayloadMissing{});
    auto control = crypto::open_as_identity(*context.identity, data);
    if (!control) return refuse(E::ControlDecryption{control.error().message()});
    // Everything before this only reads; this call is where the control can affect the manager's
    // sessions, so new refusals belong above it.
    auto handled = circuit::handle_peer_session_control(*context.peer_sessions, envelope.sender, *control);
    if (!handled) return refuse(E::PeerSession{std::move(handled.error())});
    // An empty optional means the control was handled and needs no reply, which is different from
    // the error returns above.
    return std::move(*handled);
}

}  // namespace korvane::corvat::client
