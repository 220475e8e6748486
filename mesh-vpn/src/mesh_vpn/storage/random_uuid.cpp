#include "mesh_vpn/storage/random_uuid.hpp"

#include <cstdint>

#include "platform/records/value_types.hpp"
#include "relay/crypto/secure_random.hpp"

namespace korvane::mesh_vpn::storage {

std::string random_uuid_v4_text() {
    platform::records::Uuid uuid;
    auto& bytes = uuid.bytes;
    relay::crypto::fill_secure_random(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return platform::records::to_string(uuid);
}

}  // namespace korvane::mesh_vpn::storage
