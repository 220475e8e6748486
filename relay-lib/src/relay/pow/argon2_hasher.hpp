// Argon2d (version 0x13) over libargon2 with working memory that the caller
// owns and reuses: a mining run allocates once and hashes thousands of
// attempts into the same memory. Small memories stay inline (on the stack
// of a mining run); larger ones are one 64-byte-aligned heap block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

namespace korvane::relay::pow {

struct Argon2Params {
    std::uint32_t t_cost;
    std::uint32_t m_cost;  // 1 KiB blocks
    std::uint32_t lanes;
};

// Working memory sized for one set of parameters.
class Argon2Memory {
public:
    static constexpr std::size_t inline_bytes = std::size_t{8} * 1024;

    explicit Argon2Memory(const Argon2Params& params);

    Argon2Memory(const Argon2Memory&) = delete;
    Argon2Memory& operator=(const Argon2Memory&) = delete;

    // libargon2 uses m_cost rounded down to a multiple of 4 x lanes blocks.
    static std::size_t bytes_for(const Argon2Params& params);

    std::uint8_t* data() { return heap_ ? heap_.get() : inline_; }
    std::size_t size() const { return size_; }

private:
    struct AlignedDelete {
        void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t{64}); }
    };

    alignas(64) std::uint8_t inline_[inline_bytes];
    std::unique_ptr<std::uint8_t[], AlignedDelete> heap_;
    std::size_t size_;
};

struct Argon2Inputs {
    std::span<const std::uint8_t> password;
    std::span<const std::uint8_t> salt;
    std::span<const std::uint8_t> secret = {};
    std::span<const std::uint8_t> associated_data = {};
};

// A libargon2 error code.
struct Argon2Failure {
    int code;

    std::string_view text() const;
    // A refused parameter, as opposed to a failure while hashing.
    bool is_parameter_error() const;
};

// One Argon2d hash into `out` (its size is the output length).
std::expected<void, Argon2Failure> argon2d_hash(const Argon2Params& params, const Argon2Inputs& inputs,
                                                Argon2Memory& memory, std::span<std::uint8_t> out);

}  // namespace korvane::relay::pow
