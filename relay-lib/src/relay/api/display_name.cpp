#include "relay/api/display_name.hpp"

#include <arpa/inet.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "platform/text/utf8.hpp"

namespace korvane::relay::api {

namespace {

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_allowed_character(char32_t c) {
    if (c == U' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_NON_SPACING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
        case U_CONNECTOR_PUNCTUATION:
        case U_DASH_PUNCTUATION:
        case U_START_PUNCTUATION:
        case U_END_PUNCTUATION:
        case U_INITIAL_PUNCTUATION:
        case U_FINAL_PUNCTUATION:
        case U_OTHER_PUNCTUATION:
        case U_MATH_SYMBOL:
        case U_CURRENCY_SYMBOL:
        case U_MODIFIER_SYMBOL:
        case U_OTHER_SYMBOL: return true;
        default: return false;
    }
}

// Full Unicode lower-casing (so that, for example, the Kelvin sign becomes
// "k" and cannot hide a marker).
std::string lower_case(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

constexpr std::array<std::string_view, 7> kMarkers{
    "://", "password=", "passwd=", "secret=", "token=", "credential=", "private_key="};

// A decimal number with an optional leading "+", at most `limit`.
bool is_prefix_length(std::string_view text, unsigned limit) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return false;
    unsigned value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > limit) return false;
    }
    return true;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    const std::string copy(text);
    in_addr address{};
    if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

bool parses_as_ipv6(std::string_view text) {
    const std::string copy(text);
    in6_addr address{};
    return inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

// Ones then zeros (a netmask) or zeros then ones (an inverse mask).
bool is_mask(std::uint32_t bits) {
    const std::uint32_t inverted = ~bits;
    return (inverted & (inverted + 1)) == 0 || (bits & (bits + 1)) == 0;
}

}  // namespace

bool is_network_address_token(std::string_view token) {
    std::string_view address = token;
    std::optional<std::string_view> prefix;
    if (const auto slash = token.find('/'); slash != std::string_view::npos) {
        prefix = token.substr(slash + 1);
        address = token.substr(0, slash);
        if (prefix->empty() || prefix->find('/') != std::string_view::npos) return false;
    }
    if (parse_ipv4(address)) {
        if (!prefix || is_prefix_length(*prefix, 32)) return true;
        const auto mask = parse_ipv4(*prefix);
        return mask && is_mask(*mask);
    }
    if (const auto percent = address.find('%'); percent != std::string_view::npos) {
        const auto zone = address.substr(percent + 1);
        if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
        address = address.substr(0, percent);
    }
    if (!parses_as_ipv6(address)) return false;
    return !prefix || is_prefix_length(*prefix, 128);
}

bool contains_network_address(std::string_view text) {
    auto points = platform::text::decode_utf8(text);
    if (!points) return false;
    // Walk code points, cutting the original bytes at separators.
    std::size_t byte = 0;
    std::size_t token_start = 0;
    auto check = [&](std::size_t end) {
        const auto token = text.substr(token_start, end - token_start);
        if (token.empty()) return false;
        if (is_network_address_token(token)) return true;
        const auto colon = token.find(':');
        return colon != std::string_view::npos && is_network_address_token(token.substr(0, colon));
    };
    for (char32_t c : *points) {
        const std::size_t width = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        const bool separator =
            is_white_space(c) ||
            (c < 0x80 && std::string_view("(),;[]").find(static_cast<char>(c)) != std::string_view::npos);
        if (separator) {
            if (check(byte)) return true;
            token_start = byte + width;
        }
        byte += width;
    }
    return check(byte);
}

std::expected<void, DisplayNameError> validate_display_name(std::string_view name) {
    const auto refuse = std::unexpected(DisplayNameError::InvalidDisplayName);
    const auto points = platform::text::decode_utf8(name);
    if (!points || points->empty()) return refuse;
    if (is_white_space(points->front()) || is_white_space(points->back())) return refuse;
    if (points->size() > kDisplayNameMaxCharacters) return refuse;
    if (!std::ranges::all_of(*points, is_allowed_character)) return refuse;
    const std::string lower = lower_case(name);
    for (std::string_view marker : kMarkers) {
        if (lower.find(marker) != std::string::npos) return refuse;
    }
    if (contains_network_address(name)) return refuse;
    return {};
}

}  // namespace korvane::relay::api
