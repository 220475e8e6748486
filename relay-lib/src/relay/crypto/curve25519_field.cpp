/*
 * Does arithmetic modulo p = 2^255 - 19 on five limbs of 51 bits and builds two curve operations
 * from it. Sums, differences and products are formed in 128-bit columns and pass through one carry
 * step, so results are small enough to feed the next operation. One value can have several limb
 * patterns, so comparisons and the sign test go through to_bytes, which gives the single reduced
 * form. Inverses and square roots are fixed powers.
 */
#include "relay/crypto/curve25519_field.hpp"

namespace korvane::relay::crypto::curve25519 {
namespace {

using Wide = unsigned __int128;
constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;

FieldElement constant(std::uint64_t small) {
    return FieldElement{{small, 0, 0, 0, 0}};
}

// Brings every limb below 2^51 (plus a small excess in limb 0).
FieldElement carry(std::array<Wide, 5> t) {
    for (int i = 0; i < 4; ++i) {
        t[i + 1] += t[i] >> 51;
        t[i] &= kMask;
    }
    // Limb 4 overflows at weight 2^255, which is 19 modulo p, so its carry returns to limb 0 times
    // 19.
    t[0] += (t[4] >> 51) * 19;
    t[4] &= kMask;
    // The wrapped carry can lift limb 0 over 51 bits again. What moves on stays in limb 1, which
    // is not masked a second time and may end slightly over 51 bits.
    t[1] += t[0] >> 51;
    t[0] &= kMask;
    FieldElement r;
    for (int i = 0; i < 5; ++i) {
        r.limbs[i] = static_cast<std::uint64_t>(t[i]);
    }
    return r;
}

FieldElement add(const FieldElement& a, const FieldElement& b) {
    std::array<Wide, 5> t{};
    for (int i = 0; i < 5; ++i) {
        t[i] = Wide{a.limbs[i]} + b.limbs[i];
    }
    return carry(t);
}

FieldElement sub(const FieldElement& a, const FieldElement& b) {
    // Adds 4p first so that no limb goes negative for inputs below 2^53.
    constexpr std::uint64_t four_p0 = 4 * ((std::uint64_t{1} << 51) - 19);
    constexpr std::uint64_t four_pi = 4 * ((std::uint64_t{1} << 51) - 1);
    std::array<Wide, 5> t{};
    for (int i = 0; i < 5; ++i) {
        // Wide is unsigned, so a negative column would wrap to a huge value. For 0 - 1, limb 0 is
        // 2^53 - 77 and the others 2^53 - 4; carry leaves 2^51 - 20 and 2^51 - 1, the limbs of p -
        // 1.
        t[i] = Wide{a.limbs[i]} + (i == 0 ? four_p0 : four_pi) - b.limbs[i];
    }
    return carry(t);
}

FieldElement mul(const FieldElement& a, const FieldElement& b) {
    const auto& x = a.limbs;
    const auto& y = b.limbs;
    // Products whose limb numbers add up to 5 or more have weight 2^255 and up, so they return to
    // the low columns times 19: x[1] * y[4] lands in t[0]. These 64-bit multiples need limbs of y
    // below about 2^59.
    const std::uint64_t y1 = y[1] * 19, y2 = y[2] * 19, y3 = y[3] * 19, y4 = y[4] * 19;
    std::array<Wide, 5> t{};
    t[0] = Wide{x[0]} * y[0] + Wide{x[1]} * y4 + Wide{x[2]} * y3 + Wide{x[3]} * y2 + Wide{x[4]} * y1;
    t[1] = Wide{x[0]} * y[1] + Wide{x[1]} * y[0] + Wide{x[2]} * y4 + Wide{x[3]} * y3 + Wide{x[4]} * y2;
    t[2] = Wide{x[0]} * y[2] + Wide{x[1]} * y[1] + Wide{x[2]} * y[0] + Wide{x[3]} * y4 + Wide{x[4]} * y3;
    t[3] = Wide{x[0]} * y[3] + Wide{x[1]} * y[2] + Wide{x[2]} * y[1] + Wide{x[3]} * y[0] + Wide{x[4]} * y4;
    t[4] = Wide{x[0]} * y[4] + Wide{x[1]} * y[3] + Wide{x[2]} * y[2] + Wide{x[3]} * y[1] + Wide{x[4]} * y[0];
    return carry(t);
}

FieldElement square(const FieldElement& a) {
    return mul(a, a);
}

FieldElement square_times(FieldElement a, int times) {
    for (int i = 0; i < times; ++i) {
        a = square(a);
    }
    return a;
}

// Zero comes out as the limbs of p, which to_bytes turns back into 0.
FieldElement negate(const FieldElement& a) {
    return sub(FieldElement{}, a);
}

bool is_zero(const FieldElement& a) {
    const auto bytes = to_bytes(a);
    std::uint8_t acc = 0;
    for (auto b : bytes) {
        acc |= b;
    }
    return acc == 0;
}

bool equal(const FieldElement& a, const FieldElement& b) {
    return to_bytes(a) == to_bytes(b);
}

// Since p is odd, a nonzero x and p - x differ in the lowest bit of their reduced forms, which
// serves as the sign.
bool is_negative(const FieldElement& a) {
    return (to_bytes(a)[0] & 1) != 0;
}

// z^(2^250 - 1), with z^11 on the side: the shared start of both exponent
// chains below.
FieldElement pow_2_250_minus_1(const FieldElement& z, FieldElement& z11) {
    const FieldElement z2 = square(z);
    const FieldElement z9 = mul(square_times(z2, 2), z);
    z11 = mul(z9, z2);
    const FieldElement z_5_0 = mul(square(z11), z9);                 // 2^5 - 1
    // Squaring n times shifts the exponent left by n bits, and the product fills the gap with
    // ones: 31 * 32 + 31 = 1023.
    const FieldElement z_10_0 = mul(square_times(z_5_0, 5), z_5_0);  // 2^10 - 1
    const FieldElement z_20_0 = mul(square_times(z_10_0, 10), z_10_0);
    const FieldElement z_40_0 = mul(square_times(z_20_0, 20), z_20_0);
    const FieldElement z_50_0 = mul(square_times(z_40_0, 10), z_10_0);
    const FieldElement z_100_0 = mul(square_times(z_50_0, 50), z_50_0);
    const FieldElement z_200_0 = mul(square_times(z_100_0, 100), z_100_0);
    return mul(square_times(z_200_0, 50), z_50_0);
}

// z^(p - 2) = z^(2^255 - 21): the inverse, and 0 for 0.
FieldElement invert(const FieldElement& z) {
    FieldElement z11;
    const FieldElement z_250_0 = pow_2_250_minus_1(z, z11);
    // The exponents add up as (2^250 - 1) * 32 + 11 = 2^255 - 21.
    return mul(square_times(z_250_0, 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3), the core of the square root.
FieldElement pow_p58(const FieldElement& z) {
    FieldElement z11;
    const FieldElement z_250_0 = pow_2_250_minus_1(z, z11);
    return mul(square_times(z_250_0, 2), z);
}

struct Constants {
    FieldElement d;        // -121665 / 121666
    FieldElement sqrt_m1;  // a square root of -1
};

const Constants& constants() {
    static const Constants value = [] {
        Constants c;
        c.d = mul(negate(constant(121665)), invert(constant(121666)));
        // 2 is not a square modulo p (p = 5 mod 8), so 2^((p-1)/4) squares to -1.
        const FieldElement two = constant(2);
        // pow_p58 gives 2^((p-5)/8), its square 2^((p-5)/4), and one more factor 2 makes the
        // exponent (p-1)/4.
        c.sqrt_m1 = mul(square(pow_p58(two)), two);
        return c;
    }();
    return value;
}

}  // namespace

FieldElement from_bytes(std::span<const std::uint8_t, 32> bytes) {
    std::array<std::uint64_t, 4> w{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 7; j >= 0; --j) {
            w[i] = (w[i] << 8) | bytes[i * 8 + j];
        }
    }
    FieldElement r;
    r.limbs[0] = w[0] & kMask;
    r.limbs[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask;
    r.limbs[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask;
    r.limbs[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask;
    // The shift leaves 52 bits, and the mask drops the highest, bit 255. Values from p to 2^255 -
    // 1 stay unreduced: p + 1 passes here, and to_bytes later gives 1.
    r.limbs[4] = (w[3] >> 12) & kMask;
    return r;
}

std::array<std::uint8_t, 32> to_bytes(const FieldElement& value) {
    std::array<Wide, 5> t{};
    for (int i = 0; i < 5; ++i) {
        t[i] = value.limbs[i];
    }
    FieldElement h = carry(t);
    auto& v = h.limbs;
    // Fold everything above bit 255 back in (2^255 = 19 mod p) until every
    // limb is below 2^51 and the value below 2^255.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i) {
            v[i + 1] += v[i] >> 51;
            v[i] &= kMask;
        }
        v[0] += 19 * (v[4] >> 51);
        v[4] &= kMask;
    }
    // Subtract p once when the value is at least p.
    std::uint64_t q = (v[0] + 19) >> 51;
    q = (v[1] + q) >> 51;
    q = (v[2] + q) >> 51;
    q = (v[3] + q) >> 51;
    q = (v[4] + q) >> 51;
    // q is 1 just when adding 19 carries out of bit 255, that is, when the value is at least p.
    // Adding 19 and dropping that bit then takes away p: for p itself, limb 0 becomes 2^51, the
    // carry runs through every limb and 0 is left.
    v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        v[i + 1] += v[i] >> 51;
        v[i] &= kMask;
    }
    v[4] &= kMask;
    const std::array<std::uint64_t, 4> w{
        v[0] | (v[1] << 51),
        (v[1] >> 13) | (v[2] << 38),
        (v[2] >> 26) | (v[3] << 25),
        (v[3] >> 39) | (v[4] << 12),
    };
    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) {
            out[i * 8 + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
        }
    }
    return out;
}

std::optional<EdwardsPoint> decompress(std::span<const std::uint8_t, 32> encoded) {
    const Constants& c = constants();
    const FieldElement one = constant(1);
    const FieldElement y = from_bytes(encoded);
    const FieldElement yy = square(y);
    const FieldElement u = sub(yy, one);            // y^2 - 1
    const FieldElement v = add(mul(c.d, yy), one);  // d y^2 + 1, never 0
    // Candidate root x = u v^3 (u v^7)^((p-5)/8).
    const FieldElement v3 = mul(square(v), v);
    const FieldElement v7 = mul(square(v3), v);
    // The curve equation gives x^2 = u / v; this one power does the division and the root
    // together.
    FieldElement x = mul(mul(u, v3), pow_p58(mul(u, v7)));
    const FieldElement vxx = mul(v, square(x));
    if (!equal(vxx, u)) {
        // v x^2 = -u means x is off by a factor sqrt(-1). With neither match, u / v has no square
        // root.
        if (!equal(vxx, negate(u))) {
            return std::nullopt;
        }
        x = mul(x, c.sqrt_m1);
    }
    const bool want_negative = (encoded[31] >> 7) != 0;
    // x = 0 has no odd counterpart, so a set sign bit is accepted there and ignored.
    if (is_negative(x) != want_negative && !is_zero(x)) {
        x = negate(x);
    }
    return EdwardsPoint{x, y};
}

std::array<std::uint8_t, 32> montgomery_u(const EdwardsPoint& point) {
    const FieldElement one = constant(1);
    // y = 0 gives u = 1, and y = -1 gives 0 through its zero numerator. x plays no part, so a
    // point and its negative share one u.
    return to_bytes(mul(add(one, point.y), invert(sub(one, point.y))));
}

}  // namespace korvane::relay::crypto::curve25519
