// Unicode rules for names and texts shown to users: full lower-casing for
// case-blind comparison, Unicode white space at the ends, character counts
// and the "printable" rule (no C0 or C1 control characters). Used by the
// configuration, the stored names and secrets, and the Home policy checks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/white_space.hpp"

namespace korvane::mesh_vpn::text {

// Full Unicode lower-casing (language-neutral, final sigma included).
// Empty when `text` is not valid UTF-8.
std::optional<std::string> unicode_lower(std::string_view text);

// The key under which names that differ only in case are the same name:
// full lower-casing, with final sigma ("ς") written as the medial one ("σ"),
// since lower-casing gives "ΟΔΟΣ" a final sigma that "οδοσ" does not have.
// Empty when `text` is not valid UTF-8.
std::optional<std::string> case_blind_key(std::string_view text);

// Unicode scalar values in valid UTF-8 `text`; empty when it is not valid.
std::optional<std::size_t> scalar_count(std::string_view text);

// `text` without characters of the Unicode White_Space property at either
// end; trimming stops at a byte that is not valid UTF-8.
using platform::text::trim_white_space;

// True when `text` begins or ends with a character of the Unicode
// White_Space property.
bool has_surrounding_white_space(std::string_view text);

// No character below U+0020 and none from U+007F to U+009F; valid UTF-8.
bool is_printable(std::string_view text);

// 1 to `max_chars` characters, printable, with no white space at either end:
// the rule for names a user gives (a Home name, the host's display name).
bool is_display_name(std::string_view text, std::size_t max_chars);

}  // namespace korvane::mesh_vpn::text
