// A repeatable random source for tests (never for production use).
#pragma once

#include "quic/random/random_source.hpp"

namespace korvane::quic::test {

class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
    void fill(std::span<std::uint8_t> out) override {
        for (auto& b : out) {
            state_ = state_ * 6364136223846793005u + 1442695040888963407u;
            b = static_cast<std::uint8_t>(state_ >> 56);
        }
    }

private:
    std::uint64_t state_;
};

}  // namespace korvane::quic::test
