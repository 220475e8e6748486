/*
 * Decodes QUIC datagrams using plain HMAC, AES-ECB and AES-128-GCM calls into OpenSSL. A traffic
 * secret, or the client's first destination id, is expanded into a key, an iv and a header
 * protection key, and a caller stores these in the decoder before it meets packets of that level.
 * decode_datagram then walks the coalesced packets: parse the clear header, choose keys, unmask,
 * open. Unmasking has to come before opening, because the plain header is authenticated together
 * with the payload.
 */
#include "support/independent_decoder.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstring>

namespace korvane::quic::test {

namespace {

constexpr std::array<std::uint8_t, 20> kInitialSaltV1{0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// The salt is the HMAC key and the input keying material is the message; swapping them would yield
// a different secret.
std::array<std::uint8_t, 32> hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), ikm.data(), ikm.size(), out.data(), &len);
    return out;
}

// A cursor over borrowed bytes, which must outlive it. Reading past the end clears ok and yields
// zero or an empty vector, and ok is not set again, so a caller can parse a whole header and check
// once at the end.
struct Reader {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
    bool ok = true;

    std::uint8_t u8() {
        if (pos >= bytes.size()) {
            ok = false;
            return 0;
        }
        return bytes[pos++];
    }
    std::uint64_t varint() {
        const std::uint8_t first = u8();
        // The top two bits select 1, 2, 4 or 8 bytes and the other six start the value. For 0x44
        // 0xb0 the length is 2, v starts as 4 and ends as 4 * 256 + 176 = 1200.
        const std::size_t len = std::size_t{1} << (first >> 6);
        std::uint64_t v = first & 0x3f;
        for (std::size_t i = 1; i < len; ++i) {
            v = v << 8 | u8();
        }
        return v;
    }
    std::vector<std::uint8_t> take(std::size_t n) {
        if (pos + n > bytes.size()) {
            ok = false;
            return {};
        }
        std::vector<std::uint8_t> out(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        return out;
    }
};

// The mask is the encrypted sample both when protection is added and when it is removed, so this
// encrypts although the caller is decoding.
bool aes_ecb_mask(const std::array<std::uint8_t, 16>& hp, const std::uint8_t* sample, std::uint8_t* mask) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, mask, &len, sample, 16) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok && len == 16;
}

bool gcm_open(const TestSecretKeys& keys, std::uint64_t pn, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> ciphertext_and_tag, std::vector<std::uint8_t>& plain) {
    if (ciphertext_and_tag.size() < 16) {
        return false;
    }
    // The packet number is XORed big-endian into the last eight iv bytes: for pn 0x1234, nonce[11]
    // takes 0x34 and nonce[10] takes 0x12.
    std::array<std::uint8_t, 12> nonce = keys.iv;
    for (int i = 0; i < 8; ++i) {
        nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
    }
    const std::size_t n = ciphertext_and_tag.size() - 16;
    plain.resize(n);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &len, ciphertext_and_tag.data(), static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                  const_cast<std::uint8_t*>(ciphertext_and_tag.data() + n)) == 1;
    int final_len = 0;
    // The tag is compared only in this call, so it must be set before. Until then plain holds
    // unauthenticated bytes, which a caller has to discard on false, as decode_datagram does.
    ok = ok && EVP_DecryptFinal_ex(ctx, plain.data() + len, &final_len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

}  // namespace

std::vector<std::uint8_t> test_expand_label(std::span<const std::uint8_t> secret, const std::string& label,
                                            std::size_t length) {
    const std::string full = "tls13 " + label;
    // For "quic key" and length 16 this gives 00 10, then 0e for the 14 characters of "tls13 quic
    // key"; the text and a 00 for the empty context follow.
    std::vector<std::uint8_t> info{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                                   static_cast<std::uint8_t>(full.size())};
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(0);
    // HKDF-Expand by hand: T(i) = HMAC(secret, T(i-1) | info | i).
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> previous;
    for (std::uint8_t i = 1; out.size() < length; ++i) {
        std::vector<std::uint8_t> input = previous;
        input.insert(input.end(), info.begin(), info.end());
        input.push_back(i);
        std::array<std::uint8_t, 32> block{};
        unsigned int len = 0;
        HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), input.data(), input.size(), block.data(),
             &len);
        previous.assign(block.begin(), block.end());
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

TestSecretKeys test_keys_from_secret(std::span<const std::uint8_t> secret) {
    TestSecretKeys keys;
    const auto key = test_expand_label(secret, "quic key", 16);
    const auto iv = test_expand_label(secret, "quic iv", 12);
    const auto hp = test_expand_label(secret, "quic hp", 16);
    std::memcpy(keys.key.data(), key.data(), 16);
    std::memcpy(keys.iv.data(), iv.data(), 12);
    std::memcpy(keys.hp.data(), hp.data(), 16);
    return keys;
}

TestSecretKeys test_client_initial_keys(std::span<const std::uint8_t> dcid) {
    const auto initial = hkdf_extract(kInitialSaltV1, dcid);
    return test_keys_from_secret(test_expand_label(initial, "client in", 32));
}

// The server's keys also start from the id the client chose, not from the server's own id.
TestSecretKeys test_server_initial_keys(std::span<const std::uint8_t> dcid) {
    const auto initial = hkdf_extract(kInitialSaltV1, dcid);
    return test_keys_from_secret(test_expand_label(initial, "server in", 32));
}

std::vector<DecodedTestPacket> IndependentDecoder::decode_datagram(std::span<const std::uint8_t> datagram) {
    std::vector<DecodedTestPacket> packets;
    error.clear();
    std::size_t offset = 0;
    while (offset < datagram.size()) {
        // Unmasking rewrites header bytes, so it works on a copy. Positions such as pn_offset and
        // end count from this packet's first byte, not from the datagram's.
        std::vector<std::uint8_t> packet(datagram.begin() + static_cast<std::ptrdiff_t>(offset), datagram.end());
        Reader r{packet};
        DecodedTestPacket out;
        const std::uint8_t first = r.u8();
        out.fixed_bit = (first & 0x40) != 0;
        const bool long_header = (first & 0x80) != 0;
        std::size_t pn_offset = 0;
        std::size_t end = packet.size();
        const TestSecretKeys* keys = nullptr;
        if (long_header) {
            r.take(4);  // version
            out.dcid = r.take(r.u8());
            out.scid = r.take(r.u8());
            const std::uint8_t type = (first >> 4) & 0x03;
            if (type == 0) {
                out.kind = DecodedKind::Initial;
                out.token = r.take(r.varint());
                keys = initial ? &*initial : nullptr;
            } else if (type == 1) {
                out.kind = DecodedKind::ZeroRtt;
                keys = one_rtt ? &*one_rtt : nullptr;
            } else if (type == 2) {
                out.kind = DecodedKind::Handshake;
                keys = handshake ? &*handshake : nullptr;
            } else {
                error = "unexpected long packet type";
                return {};
            }
            const std::uint64_t length = r.varint();
            pn_offset = r.pos;
            end = pn_offset + length;
        } else {
            out.kind = DecodedKind::Short;
            // A short header carries neither an id length nor a packet length: the first comes
            // from the constructor, and the packet runs to the end of the datagram.
            out.dcid = r.take(short_dcid_length_);
            pn_offset = r.pos;
            keys = one_rtt ? &*one_rtt : nullptr;
        }
        // The mask sample starts four bytes after pn_offset and is 16 bytes long. With the longest
        // packet number, 4 bytes, the check still leaves 20 - 4 = 16 bytes for the tag, and it
        // keeps end above zero so that the loop advances.
        if (!r.ok || end > packet.size() || pn_offset + 4 + 16 > end) {
            error = "truncated packet";
            return {};
        }
        if (keys == nullptr) {
            error = "no keys for the packet";
            return {};
        }
        std::array<std::uint8_t, 16> mask{};
        if (!aes_ecb_mask(keys->hp, packet.data() + pn_offset + 4, mask.data())) {
            error = "header protection failed";
            return {};
        }
        // The first byte goes first because its low two bits, masked until now, tell how many
        // packet number bytes to unmask.
        packet[0] ^= mask[0] & (long_header ? 0x0f : 0x1f);
        const std::size_t pn_len = (packet[0] & 0x03) + 1;
        std::uint64_t pn = 0;
        for (std::size_t i = 0; i < pn_len; ++i) {
            packet[pn_offset + i] ^= mask[1 + i];
            pn = pn << 8 | packet[pn_offset + i];
        }
        out.packet_number = pn;
        out.packet_number_length = pn_len;
        out.key_phase = !long_header && (packet[0] & 0x04) != 0;
        if ((packet[0] & (long_header ? 0x0c : 0x18)) != 0) {
            error = "reserved bits set";
            return {};
        }
        const std::size_t header_len = pn_offset + pn_len;
        if (!gcm_open(*keys, pn, std::span(packet.data(), header_len),
                      std::span(packet.data() + header_len, end - header_len), out.payload)) {
            error = "packet did not authenticate";
            return {};
        }
        out.packet_length = end;
        packets.push_back(std::move(out));
        offset += end;
    }
    return packets;
}

}  // namespace korvane::quic::test
