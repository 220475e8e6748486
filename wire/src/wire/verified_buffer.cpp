/*
 * Verification runs on the placed bytes rather than the caller's span, so the storage handed back
 * on success is exactly what was checked, whether borrowed or copied.
 */
#include "wire/verified_buffer.hpp"

namespace korvane::wire {

std::expected<AlignedBytes, VerifyError> place_and_verify(const BufferFormat& format,
                                                          std::span<const std::uint8_t> bytes, std::size_t alignment,
                                                          const VerifyLimits& limits) {
    auto placed = AlignedBytes::borrow_or_copy(bytes, alignment);
    if (auto ok = verify_buffer(format, placed.bytes(), limits); !ok) return std::unexpected(std::move(ok.error()));
    return placed;
}

}  // namespace korvane::wire
