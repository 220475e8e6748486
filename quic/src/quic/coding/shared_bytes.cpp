/*
 * Wraps a vector in shared ownership, copying a span or text into one first, and compares two
 * views by content rather than by buffer.
 */
#include "quic/coding/shared_bytes.hpp"

#include <algorithm>

namespace korvane::quic {

SharedBytes SharedBytes::from_vector(std::vector<std::uint8_t> bytes) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    // Read before `owner` is moved from; the move passes on the pointer only, so the bytes stay
    // where they are.
    const std::uint8_t* data = owner->data();
    const std::size_t size = owner->size();
    return SharedBytes{std::move(owner), data, size};
}

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
    return from_vector(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

SharedBytes SharedBytes::copy_of(std::string_view text) {
    return from_vector(std::vector<std::uint8_t>(text.begin(), text.end()));
}

bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return std::ranges::equal(a.span(), b.span());
}

}  // namespace korvane::quic
