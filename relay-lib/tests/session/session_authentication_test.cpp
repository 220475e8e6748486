#include "relay/session/session_authentication.hpp"

#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include "crypto/test_peers.hpp"
#include "relay/schema/generated/session_authentication_generated.h"

namespace korvane::relay::session {
namespace {

using crypto::testing::from_hex;
using crypto::testing::python_peer;
using crypto::testing::run_with_input;
using crypto::testing::seeded_identity;
using crypto::testing::TempFile;
using crypto::testing::to_hex;
using K = SessionEstablishmentError::Kind;
using namespace std::chrono_literals;

Bytes32 filled(std::uint8_t value) {
    Bytes32 out{};
    out.fill(value);
    return out;
}

std::string trimmed(std::string text) {
    text.erase(text.find_first_of(" \n"));
    return text;
}

// Establishment fields as a test wants to send them, valid by default.
struct EstablishmentFields {
    std::optional<std::uint16_t> version = 1;
    std::vector<std::uint8_t> network_version = {0, 1, 0xA8};
    std::uint8_t role = 0;
    std::vector<std::uint8_t> owner, recipient, ephemeral, challenge, session_id, context;
};

std::vector<std::uint8_t> build_establishment(const EstablishmentFields& f) {
    flatbuffers::FlatBufferBuilder b;
    const auto nv = b.CreateVector(f.network_version);
    const auto owner = b.CreateVector(f.owner);
    const auto recipient = b.CreateVector(f.recipient);
    const auto ephemeral = b.CreateVector(f.ephemeral);
    const auto challenge = b.CreateVector(f.challenge);
    const auto session_id = b.CreateVector(f.session_id);
    const auto context = b.CreateVector(f.context);
    b.Finish(schema::CreateSessionEstablishment(b, f.version.value_or(0), nv, f.role, owner, recipient, ephemeral,
                                                challenge, session_id, context));
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

std::vector<std::uint8_t> build_certificate(std::span<const std::uint8_t> establishment,
                                            std::span<const std::uint8_t> signature,
                                            std::span<const std::uint8_t> confirmation) {
    flatbuffers::FlatBufferBuilder b;
    const auto c = b.CreateVector(establishment.data(), establishment.size());
    const auto s = b.CreateVector(signature.data(), signature.size());
    const auto o = b.CreateVector(confirmation.data(), confirmation.size());
    b.Finish(schema::CreateSessionCertificate(b, c, s, o));
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The establishment bytes inside a certificate.
std::vector<std::uint8_t> establishment_of(std::span<const std::uint8_t> certificate) {
    const auto* root = flatbuffers::GetRoot<schema::SessionCertificate>(certificate.data());
    return {root->certificate()->begin(), root->certificate()->end()};
}

class SessionExchange : public ::testing::Test {
protected:
    crypto::IdentityKey owner = seeded_identity(31);
    crypto::IdentityKey recipient = seeded_identity(32);
    crypto::IdentityKey stranger = seeded_identity(33);
    SessionInstant now = SessionInstant(1000s);
    SessionBindingParameters parameters{0, filled(0xC0)};

    PendingSessionEstablishment pending(std::uint8_t role = 0) const {
        return {now + 30s,   owner.public_key().bytes(), recipient.public_key().bytes(), filled(0xCC), role,
                filled(0xC0)};
    }

    InitiatedSession initiate(std::uint8_t role = 0) const {
        auto initiated = build_session_establishment(owner, recipient.public_key(), {role, filled(0xC0)}, filled(0xCC),
                                                     {20, 0}, now);
        EXPECT_TRUE(initiated) << initiated.error().message();
        return std::move(*initiated);
    }

    // A certificate for the pending establishment with some fields changed,
    // signed by `signer`; the confirmation is random, so only checks before
    // the confirmation can pass.
    std::vector<std::uint8_t> crafted(const std::function<void(EstablishmentFields&)>& change,
                                      const crypto::IdentityKey* signer = nullptr) const {
        const auto own = owner.public_key().bytes();
        const auto to = recipient.public_key().bytes();
        EstablishmentFields f;
        f.owner.assign(own.begin(), own.end());
        f.recipient.assign(to.begin(), to.end());
        f.ephemeral.assign(32, 9);
        f.challenge.assign(32, 0xCC);
        f.session_id.assign(32, 7);
        f.context.assign(32, 0xC0);
        change(f);
        const auto establishment = build_establishment(f);
        const auto signature = (signer ? *signer : owner).sign(establishment);
        const std::vector<std::uint8_t> confirmation(32, 1);
        return build_certificate(establishment, signature, confirmation);
    }
};

TEST_F(SessionExchange, FullExchangeThenPacketProofs) {
    InitiatedSession initiated = initiate();
    auto accepted = read_session_certificate(pending(), recipient, initiated.certificate, now + 1s);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(accepted->record.binding.session_id, initiated.record.binding.session_id);
    EXPECT_EQ(accepted->record.binding.mac_key, initiated.record.binding.mac_key);
    EXPECT_EQ(accepted->record.cipher.ephemeral, initiated.record.cipher.ephemeral);

    auto established =
        verify_session_confirmation_tag(std::move(initiated), accepted->recipient_confirmation, now + 2s);
    ASSERT_TRUE(established) << established.error().message();

    const SessionPacketContext context{filled(0xB1)};
    for (std::uint64_t sequence = 0; sequence < 50; ++sequence) {
        const auto proof = authenticate_session_packet(established->record, sequence, context);
        ASSERT_TRUE(proof);
        const auto verified = verify_session_packet(*accepted, *proof, context, now + 3s);
        ASSERT_TRUE(verified) << verified.error().message();
        ASSERT_TRUE(accepted->replay->accept_sequence(*verified));
        // The same proof again, or under another packet's context, fails.
        EXPECT_EQ(verify_session_packet(*accepted, *proof, context, now + 3s).error(), K::Replay);
    }
    const auto late = authenticate_session_packet(established->record, 60, context).value();
    EXPECT_EQ(verify_session_packet(*accepted, late, SessionPacketContext{filled(0xB2)}, now + 3s).error(),
              K::AuthenticationFailed);
    ASSERT_TRUE(accepted->replay->retire_replay_window());
    EXPECT_EQ(verify_session_packet(*accepted, late, context, now + 3s).error(), K::Retired);

    // Payloads sealed under one end's session cipher open under the other's.
    const crypto::GcmNonce nonce{};
    const std::vector<std::uint8_t> plaintext(100, 0x42);
    std::vector<std::uint8_t> sealed(plaintext.size() + 16);
    ASSERT_TRUE(established->record.cipher.cipher.seal(nonce, plaintext, sealed));
    std::vector<std::uint8_t> opened(plaintext.size());
    ASSERT_TRUE(accepted->record.cipher.cipher.open(nonce, sealed, opened));
    EXPECT_EQ(opened, plaintext);
}

TEST_F(SessionExchange, KeysAndConfirmationMatchIndependentDerivation) {
    const InitiatedSession initiated = initiate();
    const auto establishment = establishment_of(initiated.certificate);
    const auto* e = flatbuffers::GetRoot<schema::SessionEstablishment>(establishment.data());
    const std::vector<std::uint8_t> ephemeral(e->ephemeral()->begin(), e->ephemeral()->end());

    const std::string digest = trimmed(run_with_input("b3sum --no-names", establishment));
    EXPECT_EQ(to_hex(initiated.record.binding.establishment_digest), digest);

    // Python: X25519 of the recipient's converted secret and the ephemeral
    // key, then both HKDF expansions.
    const std::string script = R"(
import hashlib, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
seed, ephemeral, digest = (bytes.fromhex(a) for a in sys.argv[1:4])
h = bytearray(hashlib.sha512(seed).digest()[:32]); h[0] &= 248; h[31] &= 63; h[31] |= 64
shared = X25519PrivateKey.from_private_bytes(bytes(h)).exchange(X25519PublicKey.from_public_bytes(ephemeral))
enc = HKDF(hashes.SHA256(), 32, None, b"pirvola-aes-key-v1").derive(shared)
mac = HKDF(hashes.SHA256(), 32, digest, b"pirvola-session-authentication-mac-v1").derive(shared)
print(mac.hex(), AESGCM(enc).encrypt(bytes(12), b"session payload", None).hex())
)";
    const TempFile script_file(std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
    const std::string out = run_with_input(std::string(KORVANE_PYTHON) + " '" + script_file.path() + "' " +
                                               to_hex(recipient.seed().span()) + " " + to_hex(ephemeral) + " " + digest,
                                           std::string_view());
    const std::string mac_hex = out.substr(0, 64);
    const auto sealed = from_hex(out.substr(65, out.find('\n') - 65));
    EXPECT_EQ(to_hex(initiated.record.binding.mac_key.span()), mac_hex);
    std::vector<std::uint8_t> opened(sealed.size() - 16);
    ASSERT_TRUE(initiated.record.cipher.cipher.open(crypto::GcmNonce{}, sealed, opened));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), "session payload");

    // The owner confirmation is keyed BLAKE3 of the 160-byte record.
    const auto record =
        session_binding_record(initiated.record.binding, 0, std::nullopt, SessionTagKind::OwnerConfirmation);
    const TempFile record_file(record);
    const std::string tag = trimmed(run_with_input("b3sum --no-names --keyed '" + record_file.path() + "'",
                                                   initiated.record.binding.mac_key.span()));
    const auto* c = flatbuffers::GetRoot<schema::SessionCertificate>(initiated.certificate.data());
    EXPECT_EQ(to_hex(std::span(c->owner_confirmation()->data(), 32)), tag);
    // And the certificate's signature is the owner's over the establishment.
    EXPECT_TRUE(
        crypto::verify_ed25519_signature(owner.public_key(), std::span(c->signature()->data(), 64), establishment));
}

TEST(SessionBindingRecord, GoldenBytes) {
    SessionBinding binding;
    binding.role = 3;
    binding.establishment_digest = filled(0xD1);
    binding.session_id = filled(0x5E);
    SessionPacketContext context{filled(0xAA), 0x1234, 0x89ABCDEF, filled(0xDD), 0xBEEF};
    const auto full = session_binding_record(binding, 0x0102030405060708, context, SessionTagKind::PacketProof);
    const std::string expected_full =
        "0100"
        "03"
        "00" +
        std::string(64, 'd').replace(0, 64, to_hex(filled(0xD1))) + to_hex(filled(0x5E)) +
        "00000000"
        "0807060504030201" +
        to_hex(filled(0xAA)) +
        "01"
        "00"
        "3412"
        "01"
        "000000"
        "efcdab89"
        "01" +
        to_hex(filled(0xDD)) +
        "00"
        "efbe";
    EXPECT_EQ(to_hex(full), expected_full);

    const auto confirmation = session_binding_record(binding, 0, std::nullopt, SessionTagKind::RecipientConfirmation);
    const std::string expected_confirmation =
        "0100"
        "03"
        "02" +
        to_hex(filled(0xD1)) + to_hex(filled(0x5E)) + std::string(2 * 89, '0') +
        "01"
        "0000";
    EXPECT_EQ(to_hex(confirmation), expected_confirmation);
}

TEST_F(SessionExchange, Lifetimes) {
    EXPECT_EQ(build_session_establishment(owner, recipient.public_key(), parameters, filled(1), {0, 0}, now).error(),
              K::InvalidLifetime);
    EXPECT_TRUE(build_session_establishment(owner, recipient.public_key(), parameters, filled(1), {0, 1}, now));
    EXPECT_EQ(build_session_establishment(owner, recipient.public_key(), parameters, filled(1),
                                          {std::numeric_limits<std::uint64_t>::max(), 0}, now)
                  .error(),
              K::InvalidLifetime);
}

TEST_F(SessionExchange, RecipientRefusals) {
    const InitiatedSession initiated = initiate();
    PendingSessionEstablishment wrong_local = pending();
    wrong_local.local_key = stranger.public_key().bytes();
    std::vector<std::uint8_t> oversized = initiated.certificate;
    oversized.resize(2049);
    std::vector<std::uint8_t> garbage(100, 0xFF);
    std::vector<std::uint8_t> long_establishment =
        build_certificate(std::vector<std::uint8_t>(1025, 0), std::vector<std::uint8_t>(64), Bytes32{});

    struct Case {
        const char* name;
        std::vector<std::uint8_t> certificate;
        K expected;
        PendingSessionEstablishment pending;
        SessionInstant at;
    };
    const auto p = pending();
    const std::vector<Case> cases = {
        {"pending expired", initiated.certificate, K::Expired, p, p.expiry},
        {"not our key", initiated.certificate, K::BindingMismatch, wrong_local, now},
        {"over 2048 bytes", oversized, K::EstablishmentTooLarge, p, now},
        {"under 4 bytes", {1, 2, 3}, K::MalformedEstablishment, p, now},
        {"not a certificate", garbage, K::MalformedEstablishment, p, now},
        {"establishment over 1024 bytes", long_establishment, K::EstablishmentTooLarge, p, now},
        {"establishment garbage",
         build_certificate(std::vector<std::uint8_t>(40, 0xFF), std::vector<std::uint8_t>(64), Bytes32{}),
         K::MalformedEstablishment, p, now},
        {"role differs", crafted([](auto& f) { f.role = 2; }), K::BindingMismatch, p, now},
        {"owner 31 bytes", crafted([](auto& f) { f.owner.pop_back(); }), K::BindingMismatch, p, now},
        {"other challenge", crafted([](auto& f) { f.challenge[0] ^= 1; }), K::BindingMismatch, p, now},
        {"other context", crafted([](auto& f) { f.context[5] ^= 1; }), K::BindingMismatch, p, now},
        {"other recipient", crafted([&](auto& f) { f.recipient.assign(32, 0); }), K::BindingMismatch, p, now},
        {"ephemeral 31 bytes", crafted([](auto& f) { f.ephemeral.pop_back(); }), K::MalformedEstablishment, p, now},
        {"session id 33 bytes", crafted([](auto& f) { f.session_id.push_back(0); }), K::MalformedEstablishment, p, now},
        {"signed by a stranger", crafted([](auto&) {}, &stranger), K::InvalidCertificate, p, now},
        {"wrong confirmation", crafted([](auto&) {}), K::AuthenticationFailed, p, now},
        {"other versions still read", crafted([](auto& f) {
             f.version = 7;
             f.network_version = {0, 1, 0xA9};
         }),
         K::AuthenticationFailed, p, now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = read_session_certificate(c.pending, recipient, c.certificate, c.at);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
    }
}

TEST_F(SessionExchange, ConfirmationRefusals) {
    InitiatedSession a = initiate();
    const auto accepted = read_session_certificate(pending(), recipient, a.certificate, now).value();
    // The owner's own confirmation differs in the kind byte only.
    const auto* c = flatbuffers::GetRoot<schema::SessionCertificate>(a.certificate.data());
    const std::vector<std::uint8_t> owner_confirmation(c->owner_confirmation()->begin(),
                                                       c->owner_confirmation()->end());
    EXPECT_EQ(verify_session_confirmation_tag(std::move(a), owner_confirmation, now).error(), K::AuthenticationFailed);

    InitiatedSession b = initiate();
    const auto accepted_b = read_session_certificate(pending(), recipient, b.certificate, now).value();
    EXPECT_EQ(verify_session_confirmation_tag(std::move(b), accepted_b.recipient_confirmation, now + 20s).error(),
              K::Expired);
}

TEST_F(SessionExchange, PacketProofRules) {
    for (const std::uint8_t role : {std::uint8_t{0}, std::uint8_t{4}}) {
        SCOPED_TRACE(static_cast<int>(role));
        InitiatedSession initiated = initiate(role);
        const auto accepted = read_session_certificate(pending(role), recipient, initiated.certificate, now).value();
        const auto established =
            verify_session_confirmation_tag(std::move(initiated), accepted.recipient_confirmation, now).value();
        SessionPacketContext plain{filled(1)};
        SessionPacketContext with_d_e{filled(1), std::nullopt, std::nullopt, filled(2), 7};
        const auto& good = role == 0 ? plain : with_d_e;
        const auto& bad = role == 0 ? with_d_e : plain;
        EXPECT_EQ(authenticate_session_packet(established.record, 0, bad).error(), K::BindingMismatch);

        auto last = authenticate_session_packet(established.record, kSessionSequenceLimit - 1, good).value();
        EXPECT_EQ(verify_session_packet(accepted, last, good, now).value(), kSessionSequenceLimit - 1);
        auto exhausted = authenticate_session_packet(established.record, kSessionSequenceLimit, good).value();
        EXPECT_EQ(verify_session_packet(accepted, exhausted, good, now).error(), K::SequenceExhausted);
        exhausted.session_id[0] ^= 1;
        EXPECT_EQ(verify_session_packet(accepted, exhausted, good, now).error(), K::BindingMismatch);
        EXPECT_EQ(verify_session_packet(accepted, last, good, accepted.record.binding.expiry).error(), K::Expired);
        EXPECT_EQ(verify_session_packet(accepted, last, bad, now).error(), K::BindingMismatch);
    }
}

}  // namespace
}  // namespace korvane::relay::session
