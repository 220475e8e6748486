#include "relay/session/session_authentication.hpp"

#include <algorithm>
#include <limits>

#include <flatbuffers/flatbuffers.h>

#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/domain_labels.hpp"
#include "relay/crypto/hkdf_sha256.hpp"
#include "relay/crypto/secure_random.hpp"
#include "relay/schema/generated/session_authentication_bfbs_generated.h"
#include "relay/schema/generated/session_authentication_generated.h"
#include "wire/field_views.hpp"

namespace korvane::relay::session {
namespace {

using Error = SessionEstablishmentError;
using Kind = SessionEstablishmentError::Kind;

std::span<const std::uint8_t> label_bytes(std::string_view label) {
    return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

const korvane::wire::BufferFormat& certificate_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<schema::SessionCertificateBinarySchema>(
        "korvane.relay.schema.SessionCertificate");
    return format;
}

const korvane::wire::BufferFormat& establishment_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<schema::SessionCertificateBinarySchema>(
        "korvane.relay.schema.SessionEstablishment");
    return format;
}

template <std::size_t N>
bool equals(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& expected) {
    return bytes.size() == N && std::equal(bytes.begin(), bytes.end(), expected.begin());
}

template <std::size_t N>
std::array<std::uint8_t, N> to_array(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin(), N, out.begin());
    return out;
}

template <typename T>
void put_le(std::uint8_t* at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace

std::optional<SessionInstant> expiry_after(SessionInstant now, SessionLifetime lifetime) {
    using Rep = SessionClock::duration::rep;
    const unsigned __int128 nanos =
        static_cast<unsigned __int128>(lifetime.seconds) * 1'000'000'000u + lifetime.nanoseconds;
    if (nanos == 0) {
        return std::nullopt;
    }
    const auto step = std::chrono::duration_cast<SessionClock::duration>(std::chrono::nanoseconds(1)).count();
    if (step != 1) {
        return std::nullopt;  // the clock's tick is not a nanosecond; never the case on Linux
    }
    const Rep start = now.time_since_epoch().count();
    if (start < 0 || nanos > static_cast<unsigned __int128>(std::numeric_limits<Rep>::max() - start)) {
        return std::nullopt;
    }
    return now + SessionClock::duration(static_cast<Rep>(nanos));
}

std::expected<SessionKeys, crypto::EncryptionError> derive_session_keys(const crypto::SecretBytes<32>& shared_secret,
                                                                        const Bytes32& salt) {
    static constexpr Bytes32 kZero{};
    if (crypto::constant_time_equal(shared_secret.span(), kZero)) {
        return std::unexpected(crypto::EncryptionError::Kind::NonContributoryKey);
    }
    SessionKeys keys;
    if (!crypto::hkdf_sha256(shared_secret.span(), {}, label_bytes(crypto::labels::kAesKey),
                             keys.encryption_key.span()) ||
        !crypto::hkdf_sha256(shared_secret.span(), salt, label_bytes(crypto::labels::kSessionAuthenticationMac),
                             keys.mac_key.span())) {
        return std::unexpected(crypto::EncryptionError::Kind::KeyDerivationFailed);
    }
    return keys;
}

std::array<std::uint8_t, 160> session_binding_record(const SessionBinding& binding, std::uint64_t sequence,
                                                     const std::optional<SessionPacketContext>& context,
                                                     SessionTagKind kind) {
    std::array<std::uint8_t, 160> record{};
    std::uint8_t* r = record.data();
    put_le<std::uint16_t>(r, 1);
    r[2] = binding.role;
    r[3] = static_cast<std::uint8_t>(kind);
    std::copy(binding.establishment_digest.begin(), binding.establishment_digest.end(), r + 4);
    std::copy(binding.session_id.begin(), binding.session_id.end(), r + 36);
    put_le<std::uint64_t>(r + 72, sequence);
    r[157] = 1;  // item E absent
    if (context) {
        std::copy(context->a.begin(), context->a.end(), r + 80);
        if (context->b) {
            r[112] = 1;
            put_le<std::uint16_t>(r + 114, *context->b);
        }
        if (context->c) {
            r[116] = 1;
            put_le<std::uint32_t>(r + 120, *context->c);
        }
        if (context->d) {
            r[124] = 1;
            std::copy(context->d->begin(), context->d->end(), r + 125);
        }
        if (context->e) {
            r[157] = 0;
            put_le<std::uint16_t>(r + 158, *context->e);
        }
    }
    return record;
}

std::expected<Bytes32, Error> session_authentication_tag(const SessionBinding& binding, std::uint64_t sequence,
                                                         const std::optional<SessionPacketContext>& context,
                                                         SessionTagKind kind) {
    if (kind == SessionTagKind::PacketProof) {
        const bool has_d = context && context->d;
        const bool has_e = context && context->e;
        const bool want = binding.role != 0;
        if (has_d != want || has_e != want) {
            return std::unexpected(Kind::BindingMismatch);
        }
    }
    const auto record = session_binding_record(binding, sequence, context, kind);
    return crypto::blake3_keyed_hash(binding.mac_key.span(), record);
}

std::expected<void, Error> check_session_authentication_tag(const SessionBinding& binding,
                                                            std::span<const std::uint8_t> expected,
                                                            std::uint64_t sequence,
                                                            const std::optional<SessionPacketContext>& context,
                                                            SessionTagKind kind) {
    const auto tag = session_authentication_tag(binding, sequence, context, kind);
    if (!tag) {
        return std::unexpected(tag.error());
    }
    if (!crypto::constant_time_equal(*tag, expected)) {
        return std::unexpected(Kind::AuthenticationFailed);
    }
    return {};
}

std::expected<InitiatedSession, Error> build_session_establishment(const crypto::IdentityKey& identity,
                                                                   const crypto::ParsedPublicKey& recipient,
                                                                   const SessionBindingParameters& parameters,
                                                                   const Bytes32& challenge, SessionLifetime lifetime,
                                                                   SessionInstant now) {
    const auto expiry = expiry_after(now, lifetime);
    if (!expiry) {
        return std::unexpected(Kind::InvalidLifetime);
    }
    const crypto::X25519Secret ephemeral = crypto::generate_x25519_secret();
    const crypto::X25519PublicKey ephemeral_public = crypto::x25519_public_key(ephemeral);
    Bytes32 session_id{};
    crypto::fill_secure_random(session_id);

    flatbuffers::FlatBufferBuilder establishment_builder(kMaxSessionEstablishmentSize);
    {
        auto& b = establishment_builder;
        const auto network_version = b.CreateVector(kSessionNetworkVersion.data(), kSessionNetworkVersion.size());
        const auto owner = b.CreateVector(identity.public_key().bytes().data(), 32);
        const auto recipient_key = b.CreateVector(recipient.bytes().data(), 32);
        const auto ephemeral_vector = b.CreateVector(ephemeral_public.data(), 32);
        const auto challenge_vector = b.CreateVector(challenge.data(), 32);
        const auto session_id_vector = b.CreateVector(session_id.data(), 32);
        const auto context = b.CreateVector(parameters.context.data(), 32);
        schema::SessionEstablishmentBuilder table(b);
        table.add_version(1);
        table.add_network_version(network_version);
        table.add_role(parameters.role);  // omitted when 0
        table.add_owner(owner);
        table.add_recipient(recipient_key);
        table.add_ephemeral(ephemeral_vector);
        table.add_challenge(challenge_vector);
        table.add_session_id(session_id_vector);
        table.add_context(context);
        b.Finish(table.Finish());
    }
    const std::span<const std::uint8_t> establishment(establishment_builder.GetBufferPointer(),
                                                      establishment_builder.GetSize());

    const Bytes32 digest = crypto::blake3_hash(establishment);
    const auto shared = crypto::x25519_shared_secret(ephemeral, crypto::ed25519_public_to_x25519(recipient));
    auto keys = derive_session_keys(shared, digest);
    if (!keys) {
        return std::unexpected(keys.error());
    }
    SessionBinding binding{
        *expiry,         session_id,        identity.public_key().bytes(), recipient.bytes(), digest, keys->mac_key,
        parameters.role, parameters.context};
    const auto owner_confirmation =
        session_authentication_tag(binding, 0, std::nullopt, SessionTagKind::OwnerConfirmation);
    if (!owner_confirmation) {
        return std::unexpected(owner_confirmation.error());
    }
    const crypto::Ed25519Signature signature = identity.sign(establishment);

    flatbuffers::FlatBufferBuilder certificate_builder(kMaxSessionCertificateSize);
    {
        auto& b = certificate_builder;
        const auto certificate = b.CreateVector(establishment.data(), establishment.size());
        const auto signature_vector = b.CreateVector(signature.data(), signature.size());
        const auto confirmation = b.CreateVector(owner_confirmation->data(), owner_confirmation->size());
        b.Finish(schema::CreateSessionCertificate(b, certificate, signature_vector, confirmation));
    }
    std::vector<std::uint8_t> certificate(certificate_builder.GetBufferPointer(),
                                          certificate_builder.GetBufferPointer() + certificate_builder.GetSize());
    return InitiatedSession{
        SessionRecord{crypto::new_session_cipher_record(keys->encryption_key, ephemeral_public), std::move(binding)}, 0,
        std::move(certificate)};
}

std::expected<korvane::wire::VerifiedBuffer<schema::SessionEstablishment>, korvane::wire::VerifyError>
verify_session_establishment(std::span<const std::uint8_t> bytes, const korvane::wire::VerifyLimits& limits) {
    return korvane::wire::verify_root<schema::SessionEstablishment>(establishment_format(), bytes, limits);
}

std::expected<AcceptedSession, Error> read_session_certificate(const PendingSessionEstablishment& pending,
                                                               const crypto::IdentityKey& identity,
                                                               std::span<const std::uint8_t> certificate_bytes,
                                                               SessionInstant now) {
    if (now >= pending.expiry) {
        return std::unexpected(Kind::Expired);
    }
    if (identity.public_key().bytes() != pending.local_key) {
        return std::unexpected(Kind::BindingMismatch);
    }
    if (certificate_bytes.size() > kMaxSessionCertificateSize) {
        return std::unexpected(Kind::EstablishmentTooLarge);
    }
    if (certificate_bytes.size() < 4) {
        return std::unexpected(Kind::MalformedEstablishment);
    }
    const auto verified_certificate =
        korvane::wire::verify_root<schema::SessionCertificate>(certificate_format(), certificate_bytes);
    if (!verified_certificate) {
        return std::unexpected(Kind::MalformedEstablishment);
    }
    const auto* certificate = &verified_certificate->root();
    const auto establishment_bytes = korvane::wire::bytes_or_empty(certificate->certificate());
    if (establishment_bytes.size() > kMaxSessionEstablishmentSize) {
        return std::unexpected(Kind::EstablishmentTooLarge);
    }
    const auto establishment = verify_session_establishment(establishment_bytes, {});
    if (!establishment) {
        return std::unexpected(Kind::MalformedEstablishment);
    }
    const auto* e = &establishment->root();
    if (e->role() != pending.role || !equals(korvane::wire::bytes_or_empty(e->owner()), pending.expected_owner) ||
        !equals(korvane::wire::bytes_or_empty(e->recipient()), pending.local_key) ||
        !equals(korvane::wire::bytes_or_empty(e->challenge()), pending.challenge) ||
        !equals(korvane::wire::bytes_or_empty(e->context()), pending.context)) {
        return std::unexpected(Kind::BindingMismatch);
    }
    const auto ephemeral = korvane::wire::bytes_or_empty(e->ephemeral());
    const auto session_id = korvane::wire::bytes_or_empty(e->session_id());
    const auto signature = korvane::wire::bytes_or_empty(certificate->signature());
    const auto owner_confirmation = korvane::wire::bytes_or_empty(certificate->owner_confirmation());
    if (ephemeral.size() != 32 || session_id.size() != 32 || signature.size() != crypto::kEd25519SignatureSize ||
        owner_confirmation.size() != 32) {
        return std::unexpected(Kind::MalformedEstablishment);
    }
    const auto owner_key = crypto::parse_public_key_bytes(pending.expected_owner);
    if (!owner_key || !crypto::verify_ed25519_signature(*owner_key, signature, establishment_bytes)) {
        return std::unexpected(Kind::InvalidCertificate);
    }
    const auto ephemeral_public = to_array<32>(ephemeral);
    const auto shared = crypto::x25519_shared_secret(crypto::ed25519_secret_to_x25519(identity), ephemeral_public);
    const Bytes32 digest = crypto::blake3_hash(establishment_bytes);
    auto keys = derive_session_keys(shared, digest);
    if (!keys) {
        return std::unexpected(keys.error());
    }
    SessionBinding binding{
        pending.expiry, to_array<32>(session_id), pending.expected_owner, pending.local_key, digest, keys->mac_key,
        pending.role,   pending.context};
    if (auto checked = check_session_authentication_tag(binding, owner_confirmation, 0, std::nullopt,
                                                        SessionTagKind::OwnerConfirmation);
        !checked) {
        return std::unexpected(checked.error());
    }
    const auto recipient_confirmation =
        session_authentication_tag(binding, 0, std::nullopt, SessionTagKind::RecipientConfirmation);
    if (!recipient_confirmation) {
        return std::unexpected(recipient_confirmation.error());
    }
    if (now >= pending.expiry) {
        return std::unexpected(Kind::Expired);
    }
    return AcceptedSession{
        SessionRecord{crypto::new_session_cipher_record(keys->encryption_key, ephemeral_public), std::move(binding)},
        std::make_shared<ReplayWindow>(), *recipient_confirmation};
}

std::expected<EstablishedSession, Error> verify_session_confirmation_tag(InitiatedSession&& initiated,
                                                                         std::span<const std::uint8_t> tag,
                                                                         SessionInstant now) {
    InitiatedSession session = std::move(initiated);
    session.certificate = {};
    if (now >= session.record.binding.expiry) {
        return std::unexpected(Kind::Expired);
    }
    if (auto checked = check_session_authentication_tag(session.record.binding, tag, 0, std::nullopt,
                                                        SessionTagKind::RecipientConfirmation);
        !checked) {
        return std::unexpected(checked.error());
    }
    return EstablishedSession{std::move(session.record), session.next_sequence};
}

std::expected<SessionProofFields, Error> authenticate_session_packet(
    const SessionRecord& session, std::uint64_t sequence, const std::optional<SessionPacketContext>& context) {
    const auto tag = session_authentication_tag(session.binding, sequence, context, SessionTagKind::PacketProof);
    if (!tag) {
        return std::unexpected(tag.error());
    }
    return SessionProofFields{session.binding.session_id, *tag, sequence};
}

std::expected<std::uint64_t, Error> verify_session_packet(const AcceptedSession& session,
                                                          const SessionProofFields& proof,
                                                          const std::optional<SessionPacketContext>& context,
                                                          SessionInstant now) {
    const SessionBinding& binding = session.record.binding;
    if (now >= binding.expiry) {
        return std::unexpected(Kind::Expired);
    }
    if (proof.session_id != binding.session_id) {
        return std::unexpected(Kind::BindingMismatch);
    }
    if (proof.sequence >= kSessionSequenceLimit) {
        return std::unexpected(Kind::SequenceExhausted);
    }
    if (auto fresh = session.replay->check_replay(proof.sequence); !fresh) {
        return std::unexpected(fresh.error());
    }
    if (auto checked =
            check_session_authentication_tag(binding, proof.tag, proof.sequence, context, SessionTagKind::PacketProof);
        !checked) {
        return std::unexpected(checked.error());
    }
    return proof.sequence;
}

}  // namespace korvane::relay::session
