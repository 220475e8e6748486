/*
 * Builds the record layer's error messages and renders an error together with its place. The
 * builders fill in the message alone; the readers add position and keys while the error travels
 * outwards through the nested values. Since located() never replaces a position, the innermost
 * known one survives. text() finally joins whatever parts were collected.
 */
#include "platform/records/parse_error.hpp"

#include <fmt/format.h>

#include "platform/diagnostic/debug_form.hpp"
#include "platform/records/toml_text.hpp"

namespace korvane::platform::records {

namespace diag = platform::diag;

std::string ParseError::text() const {
    std::string out;
    if (position) out += fmt::format("line {}, column {}", position->line, position->column);
    if (!key_path.empty()) {
        if (!out.empty()) out += ", ";
        out += "key ";
        for (std::size_t i = 0; i < key_path.size(); ++i) {
            if (i != 0) out += '.';
            out += key_path[i];
        }
    }
    // The colon follows only a written place, so an error with neither position nor keys renders
    // as its bare message.
    if (!out.empty()) out += ": ";
    out += message;
    return out;
}

std::optional<Position> position_of(const toml::source_region& region) {
    if (region.begin.line == 0) return std::nullopt;
    return Position{region.begin.line, region.begin.column};
}

std::string expected_list(std::span<const std::string_view> names) {
    auto ticked = [](std::string_view name) { return fmt::format("`{}`", name); };
    switch (names.size()) {
        // Reached by a record without keys, where an unknown key reads "expected nothing".
        case 0: return "nothing";
        case 1: return ticked(names[0]);
        case 2: return fmt::format("{} or {}", ticked(names[0]), ticked(names[1]));
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i != 0) out += ", ";
                out += ticked(names[i]);
            }
            return out;
        }
    }
}

std::string found_text(const toml::node& node) {
    switch (node.type()) {
        // The as_ calls return null for another node type; each is dereferenced only under its
        // matching case.
        case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get() ? "true" : "false");
        case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
        case toml::node_type::string: return "string " + diag::quoted(node.as_string()->get());
        // Containers are named by kind alone, without their contents, as in "invalid type: map,
        // expected a sequence".
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: return "date-time";
        case toml::node_type::none: break;
    }
    return "nothing";
}

ParseError missing_field(std::string_view key) {
    return {fmt::format("missing field `{}`", key), {}, {}};
}

ParseError unknown_field(std::string_view key, std::span<const std::string_view> keys) {
    return {fmt::format("unknown field `{}`, expected {}", key, expected_list(keys)), {}, {}};
}

ParseError duplicate_field(std::string_view key) {
    return {fmt::format("duplicate field `{}`", key), {}, {}};
}

// Taking `found` as text lets a caller name something that is not a node, such as the "unit
// variant" of the tagged codec.
ParseError invalid_type(std::string_view found, std::string_view expecting) {
    return {fmt::format("invalid type: {}, expected {}", found, expecting), {}, {}};
}

ParseError invalid_type(const toml::node& node, std::string_view expecting) {
    return invalid_type(found_text(node), expecting);
}

ParseError invalid_value(std::string_view found, std::string_view expecting) {
    return {fmt::format("invalid value: {}, expected {}", found, expecting), {}, {}};
}

// For a record in array form, `length` is the index of the first key that had to be given, not
// always the array's size: one element, a defaulted second key and a required third give "invalid
// length 2".
ParseError invalid_length(std::size_t length, std::string_view expecting) {
    return {fmt::format("invalid length {}, expected {}", length, expecting), {}, {}};
}

ParseError unknown_variant(std::string_view text, std::span<const std::string_view> spellings) {
    return {fmt::format("unknown variant `{}`, expected {}", text, expected_list(spellings)), {}, {}};
}

ParseError no_matching_variant(std::string_view choice_name) {
    return {fmt::format("data did not match any variant of untagged enum {}", choice_name), {}, {}};
}

// The message is used unchanged, which lets a field's own check word the whole error.
ParseError custom_error(std::string message) {
    return {std::move(message), {}, {}};
}

ParseError located(ParseError error, const toml::node& node) {
    // Calling this again at each outer level is harmless: a known position stays, and if `node`
    // has none either, the next level can still supply one.
    if (!error.position) error.position = position_of(node.source());
    return error;
}

}  // namespace korvane::platform::records
