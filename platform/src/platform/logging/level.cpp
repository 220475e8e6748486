/*
 * Maps levels to their two spellings and reads them back from text. The padded names are all five
 * characters wide, which keeps log columns aligned; parsing does not trim, so surrounding spaces
 * make a name unknown.
 */
#include "platform/logging/level.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace korvane::platform::logging {

std::string_view name(Level level) {
    switch (level) {
        case Level::trace: return "trace";
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warn: return "warn";
        case Level::error: return "error";
    }
    // Reached only by a value outside the enumerators, which then reads as the most severe level.
    return "error";
}

std::string_view padded_name(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
    }
    return "ERROR";
}

std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    // The unsigned char parameter matters: `std::tolower` is undefined for negative values other
    // than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn" || lower == "warning") return Level::warn;
    if (lower == "error") return Level::error;
    return std::nullopt;
}

}  // namespace korvane::platform::logging
