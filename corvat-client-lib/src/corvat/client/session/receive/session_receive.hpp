// The receiving side of end-to-end peer sessions for one registered local
// identity: whether a session packet a relay handed over may be accepted
// (recipient stage, access lists, signed timestamp, the session it names
// and its binding, proof of work, the endpoint proof), opened under the
// session and handed on as an `AuthenticatedSessionPacket`, still to be
// paced and committed (authenticated_delivery.hpp); and the peer-session
// control envelopes (command 37) peers address to the identity.
//
// Pure checks on the calling task: nothing here keeps state of its own, and
// a refused packet leaves the session, its replay window and the pacing as
// they were. Session instants come from the identity's peer-session
// manager's clock; the signed-timestamp window reads the context's wall
// clock.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"
#include "platform/text/shared_text.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/client/download_pacing/download_pacing.hpp"
#include "corvat/client/session/receive/session_receive_error.hpp"
#include "relay/access_control/access_control.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/metrics/packet_path.hpp"
#include "relay/pow/command_policy.hpp"
#include "relay/session/authenticated_peer.hpp"
#include "relay/session/authenticated_session.hpp"
#include "relay/session/session_envelope.hpp"

namespace korvane::corvat::client {

// Reads the wall clock in nanoseconds since the UNIX epoch; none when it
// cannot be read.
using WallClockReader = relay::circuit::WallNanos (*)();

// What the receive path reads of one registered local identity. The network
// layer owns it; nothing here changes it.
// An identity's proof-of-work policy, or why it could not be built.
using IdentityPowPolicy = std::expected<relay::pow::DifficultyPolicy, std::string>;

struct SessionReceivingContext {
    // The identity's key pair: its public key, and its secret key for the
    // controls sealed to it.
    std::shared_ptr<const relay::crypto::IdentityKey> identity;
    // Shared with the receiving view's copy of the text.
    platform::text::SharedText identity_text;
    relay::session::RecipientStage recipient_stage;
    // The identity's peer sessions: the table its peers' sessions are found
    // in by id, and the handler of their controls.
    std::shared_ptr<relay::circuit::PeerSessionManager> peer_sessions;
    // The identity's proof-of-work policy, or why it could not be built:
    // shared with whoever holds it (the circuit manager), not copied for
    // every packet. None counts as a policy that could not be built.
    std::shared_ptr<const IdentityPowPolicy> pow_policy;
    std::shared_ptr<DownloadPacing> download_pacing;
    WallClockReader wall_clock = relay::circuit::wall_clock_now;
};

// A packet that passed every receive check and was opened, waiting for
// download credit and its commit.
struct AuthenticatedSessionPacket {
    // The owner's identity text: always the 43-character canonical form, so
    // it is held in place.
    relay::crypto::IdentityText owner{};
    // The plaintext, the session handle and the number to commit. The
    // plaintext's storage comes from the recycled byte vectors
    // (relay/wire/recycled_buffers.hpp): a holder done with it may give it
    // back.
    relay::session::OpenedSessionPayload opened;
    relay::session::SessionInstant session_expiry;
    relay::session::Bytes32 session_context{};
    relay::session::Bytes32 session_id{};
    std::shared_ptr<DownloadPacing> download_pacing;
    std::uint64_t wire_length = 0;
    // Nanoseconds since the UNIX epoch, as the owner signed it.
    std::int64_t block_timestamp = 0;
    // The block digest, when tracing sampled the packet.
    std::optional<relay::metrics::PacketDigest> trace_sample;
    WallClockReader wall_clock = relay::circuit::wall_clock_now;

    std::string_view owner_text() const { return {owner.data(), owner.size()}; }
};

// The checks in their order; the first that fails is the error:
//  1. the recipient stage of the context;
//  2. the access lists on the owner ("session packet owner is denied by
//     access policy");
//  3. the block's signed timestamp within 9 s of the wall clock;
//  4. an endpoint proof;
//  5. the active session it names, in the identity's table;
//  6. that session's binding: owner, recipient and peer-session context;
//  7. the block's difficulty, 8. its proof of work;
//  9. the endpoint proof under the session (expiry, id, number below 2^22,
//     the replay window, the tag);
// 10. a payload, 11. opened under the session.
// `wire_length` is the packet's length as it arrived.
std::expected<AuthenticatedSessionPacket, SessionReceiveError> receive_session_envelope(
    const SessionReceivingContext& context, const relay::session::SessionEnvelope& envelope,
    const relay::access_control::AccessControl& access, std::uint64_t wire_length);

// A peer-session control addressed to the identity, from the verified
// signer of its command-37 envelope: the access lists on the signer, then
// its routing (command 37, a target equal to the identity, no time-to-live,
// no circuit fields, the block by the signer with exactly one non-empty
// route entry and a timestamp within tolerance), the claimed difficulty
// against the identity's policy, then the payload opened with the
// identity's secret key and handed to its peer-session manager; what the
// manager answers (a reply to send back, or none).
std::expected<std::optional<std::vector<std::uint8_t>>, SessionReceiveError> receive_peer_session_control(
    const SessionReceivingContext& context, const relay::session::PeerControlEnvelope& envelope,
    const relay::access_control::AccessControl& access);

}  // namespace korvane::corvat::client
