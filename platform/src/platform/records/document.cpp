#include "platform/records/document.hpp"

#include <fmt/format.h>

#include <vector>

namespace korvane::platform::records {

namespace {

// Where the nesting of `text` could pass kMaxDocumentDepth, if anywhere.
// A TOML lexer only as far as depth goes: it skips strings and comments and
// counts an upper bound of the levels open at each point: two per segment
// of the last table header (a segment of an array of tables adds an array
// level), and one per open array or inline table plus one per dot seen in
// it since its last comma (dotted keys; a float's dot only adds slack).
std::optional<Position> too_deep(std::string_view text) {
    std::size_t header = 0;
    std::vector<std::size_t> levels{1};  // the statement's own level first
    std::size_t open = 1;                // sum of `levels`
    bool statement_start = true;
    Position at{1, 1};
    std::size_t i = 0;
    auto deeper = [&] { return header + open > kMaxDocumentDepth; };
    auto step = [&] {
        if (text[i] == '\n') {
            ++at.line;
            at.column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
            ++at.column;
        }
        ++i;
    };
    auto starts = [&](std::string_view s) { return text.substr(i, s.size()) == s; };
    // Skips a string that starts at i; single-line strings end at the line.
    auto skip_string = [&] {
        const char quote = text[i];
        const bool basic = quote == '"';
        const std::string_view triple = basic ? "\"\"\"" : "'''";
        const bool multi = starts(triple);
        for (std::size_t n = multi ? 3 : 1; n > 0; --n)
            step();
        while (i < text.size()) {
            if (basic && text[i] == '\\') {
                step();
                if (i < text.size()) step();
                continue;
            }
            if (multi ? starts(triple) : text[i] == quote) {
                for (std::size_t n = multi ? 3 : 1; n > 0; --n)
                    step();
                return;
            }
            if (!multi && text[i] == '\n') return;
            step();
        }
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            statement_start = false;
            skip_string();
            continue;
        }
        if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                step();
            continue;
        }
        if (c == '\n') {
            if (levels.size() == 1) {
                open -= levels[0] - 1;
                levels[0] = 1;
                statement_start = true;
            }
        } else if (c == '[' && statement_start) {
            // A table header: [a.b] or [[a.b]].
            header = 2;
            step();
            while (i < text.size() && text[i] != ']' && text[i] != '\n') {
                if (text[i] == '"' || text[i] == '\'') {
                    skip_string();
                    continue;
                }
                if (text[i] == '.') header += 2;
                if (header > kMaxDocumentDepth) return at;
                step();
            }
            statement_start = false;
            continue;
        } else if (c == '[' || c == '{') {
            levels.push_back(1);
            ++open;
        } else if ((c == ']' || c == '}') && levels.size() > 1) {
            open -= levels.back();
            levels.pop_back();
        } else if (c == ',') {
            open -= levels.back() - 1;
            levels.back() = 1;
        } else if (c == '.') {
            ++levels.back();
            ++open;
        }
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') statement_start = false;
        if (deeper()) return at;
        step();
    }
    return std::nullopt;
}

}  // namespace

ParseError reader_error(const toml::parse_error& error) {
    return ParseError{std::string(error.description()), position_of(error.source()), {}};
}

std::expected<toml::table, ParseError> parse_toml_document(std::string_view text) {
    if (text.size() > kMaxDocumentBytes) {
        return std::unexpected(ParseError{fmt::format("document is larger than {} bytes", kMaxDocumentBytes), {}, {}});
    }
    if (const std::optional<Position> at = too_deep(text)) {
        return std::unexpected(
            ParseError{fmt::format("keys and values nest deeper than {} levels", kMaxDocumentDepth), *at, {}});
    }
    detail::TomlReading reading;
    auto parsed = toml::parse(text);
    // toml++'s own error describes the document best, also after a failed check.
    if (!parsed) return std::unexpected(reader_error(parsed.error()));
    if (reading.check_failed()) return std::unexpected(ParseError{"malformed document", {}, {}});
    return std::move(parsed).table();
}

}  // namespace korvane::platform::records
