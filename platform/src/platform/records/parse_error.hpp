// The error of reading a TOML document into a typed record: a message, where
// in the document it arose and the keys leading there. Callers embed text()
// in their own messages ("cannot parse {path}: {text}").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/records/toml_reader.hpp"

namespace korvane::platform::records {

// 1-based line and column of a key or value in the document text.
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct ParseError {
    std::string message;
    std::optional<Position> position;
    // Keys from the top-level table down to the offending key; array indices
    // are not part of it.
    std::vector<std::string> key_path;

    // "line 3, column 20, key home_client.dns_preferences: <message>", leaving
    // out the parts that are not known.
    std::string text() const;

    friend bool operator==(const ParseError&, const ParseError&) = default;
};

std::optional<Position> position_of(const toml::source_region& region);

// Message builders of the record layer. `expected_list` renders the key or
// spelling list: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string expected_list(std::span<const std::string_view> names);
std::string found_text(const toml::node& node);

ParseError missing_field(std::string_view key);
ParseError unknown_field(std::string_view key, std::span<const std::string_view> keys);
ParseError duplicate_field(std::string_view key);
ParseError invalid_type(std::string_view found, std::string_view expecting);
ParseError invalid_type(const toml::node& node, std::string_view expecting);
ParseError invalid_value(std::string_view found, std::string_view expecting);
ParseError invalid_length(std::size_t length, std::string_view expecting);
ParseError unknown_variant(std::string_view text, std::span<const std::string_view> spellings);
ParseError no_matching_variant(std::string_view choice_name);
ParseError custom_error(std::string message);

// Attaches `node`'s position when the error has none yet.
ParseError located(ParseError error, const toml::node& node);

}  // namespace korvane::platform::records
