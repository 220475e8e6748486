// A header key that masks nothing: lets tests decode unprotected headers
// through the same two-step path as protected ones.
#pragma once

#include "quic/packet/header_key.hpp"

namespace korvane::quic::test {

class IdentityHeaderKey final : public HeaderKey {
public:
    void unprotect_header(std::size_t, std::span<std::uint8_t>) const override {}
    void protect_header(std::size_t, std::span<std::uint8_t>) const override {}
    std::size_t header_sample_length() const override { return 16; }
};

}  // namespace korvane::quic::test
