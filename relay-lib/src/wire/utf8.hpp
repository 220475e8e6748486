// Strict UTF-8 for texts read off the wire (shortest forms only, no
// surrogates, nothing above U+10FFFF): the buffer verifier's check, and the
// decoding that name checks walk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::relay::wire {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// The code points of strict UTF-8 text; nothing when it is not valid.
std::optional<std::u32string> decode_utf8(std::string_view text);

}  // namespace korvane::relay::wire
