// Session authentication: turns two relay identities into a short-lived,
// mutually authenticated session with an encryption key and a MAC key. The
// initiator (the session's owner) proposes the session in a signed
// certificate; the recipient answers with a confirmation tag; afterwards every
// packet carries a per-hop proof (session id, sequence, tag). Used for circuit
// hop sessions and end-to-end peer sessions.
//
// Time comes from the caller (`now`, monotonic); randomness (ephemeral key,
// session id) from the per-thread secure generator.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "relay/crypto/identity_key.hpp"
#include "relay/crypto/key_exchange.hpp"
#include "relay/crypto/session_cipher_record.hpp"
#include "relay/session/replay_window.hpp"
#include "relay/session/session_establishment_error.hpp"
#include "wire/verified_buffer.hpp"

// Generated from session_authentication.fbs and only declared here: code that reads these
// tables includes their generated header itself.
namespace korvane::relay::schema {
struct SessionEstablishment;
}  // namespace korvane::relay::schema

namespace korvane::relay::session {

using SessionClock = std::chrono::steady_clock;
using SessionInstant = SessionClock::time_point;
using Bytes32 = std::array<std::uint8_t, 32>;
using MacKey = crypto::SecretBytes<32>;

// The network version that session establishments and peer-session control
// messages carry.
inline constexpr std::array<std::uint8_t, 3> kSessionNetworkVersion = {0x00, 0x01, 0xA8};
inline constexpr std::size_t kMaxSessionCertificateSize = 2048;
inline constexpr std::size_t kMaxSessionEstablishmentSize = 1024;
// Sequence numbers of packet proofs stay below 2^22.
inline constexpr std::uint64_t kSessionSequenceLimit = std::uint64_t{1} << 22;

struct SessionLifetime {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

// now + lifetime on the monotonic clock, or nothing when the lifetime is zero
// or the sum does not fit the clock.
std::optional<SessionInstant> expiry_after(SessionInstant now, SessionLifetime lifetime);

// What the caller binds a session to: its role and a 32-byte context.
struct SessionBindingParameters {
    std::uint8_t role = 0;
    Bytes32 context{};
};

struct SessionKeys {
    crypto::AesKey encryption_key;
    MacKey mac_key;
};

// The same at both ends: owner is always the initiator.
struct SessionBinding {
    SessionInstant expiry;
    Bytes32 session_id{};
    crypto::PublicKeyBytes owner{};
    crypto::PublicKeyBytes recipient{};
    Bytes32 establishment_digest{};
    MacKey mac_key;
    std::uint8_t role = 0;
    Bytes32 context{};
};

// Packet fields bound into a packet proof. Item A is always present; items D
// and E go together with a non-zero role.
struct SessionPacketContext {
    Bytes32 a{};
    std::optional<std::uint16_t> b{};
    std::optional<std::uint32_t> c{};
    std::optional<Bytes32> d{};
    std::optional<std::uint16_t> e{};
};

enum class SessionTagKind : std::uint8_t {
    PacketProof = 0,
    OwnerConfirmation = 1,
    RecipientConfirmation = 2,
};

struct SessionRecord {
    crypto::SessionCipherRecord cipher;
    SessionBinding binding;
};

// The initiator between sending its certificate and checking the answer.
struct InitiatedSession {
    SessionRecord record;
    std::uint64_t next_sequence = 0;
    std::vector<std::uint8_t> certificate;  // to be sent
};

// The initiator's session once the recipient confirmed it.
struct EstablishedSession {
    SessionRecord record;
    std::uint64_t next_sequence = 0;
};

// What a recipient keeps after handing out a challenge.
struct PendingSessionEstablishment {
    SessionInstant expiry;
    crypto::PublicKeyBytes expected_owner{};
    crypto::PublicKeyBytes local_key{};
    Bytes32 challenge{};
    std::uint8_t role = 0;
    Bytes32 context{};
};

// The recipient's session. The replay window is shared with whoever retires
// the session.
struct AcceptedSession {
    SessionRecord record;
    std::shared_ptr<ReplayWindow> replay;
    Bytes32 recipient_confirmation{};  // to be sent back
};

// One hop's proof of one packet, as carried in a SessionProof table.
struct SessionProofFields {
    Bytes32 session_id{};
    Bytes32 tag{};
    std::uint64_t sequence = 0;
};

// HKDF-SHA256 of the X25519 shared secret: the encryption key without salt
// under "pirvola-aes-key-v1", the MAC key with `salt` (the establishment
// digest) under "pirvola-session-authentication-mac-v1".
std::expected<SessionKeys, crypto::EncryptionError> derive_session_keys(const crypto::SecretBytes<32>& shared_secret,
                                                                        const Bytes32& salt);

// The 160-byte input of every session tag.
std::array<std::uint8_t, 160> session_binding_record(const SessionBinding& binding, std::uint64_t sequence,
                                                     const std::optional<SessionPacketContext>& context,
                                                     SessionTagKind kind);

// Keyed BLAKE3 (the MAC key) of the binding record. For packet proofs the
// context must carry items D and E exactly when the role is non-zero.
std::expected<Bytes32, SessionEstablishmentError> session_authentication_tag(
    const SessionBinding& binding, std::uint64_t sequence, const std::optional<SessionPacketContext>& context,
    SessionTagKind kind);

// Compares all 32 bytes in constant time: AuthenticationFailed when they differ.
std::expected<void, SessionEstablishmentError> check_session_authentication_tag(
    const SessionBinding& binding, std::span<const std::uint8_t> expected, std::uint64_t sequence,
    const std::optional<SessionPacketContext>& context, SessionTagKind kind);

// The initiator's first step: a signed establishment in a certificate.
std::expected<InitiatedSession, SessionEstablishmentError> build_session_establishment(
    const crypto::IdentityKey& identity, const crypto::ParsedPublicKey& recipient,
    const SessionBindingParameters& binding, const Bytes32& challenge, SessionLifetime lifetime, SessionInstant now);

// Verifies an establishment buffer (root at byte 0) and returns its table,
// read in place from `bytes` when they are aligned for it, else from a copy
// the result keeps.
std::expected<korvane::wire::VerifiedBuffer<schema::SessionEstablishment>, korvane::wire::VerifyError>
verify_session_establishment(std::span<const std::uint8_t> bytes, const korvane::wire::VerifyLimits& limits);

// The recipient's step: checks the certificate against what it expects,
// derives the keys and prepares its confirmation.
std::expected<AcceptedSession, SessionEstablishmentError> read_session_certificate(
    const PendingSessionEstablishment& pending, const crypto::IdentityKey& identity,
    std::span<const std::uint8_t> certificate_bytes, SessionInstant now);

// The initiator's last step; the initiated session is consumed whatever the
// outcome.
std::expected<EstablishedSession, SessionEstablishmentError> verify_session_confirmation_tag(
    InitiatedSession&& initiated, std::span<const std::uint8_t> tag, SessionInstant now);

// The proof of one packet under the session (kind-0 tag).
std::expected<SessionProofFields, SessionEstablishmentError> authenticate_session_packet(
    const SessionRecord& session, std::uint64_t sequence, const std::optional<SessionPacketContext>& context);

// Checks a received packet proof; returns its sequence. Recording the
// sequence (ReplayWindow::accept_sequence) is the caller's next step, once the
// packet itself is accepted.
std::expected<std::uint64_t, SessionEstablishmentError> verify_session_packet(
    const AcceptedSession& session, const SessionProofFields& proof, const std::optional<SessionPacketContext>& context,
    SessionInstant now);

}  // namespace korvane::relay::session
