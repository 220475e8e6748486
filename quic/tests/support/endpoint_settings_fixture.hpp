// Endpoint settings for tests: every default under a fixed reset key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "quic/config/endpoint_settings.hpp"

namespace korvane::quic::test {

inline std::shared_ptr<EndpointSettings> endpoint_test_settings(std::uint8_t key_fill = 0x5a) {
    std::array<std::uint8_t, 64> key{};
    key.fill(key_fill);
    return std::make_shared<EndpointSettings>(std::make_shared<const HmacKey>(key));
}

}  // namespace korvane::quic::test
