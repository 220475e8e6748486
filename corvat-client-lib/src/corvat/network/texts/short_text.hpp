// The short form in which the network layer's events name an identity, a
// relay, a circuit or a message: its first 8 bytes, cut back to the start of
// a character when the cut would split one.
#pragma once

#include <string_view>

namespace korvane::corvat::network::texts {

// A view into `text`: the whole of it when it is at most 8 bytes long.
std::string_view short_text_prefix(std::string_view text);

}  // namespace korvane::corvat::network::texts
