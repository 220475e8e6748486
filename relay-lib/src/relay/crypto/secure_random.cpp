#include "relay/crypto/secure_random.hpp"

#include "relay/crypto/openssl_handles.hpp"

namespace korvane::relay::crypto {

void fill_secure_random(std::span<std::uint8_t> out) {
    detail::fill_random(out);
}

std::array<std::uint8_t, 16> random_16_bytes() {
    std::array<std::uint8_t, 16> out{};
    detail::fill_random(out);
    return out;
}

}  // namespace korvane::relay::crypto
