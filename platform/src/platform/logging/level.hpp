// Severity of a log event, ordered from the most verbose to the most severe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::platform::logging {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// Lower-case name as written in filter directives ("info").
std::string_view name(Level level);
// Fixed-width upper-case name as written in log lines (" INFO").
std::string_view padded_name(Level level);
// Accepts the directive names in any case ("warn", "WARN"; "warning" too).
std::optional<Level> parse_level(std::string_view text);

}  // namespace korvane::platform::logging
