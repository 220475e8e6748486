#include "relay/crypto/secure_random.hpp"

#include "relay/crypto/openssl_handles.hpp"

namespace korvane::relay::crypto {

void fill_secure_random(std::span<std::uint8_t> out) {
    detail::fill_random(out);
}

}  // namespace korvane::relay::crypto
