// Borrowed views of verified FlatBuffers fields with the read-as-empty and
// read-as-absent rules every reader of our formats shares.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvane::wire {

// An absent byte vector reads as empty.
inline std::span<const std::uint8_t> bytes_or_empty(const flatbuffers::Vector<std::uint8_t>* vector) {
    return vector ? std::span<const std::uint8_t>(vector->data(), vector->size()) : std::span<const std::uint8_t>{};
}

// An absent byte vector stays absent (distinct from an empty one).
inline std::optional<std::span<const std::uint8_t>> optional_bytes(const flatbuffers::Vector<std::uint8_t>* vector) {
    if (!vector) return std::nullopt;
    return std::span<const std::uint8_t>(vector->data(), vector->size());
}

inline std::string_view text_or_empty(const flatbuffers::String* text) {
    return text ? text->string_view() : std::string_view{};
}

inline std::optional<std::string_view> optional_text(const flatbuffers::String* text) {
    if (!text) return std::nullopt;
    return text->string_view();
}

}  // namespace korvane::wire
