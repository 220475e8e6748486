// Arithmetic modulo 2^255 - 19 for the two curve operations that OpenSSL does
// not offer: the lenient decompression of an Ed25519 public key (any 32 bytes
// whose y has a matching x on the curve, small-order points included) and the
// Edwards-to-Montgomery map of an identity key. Not constant time: it only
// ever sees public keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane::relay::crypto::curve25519 {

// A field element in five 51-bit limbs (little-endian), not necessarily
// fully reduced.
struct FieldElement {
    std::array<std::uint64_t, 5> limbs{};
};

// An affine point of the Edwards curve -x^2 + y^2 = 1 + d x^2 y^2.
struct EdwardsPoint {
    FieldElement x;
    FieldElement y;
};

FieldElement from_bytes(std::span<const std::uint8_t, 32> bytes);  // bit 255 ignored
std::array<std::uint8_t, 32> to_bytes(const FieldElement& value);  // canonical form

// Decompresses an encoded point: y from the low 255 bits (reduced modulo p),
// the sign of x from bit 255. Fails only when no x satisfies the curve
// equation for that y.
std::optional<EdwardsPoint> decompress(std::span<const std::uint8_t, 32> encoded);

// The Montgomery u coordinate (1 + y) / (1 - y) of a point, with 1/0 read as
// 0 (the identity point maps to u = 0).
std::array<std::uint8_t, 32> montgomery_u(const EdwardsPoint& point);

}  // namespace korvane::relay::crypto::curve25519
