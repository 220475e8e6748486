// Local connection ids: the generator interface the endpoint creates once
// from its settings, the default generator (8-byte ids whose last 5 bytes
// are a keyed check of the first 3, so the endpoint can tell its own ids
// from garbage) and random ids for a client's first Initial.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "quic/packet/connection_id.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

class RandomSource;

class LocalIdGenerator {
public:
    virtual ~LocalIdGenerator() = default;
    virtual ConnectionId generate() = 0;
    // Whether `id` could have come from this generator.
    virtual bool validate(const ConnectionId& id) const = 0;
    virtual std::size_t id_length() const = 0;
    // Lifetime after which issued ids are retired; none keeps them.
    virtual std::optional<Duration> id_lifetime() const = 0;
};

using LocalIdGeneratorFactory = std::function<std::unique_ptr<LocalIdGenerator>()>;

class DefaultIdGenerator final : public LocalIdGenerator {
public:
    static constexpr std::size_t kLength = 8;

    // Draws its key, and later the random part of each id, from `rng`
    // (which must outlive the generator).
    explicit DefaultIdGenerator(RandomSource& rng);

    ConnectionId generate() override;
    bool validate(const ConnectionId& id) const override;
    std::size_t id_length() const override { return kLength; }
    std::optional<Duration> id_lifetime() const override { return std::nullopt; }

private:
    std::array<std::uint8_t, 5> check_bytes(std::span<const std::uint8_t> random_part) const;

    RandomSource& rng_;
    std::uint64_t key_;
};

// The factory of the default generator, drawing from the system's secure
// generator.
LocalIdGeneratorFactory default_id_generator_factory();

// An id of `length` (at most 20) random bytes.
ConnectionId random_connection_id(std::size_t length, RandomSource& rng);

// Equality of two byte strings of the same length without an early exit,
// for secrets such as stateless-reset tokens.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace korvane::quic
