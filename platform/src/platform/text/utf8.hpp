// UTF-8 checks shared by every reader of outside text: strict validation
// (shortest forms only, no surrogates, nothing above U+10FFFF), decoding to
// code points, the lossy form that shows untrusted bytes as text with each
// invalid sequence replaced by one U+FFFD, and cutting text to a byte limit
// without splitting a character.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::platform::text {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::string_view text);

// The code points of strict UTF-8 text; nothing when it is not valid.
std::optional<std::u32string> decode_utf8(std::string_view text);

// Valid sequences pass through; each maximal invalid prefix becomes U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a multi-byte sequence (continuation bytes after the cut are dropped
// with the character they belong to).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace korvane::platform::text
