// Unicode white space (the White_Space property) in UTF-8 text, for every
// reader of names, list entries and line fields: trimming both ends, and
// splitting a line into its fields. An invalid sequence is not white space,
// so it stops a trim and belongs to a field.
#pragma once

#include <string_view>
#include <vector>

namespace korvane::platform::text {

std::string_view trim_white_space(std::string_view text);

// The fields of `text`: the runs of characters between runs of white space,
// none empty (white space at either end gives no field).
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace korvane::platform::text
