/*
 * Turns 16 bytes from the secure random source into the lowercase text of a version 4 UUID.
 */
#include "storage/random_uuid.hpp"

#include <array>
#include <cstdint>

#include "crypto/secure_random.hpp"

namespace korvane::mesh_vpn::storage {

std::string random_uuid_v4_text() {
    std::array<std::uint8_t, 16> bytes{};
    relay::crypto::fill_secure_random(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go in before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits: 32
        // digits and 4 hyphens fill the reserved 36.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace korvane::mesh_vpn::storage
