#include "relay/circuit/circuit_record.hpp"

#include "relay/crypto/secure_random.hpp"

#include <array>

namespace korvane::relay::circuit {

CircuitId new_circuit_id() {
    std::array<std::uint8_t, 16> bytes = crypto::random_16_bytes();
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kDigits[] = "0123456789abcdef";
    CircuitId id;
    id.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
        id.push_back(kDigits[bytes[i] >> 4]);
        id.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return id;
}

std::uint8_t circuit_class(const CircuitRecord& record) {
    if (record.retired) return 0;
    return record.verified_targets->empty() ? 1 : 2;
}

platform::runtime::Instant last_activity(const CircuitRecord& record) {
    return record.last_used.value_or(record.created_at);
}

}  // namespace korvane::relay::circuit
