/*
 * Turns connection IDs and TLS secrets into QUIC packet and header keys, applies those keys to
 * packets, and computes Retry integrity tags. Initial keys start from an HKDF extract over the
 * connection ID; every other step is a labelled expand, which the key factories use to get key, IV
 * and header key from one secret. A sender seals the payload first and masks the header
 * afterwards, since the mask is sampled from ciphertext; a receiver goes the other way round.
 * Failures inside a library or a caller's wrong sizes go to invariant_failed, while a received
 * packet that does not open is an ordinary error result.
 */
#include "quic/protection/key_schedule.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/aes.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <optional>

#include "quic/coding/invariant.hpp"

namespace korvane::quic {

namespace {

// Both endpoints must use the same salt for a version, or they derive different Initial keys and
// cannot open each other's first packets.
constexpr std::array<std::uint8_t, 20> kSaltV1{0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 20> kSaltDraft29{0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                                    0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr std::array<std::uint8_t, 16> kRetryKeyV1{0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::array<std::uint8_t, 12> kRetryNonceV1{0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                                     0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr std::array<std::uint8_t, 16> kRetryKeyDraft29{0xcc, 0xce, 0x18, 0x7e, 0xd0, 0x9a, 0x09, 0xd0,
                                                        0x57, 0x28, 0x15, 0x5a, 0x6c, 0xb9, 0x6b, 0xe1};
constexpr std::array<std::uint8_t, 12> kRetryNonceDraft29{0xe5, 0x49, 0x30, 0xf9, 0x7f, 0x21,
                                                          0x36, 0xf0, 0x53, 0x0a, 0x8c, 0x1c};

// The hash belongs to the TLS 1.3 cipher suite, so it must agree with secret_length: 48 bytes with
// SHA384, 32 with SHA256.
const char* digest_name(AeadAlgorithm aead) {
    return aead == AeadAlgorithm::Aes256Gcm ? "SHA384" : "SHA256";
}

std::size_t key_length(AeadAlgorithm aead) {
    return aead == AeadAlgorithm::Aes128Gcm ? 16 : 32;
}

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

CipherCtx new_ctx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        invariant_failed("EVP_CIPHER_CTX_new failed");
    }
    return ctx;
}

// OpenSSL reports success as exactly 1; failures may be 0 or negative, so a plain truth test would
// let some through.
void check(int ok, const char* what) {
    if (ok != 1) {
        invariant_failed(what);
    }
}

// HKDF through OpenSSL's KDF interface, in one of its two halves.
std::vector<std::uint8_t> hkdf(int mode, const char* digest, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> salt_or_info, std::size_t out_len) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the KDF, so this one can go at once; freeing null
    // does nothing.
    EVP_KDF_free(kdf);
    if (ctx == nullptr) {
        invariant_failed("HKDF unavailable");
    }
    // Four parameters and the end marker fill the array. The entries point at mode, digest and the
    // spans instead of copying them, so all of these must live until the derivation below returns.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0);
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
    // The one span serves as salt when extracting and as info when expanding; the key slot then
    // holds the input key material or the secret.
    params[n++] = OSSL_PARAM_construct_octet_string(
        mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
        const_cast<std::uint8_t*>(salt_or_info.data()), salt_or_info.size());
    params[n] = OSSL_PARAM_construct_end();
    std::vector<std::uint8_t> out(out_len);
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    // Freed before the result is checked, so that both outcomes release the context.
    EVP_KDF_CTX_free(ctx);
    check(ok, "HKDF derivation failed");
    return out;
}

// Encodes the TLS 1.3 HkdfLabel structure: a two-byte big-endian length, the label with its own
// length byte, and an empty context. For "quic key" and 16 bytes the info is 00 10, then 0e (6 + 8
// = 14), the 14 characters of "tls13 quic key", and 00. The length is part of the info, so asking
// for another size changes all of the output and not just where it ends.
std::vector<std::uint8_t> expand_label(const char* digest, std::span<const std::uint8_t> secret, std::string_view label,
                                       std::size_t length) {
    std::vector<std::uint8_t> info;
    info.push_back(static_cast<std::uint8_t>(length >> 8));
    info.push_back(static_cast<std::uint8_t>(length));
    constexpr std::string_view kPrefix = "tls13 ";
    info.push_back(static_cast<std::uint8_t>(kPrefix.size() + label.size()));
    info.insert(info.end(), kPrefix.begin(), kPrefix.end());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(0);  // empty context
    return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, digest, secret, info, length);
}

gnutls_cipher_algorithm_t gnutls_aead(AeadAlgorithm aead) {
    switch (aead) {
        case AeadAlgorithm::Aes128Gcm: return GNUTLS_CIPHER_AES_128_GCM;
        case AeadAlgorithm::Aes256Gcm: return GNUTLS_CIPHER_AES_256_GCM;
        case AeadAlgorithm::ChaCha20Poly1305: return GNUTLS_CIPHER_CHACHA20_POLY1305;
    }
    return GNUTLS_CIPHER_AES_128_GCM;
}

// Packet protection through a GnuTLS cipher handle keyed once per key: each
// packet sets its nonce, adds its header, seals or opens its payload in
// place and takes the tag, with no per-packet parameter lookups (OpenSSL's
// generic cipher interface spends about as much again as the cipher on
// those) and no walk over vectors of buffers.
class AeadPacketKey final : public PacketKey {
public:
    // Key and IV arrive by value, so the wiping below clears this object's own copies. `iv` must
    // hold at least 12 bytes, because the copy takes the full size of iv_ unchecked.
    AeadPacketKey(AeadAlgorithm aead, std::vector<std::uint8_t> key, std::vector<std::uint8_t> iv) : aead_(aead) {
        std::memcpy(iv_.data(), iv.data(), iv_.size());
        const gnutls_datum_t datum{key.data(), static_cast<unsigned>(key.size())};
        const int rc = gnutls_cipher_init(&handle_, gnutls_aead(aead_), &datum, nullptr);
        // The handle is keyed by now and the raw key is no longer needed. Wiping before rc is
        // tested covers the failed case too.
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(iv.data(), iv.size());
        if (rc < 0) {
            invariant_failed("AEAD key init failed");
        }
    }
    ~AeadPacketKey() override {
        gnutls_cipher_deinit(handle_);
        OPENSSL_cleanse(iv_.data(), iv_.size());
    }
    AeadPacketKey(const AeadPacketKey&) = delete;
    AeadPacketKey& operator=(const AeadPacketKey&) = delete;

    // `packet` is header, plaintext and 16 spare bytes for the tag: with 1200 bytes and a header
    // of 20, the body is 1164 bytes and the tag starts at 1184. The header is authenticated as it
    // stands, so its protection must be applied only afterwards. A packet number must not be used
    // twice with one key, as that would repeat the nonce.
    void encrypt_packet(std::uint64_t pn, std::span<std::uint8_t> packet, std::size_t header_len) const override {
        if (packet.size() < header_len + kTag) {
            invariant_failed("packet too short for its tag");
        }
        auto nonce = nonce_for(pn);
        const std::size_t body = packet.size() - header_len - kTag;
        std::uint8_t* payload = packet.data() + header_len;
        // The order is fixed: the nonce starts a new message, the header goes in before any
        // payload, and the tag is read last. This state lives in the shared handle although the
        // method is const, so calls on one key object must not overlap.
        gnutls_cipher_set_iv(handle_, nonce.data(), nonce.size());
        if (gnutls_cipher_add_auth(handle_, packet.data(), header_len) != 0 ||
            gnutls_cipher_encrypt(handle_, payload, body) != 0 ||
            gnutls_cipher_tag(handle_, payload + body, kTag) != 0) {
            invariant_failed("seal failed");
        }
    }

    std::expected<void, CryptoError> decrypt_packet(std::uint64_t pn, std::span<const std::uint8_t> header,
                                                    PacketBytes& payload) const override {
        // The length comes from the network here, so a short payload is an error result and not a
        // broken invariant as it is when sealing.
        if (payload.size() < kTag) {
            return std::unexpected(CryptoError{});
        }
        auto nonce = nonce_for(pn);
        const std::size_t body = payload.size() - kTag;
        std::uint8_t* data = payload.data();
        // Opened in place; a forged payload is dropped by the caller, and
        // its tag bytes (which a stateless-reset check reads) stay intact.
        std::array<std::uint8_t, kTag> tag;
        // Decryption overwrites the body before the tag has been compared. After an error the body
        // therefore holds unauthenticated bytes that must not be used. The comparison takes the
        // same time wherever the tags differ.
        gnutls_cipher_set_iv(handle_, nonce.data(), nonce.size());
        if (gnutls_cipher_add_auth(handle_, header.data(), header.size()) != 0 ||
            gnutls_cipher_decrypt(handle_, data, body) != 0 || gnutls_cipher_tag(handle_, tag.data(), kTag) != 0 ||
            CRYPTO_memcmp(tag.data(), data + body, kTag) != 0) {
            return std::unexpected(CryptoError{});
        }
        // Only a verified payload is shortened, which leaves exactly the plaintext; on error the
        // size is unchanged.
        payload.truncate(body);
        return {};
    }

    std::size_t packet_tag_length() const override { return kTag; }
    // Counts packets sealed under one key. The ChaCha20 value is beyond the reach of QUIC packet
    // numbers, which end at 2^62 - 1, so only the AES limit of 8388608 matters in practice.
    std::uint64_t packet_confidentiality_limit() const override {
        return aead_ == AeadAlgorithm::ChaCha20Poly1305 ? std::uint64_t{1} << 62 : std::uint64_t{1} << 23;
    }
    // Counts packets that failed to open under one key, not packets sent.
    std::uint64_t packet_integrity_limit() const override {
        return aead_ == AeadAlgorithm::ChaCha20Poly1305 ? std::uint64_t{1} << 36 : std::uint64_t{1} << 52;
    }

private:
    static constexpr std::size_t kTag = 16;

    // XORs the packet number, big-endian, into the last eight bytes of the IV; the first four
    // never change. For packet 0x0102, byte 11 is combined with 02 and byte 10 with 01. The number
    // must be the full one, not the truncated form in the header, or the two ends get different
    // nonces.
    std::array<std::uint8_t, 12> nonce_for(std::uint64_t pn) const {
        std::array<std::uint8_t, 12> nonce = iv_;
        for (std::size_t i = 0; i < 8; ++i) {
            nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
        }
        return nonce;
    }

    AeadAlgorithm aead_;
    std::array<std::uint8_t, 12> iv_{};
    gnutls_cipher_hd_t handle_ = nullptr;
};

// Header protection: AES through Nettle's block cipher (one block per
// packet, with no per-call dispatch of a generic cipher interface), ChaCha20
// through OpenSSL.
class CipherHeaderKey final : public HeaderKey {
public:
    // The AES key schedule is computed once here. ChaCha20 needs the raw key again for each
    // packet, which is why key_ is kept. Nettle takes no length, so `key` must have the size
    // key_length gives.
    CipherHeaderKey(AeadAlgorithm aead, std::vector<std::uint8_t> key) : aead_(aead), key_(std::move(key)) {
        switch (aead_) {
            case AeadAlgorithm::Aes128Gcm: aes128_set_encrypt_key(&aes_.aes128, key_.data()); break;
            case AeadAlgorithm::Aes256Gcm: aes256_set_encrypt_key(&aes_.aes256, key_.data()); break;
            case AeadAlgorithm::ChaCha20Poly1305: ctx_ = new_ctx(); break;
        }
    }
    ~CipherHeaderKey() override {
        OPENSSL_cleanse(key_.data(), key_.size());
        OPENSSL_cleanse(&aes_, sizeof(aes_));
    }
    CipherHeaderKey(const CipherHeaderKey&) = delete;
    CipherHeaderKey& operator=(const CipherHeaderKey&) = delete;

    void unprotect_header(std::size_t pn_offset, std::span<std::uint8_t> packet) const override {
        apply(pn_offset, packet, true);
    }
    void protect_header(std::size_t pn_offset, std::span<std::uint8_t> packet) const override {
        apply(pn_offset, packet, false);
    }
    std::size_t header_sample_length() const override { return 16; }

private:
    // Only the first five bytes of the result are used: one for the first header byte and up to
    // four for the packet number. AES encrypts the sample itself, while ChaCha20 encrypts five
    // zero bytes, which yields its bare keystream.
    std::array<std::uint8_t, 16> mask(const std::uint8_t* sample) const {
        std::array<std::uint8_t, 16> out{};
        switch (aead_) {
            case AeadAlgorithm::Aes128Gcm: aes128_encrypt(&aes_.aes128, out.size(), out.data(), sample); break;
            case AeadAlgorithm::Aes256Gcm: aes256_encrypt(&aes_.aes256, out.size(), out.data(), sample); break;
            case AeadAlgorithm::ChaCha20Poly1305: {
                // The sample is the block counter (little-endian) and the nonce.
                static constexpr std::array<std::uint8_t, 16> kZeros{};
                int len = 0;
                check(EVP_EncryptInit_ex(ctx_.get(), EVP_chacha20(), nullptr, key_.data(), sample), "hp init");
                check(EVP_EncryptUpdate(ctx_.get(), out.data(), &len, kZeros.data(), 5), "hp mask");
                break;
            }
        }
        return out;
    }

    // Masking and unmasking are the same XOR; they differ only in when the packet number's length
    // can be read.
    void apply(std::size_t pn_offset, std::span<std::uint8_t> packet, bool removing) const {
        // The sample starts four bytes after the packet number's offset, however long the number
        // is, because a receiver does not know the length yet. With an offset of 18 the sample
        // covers bytes 22 to 37, so the packet needs at least 38 bytes. This also keeps xor_pn
        // within bounds.
        if (packet.size() < pn_offset + 4 + 16) {
            invariant_failed("packet too short for the header-protection sample");
        }
        const auto m = mask(packet.data() + pn_offset + 4);
        std::uint8_t& first = packet[0];
        // A long header has its low four bits masked, a short one its low five, which include the
        // key-phase bit. The top bit is never masked, so the form can be told either way.
        const std::uint8_t bits = (first & 0x80) != 0 ? 0x0f : 0x1f;
        if (!removing) {
            // The length must be taken before the first byte is masked; afterwards its low two
            // bits are scrambled. Low bits 01 mean a two-byte number, masked with m[1] and m[2].
            const std::size_t pn_len = (first & 0x03) + 1u;
            first ^= m[0] & bits;
            xor_pn(packet, pn_offset, pn_len, m);
            return;
        }
        // The first byte comes first here, since the length is readable only once it is unmasked.
        first ^= m[0] & bits;
        xor_pn(packet, pn_offset, (first & 0x03) + 1u, m);
    }

    static void xor_pn(std::span<std::uint8_t> packet, std::size_t pn_offset, std::size_t pn_len,
                       const std::array<std::uint8_t, 16>& m) {
        for (std::size_t i = 0; i < pn_len; ++i) {
            packet[pn_offset + i] ^= m[1 + i];
        }
    }

    AeadAlgorithm aead_;
    std::vector<std::uint8_t> key_;
    // Only the member chosen by aead_ is ever set up and read; with ChaCha20 both stay unused.
    union AesKey {
        aes128_ctx aes128;
        aes256_ctx aes256;
    } aes_{};
    CipherCtx ctx_;  // ChaCha20 only
};

// The Retry integrity tag of `pseudo` under the flavour's fixed key and nonce.
std::array<std::uint8_t, 16> retry_tag_of(QuicFlavour flavour, std::span<const std::uint8_t> pseudo) {
    const bool v1 = flavour == QuicFlavour::V1;
    const std::span<const std::uint8_t> key = v1 ? std::span<const std::uint8_t>(kRetryKeyV1) : kRetryKeyDraft29;
    const std::span<const std::uint8_t> nonce = v1 ? std::span<const std::uint8_t>(kRetryNonceV1) : kRetryNonceDraft29;
    CipherCtx ctx = new_ctx();
    int len = 0;
    std::array<std::uint8_t, 16> tag{};
    check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()), "retry init");
    // A null output makes this additional authenticated data. Nothing is encrypted, so the tag
    // alone is the result.
    check(EVP_EncryptUpdate(ctx.get(), nullptr, &len, pseudo.data(), static_cast<int>(pseudo.size())), "retry aad");
    // Writes no bytes in GCM mode; `tag` is just a valid buffer here and is filled by the next
    // call, which works only after this one.
    check(EVP_EncryptFinal_ex(ctx.get(), tag.data(), &len), "retry final");
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()), "retry tag");
    return tag;
}

// Puts the original connection ID in front of the Retry packet, so the tag also proves that the
// sender saw the client's first packet. The length byte marks where the ID ends: an 8-byte ID
// starts the result with 08.
std::vector<std::uint8_t> retry_pseudo_packet(const ConnectionId& odcid, std::span<const std::uint8_t> header,
                                              std::span<const std::uint8_t> token) {
    std::vector<std::uint8_t> pseudo;
    pseudo.reserve(1 + odcid.size() + header.size() + token.size());
    pseudo.push_back(static_cast<std::uint8_t>(odcid.size()));
    pseudo.insert(pseudo.end(), odcid.bytes().begin(), odcid.bytes().end());
    pseudo.insert(pseudo.end(), header.begin(), header.end());
    pseudo.insert(pseudo.end(), token.begin(), token.end());
    return pseudo;
}

}  // namespace

std::size_t secret_length(AeadAlgorithm aead) {
    return aead == AeadAlgorithm::Aes256Gcm ? 48 : 32;
}

std::vector<std::uint8_t> hkdf_expand_label(AeadAlgorithm aead, std::span<const std::uint8_t> secret,
                                            std::string_view label, std::size_t length) {
    return expand_label(digest_name(aead), secret, label, length);
}

// The 12 bytes for the IV must match the size AeadPacketKey copies.
std::unique_ptr<PacketKey> make_packet_key(AeadAlgorithm aead, std::span<const std::uint8_t> secret) {
    return std::make_unique<AeadPacketKey>(aead, hkdf_expand_label(aead, secret, "quic key", key_length(aead)),
                                           hkdf_expand_label(aead, secret, "quic iv", 12));
}

std::unique_ptr<HeaderKey> make_header_key(AeadAlgorithm aead, std::span<const std::uint8_t> secret) {
    return std::make_unique<CipherHeaderKey>(aead, hkdf_expand_label(aead, secret, "quic hp", key_length(aead)));
}

// The local secret protects what this side sends and the remote one opens what it receives; the
// peer passes the same two the other way round.
Keys keys_from_secrets(AeadAlgorithm aead, std::span<const std::uint8_t> local_secret,
                       std::span<const std::uint8_t> remote_secret) {
    Keys keys;
    keys.header.local = make_header_key(aead, local_secret);
    keys.header.remote = make_header_key(aead, remote_secret);
    keys.packet.local = make_packet_key(aead, local_secret);
    keys.packet.remote = make_packet_key(aead, remote_secret);
    return keys;
}

// The hash is SHA256 for both flavours, as Initial packets use AES-128-GCM before any suite is
// negotiated. The connection ID is the key material and the salt depends on the version, so both
// ends must pass the same ID to get matching secrets.
InitialSecrets initial_secrets(QuicFlavour flavour, const ConnectionId& dst_cid) {
    const auto& salt = flavour == QuicFlavour::V1 ? kSaltV1 : kSaltDraft29;
    const auto initial = hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, "SHA256", dst_cid.bytes(), salt, 32);
    InitialSecrets out;
    const auto client = expand_label("SHA256", initial, "client in", 32);
    const auto server = expand_label("SHA256", initial, "server in", 32);
    std::copy(client.begin(), client.end(), out.client.begin());
    std::copy(server.begin(), server.end(), out.server.begin());
    return out;
}

Keys derive_initial_keys(QuicFlavour flavour, const ConnectionId& dst_cid, EndpointSide side) {
    InitialSecrets s = initial_secrets(flavour, dst_cid);
    Keys keys = side == EndpointSide::Client ? keys_from_secrets(AeadAlgorithm::Aes128Gcm, s.client, s.server)
                                             : keys_from_secrets(AeadAlgorithm::Aes128Gcm, s.server, s.client);
    // The keys already hold what they need, so the secrets on the stack can be wiped.
    OPENSSL_cleanse(&s, sizeof(s));
    return keys;
}

// Has the same length as its input, so the result can be fed back in for the phase after it.
std::vector<std::uint8_t> next_phase_secret(AeadAlgorithm aead, std::span<const std::uint8_t> secret) {
    return hkdf_expand_label(aead, secret, "quic ku", secret_length(aead));
}

// `payload` is the token followed by the tag: 80 bytes split into a 64-byte token and 16 bytes of
// tag.
bool retry_tag_valid(QuicFlavour flavour, const ConnectionId& original_dst_cid, std::span<const std::uint8_t> header,
                     std::span<const std::uint8_t> payload) {
    if (payload.size() < 16) {
        return false;
    }
    const auto token = payload.first(payload.size() - 16);
    const auto tag = retry_tag_of(flavour, retry_pseudo_packet(original_dst_cid, header, token));
    return CRYPTO_memcmp(tag.data(), payload.data() + token.size(), 16) == 0;
}

// `packet` is the whole Retry packet up to the tag, token included, so the separate token is
// empty. The joined bytes equal those retry_tag_valid builds from header and token.
std::array<std::uint8_t, 16> retry_tag(QuicFlavour flavour, const ConnectionId& original_dst_cid,
                                       std::span<const std::uint8_t> packet) {
    return retry_tag_of(flavour, retry_pseudo_packet(original_dst_cid, packet, {}));
}

// Drafts 33 and 34 (0x21 and 0x22 in the low byte) share the keys of version 1, and drafts 29 to
// 32 share those of draft 29. Any other version gives none, as no salt or Retry key is held for
// it.
std::optional<QuicFlavour> flavour_of(std::uint32_t version) {
    if (version == 0x00000001 || version == 0xff000021 || version == 0xff000022) {
        return QuicFlavour::V1;
    }
    if (version >= 0xff00001d && version <= 0xff000020) {
        return QuicFlavour::Draft29;
    }
    return std::nullopt;
}

}  // namespace korvane::quic
