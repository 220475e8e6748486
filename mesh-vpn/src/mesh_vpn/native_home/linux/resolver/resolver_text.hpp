// What the resolver code shares about the output of its child programs: the
// refusal of output it cannot read safely, white-space trimming as the
// tools' listings need it, and failing with a system error number.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::native_home::linux::resolver {

// Output that is unreadable, too long, not UTF-8, unparsable or too large.
inline constexpr std::string_view kInventoryRefusedText =
    "Cannot safely read the systemd-resolved DNS server inventory";

inline std::unexpected<errors::ServiceError> inventory_refused() {
    return errors::config_error(std::string(kInventoryRefusedText));
}

inline std::unexpected<errors::ServiceError> io_failure(int number) {
    return std::unexpected(errors::ServiceError{errors::ServiceError::Io{errors::IoError::from_errno(number)}});
}

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// The lines of a listing that are not blank, each without its line feed
// and one trailing carriage return.
inline std::vector<std::string_view> listing_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!trim(line).empty()) lines.push_back(line);
    }
    return lines;
}

// Takes the next word (separated by white space) off `rest`; empty when no
// word is left.
inline std::string_view take_word(std::string_view& rest) {
    rest = trim(rest);
    std::size_t length = 0;
    while (length < rest.size() && !is_space(rest[length]))
        ++length;
    const std::string_view word = rest.substr(0, length);
    rest.remove_prefix(length);
    return word;
}

}  // namespace korvane::mesh_vpn::native_home::linux::resolver
