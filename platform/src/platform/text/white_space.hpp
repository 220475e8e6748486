// Trimming Unicode white space (the White_Space property) from both ends of
// UTF-8 text, for every reader of names and list entries. An invalid
// sequence is not white space, so it stops the trim.
#pragma once

#include <string_view>

namespace korvane::platform::text {

std::string_view trim_white_space(std::string_view text);

}  // namespace korvane::platform::text
