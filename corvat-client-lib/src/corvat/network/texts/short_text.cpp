#include "corvat/network/texts/short_text.hpp"

#include <cstddef>

namespace korvane::corvat::network::texts {

namespace {

constexpr std::size_t kShortTextBytes = 8;
// No character of UTF-8 is longer than 4 bytes, so a cut moves back at most
// 3; on text that is not UTF-8 it stops there all the same.
constexpr std::size_t kShortestCut = kShortTextBytes - 3;

bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

std::string_view short_text_prefix(std::string_view text) {
    if (text.size() <= kShortTextBytes) return text;
    std::size_t cut = kShortTextBytes;
    while (cut > kShortestCut && is_continuation(text[cut]))
        --cut;
    return text.substr(0, cut);
}

}  // namespace korvane::corvat::network::texts
