/*
 * Spells strings, keys and floats as TOML text.
 */
#include "platform/records/toml_text.hpp"

#include "platform/text/quoting.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace korvane::platform::records {

std::string toml_string(std::string_view text) {
    return text::quoted(text, text::QuoteStyle::Toml);
}

std::string toml_key(std::string_view key) {
    // An empty key starts as not bare, so it comes out quoted.
    bool bare = !key.empty();
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        bare = bare && ok;
    }
    return bare ? std::string(key) : toml_string(key);
}

std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::array<char, 64> buffer{};
    // Without a format argument to_chars gives the shortest text that round-trips, which for 1400
    // is "1400".
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string out(buffer.data(), ec == std::errc{} ? end : buffer.data());
    // "1400" would read back as an integer, so it becomes "1400.0"; "1e+300" stays.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

}  // namespace korvane::platform::records
