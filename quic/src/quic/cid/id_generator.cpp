/*
 * Builds 8-byte connection ids that their generator can recognise later without storing them. The
 * generator draws one key at construction, and both generation and validation run the first three
 * bytes through the same keyed HMAC-SHA256, so an id validates against the instance that made it.
 * The free functions supply the default factory, plain random ids and the comparison that
 * validation relies on.
 */
#include "quic/cid/id_generator.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "quic/coding/invariant.hpp"
#include "quic/random/random_source.hpp"

namespace korvane::quic {

DefaultIdGenerator::DefaultIdGenerator(RandomSource& rng) : rng_(rng), key_(rng.next_u64()) {}

std::array<std::uint8_t, 5> DefaultIdGenerator::check_bytes(std::span<const std::uint8_t> random_part) const {
    std::array<std::uint8_t, 8> key{};
    // The key is laid out low byte first by shifting, so the MAC input is the same on any host
    // byte order.
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(key_ >> (8 * i));
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), random_part.data(), random_part.size(), mac.data(),
             &mac_len) == nullptr) {
        invariant_failed("HMAC-SHA256 failed");
    }
    std::array<std::uint8_t, 5> out{};
    std::copy_n(mac.begin(), out.size(), out.begin());
    return out;
}

ConnectionId DefaultIdGenerator::generate() {
    const std::uint32_t draw = rng_.next_u32();
    // The top 8 bits of the draw go unused: 0xAABBCCDD gives BB CC DD, followed by five zero bytes
    // until the check is copied in.
    std::array<std::uint8_t, kLength> bytes{static_cast<std::uint8_t>(draw >> 16), static_cast<std::uint8_t>(draw >> 8),
                                            static_cast<std::uint8_t>(draw)};
    const auto check = check_bytes(std::span(bytes).first(3));
    std::copy(check.begin(), check.end(), bytes.begin() + 3);
    return ConnectionId(bytes);
}

bool DefaultIdGenerator::validate(const ConnectionId& id) const {
    // Must come first: the comparison below aborts on unequal lengths, and only an 8-byte id
    // leaves exactly 5 bytes after the first 3.
    if (id.size() != kLength) {
        return false;
    }
    const auto check = check_bytes(id.bytes().first(3));
    return constant_time_equal(check, id.bytes().subspan(3));
}

LocalIdGeneratorFactory default_id_generator_factory() {
    return [] { return std::make_unique<DefaultIdGenerator>(system_random()); };
}

ConnectionId random_connection_id(std::size_t length, RandomSource& rng) {
    if (length > ConnectionId::kMaxLength) {
        invariant_failed("connection id longer than 20 bytes");
    }
    std::array<std::uint8_t, ConnectionId::kMaxLength> bytes{};
    rng.fill(std::span(bytes).first(length));
    return ConnectionId(std::span(bytes).first(length));
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) {
        invariant_failed("assertion failed: a.len() == b.len()");
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvane::quic
