// Strict UTF-8 validation for strings read off the wire (shortest forms only,
// no surrogates, nothing above U+10FFFF), as the buffer verifier needs it.
#pragma once

#include <cstdint>
#include <span>

namespace korvane::relay::wire {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace korvane::relay::wire
