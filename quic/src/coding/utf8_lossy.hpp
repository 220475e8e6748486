// Peer-supplied reason bytes shown as text: valid UTF-8 passes through, each
// invalid sequence becomes one U+FFFD replacement character.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korvane::quic {

std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace korvane::quic
