// Whole TOML documents as records: read_record_document parses the text
// and reads its top-level table as R; write_record_document writes R with
// its keys in declaration order. Both are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/records/choice_codec.hpp"
#include "platform/records/enum_codec.hpp"
#include "platform/records/record_codec.hpp"

namespace korvane::platform::records {

// Limits on every document read, far above any real configuration; toml++
// itself has none for the nesting of keys and recurses once per level.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxDocumentDepth = 128;

// The TOML reader's own failure (syntax, repeated keys, number overflow).
ParseError reader_error(const toml::parse_error& error);

// The document's top-level table. Refuses, before toml++ reads it, a text
// longer than kMaxDocumentBytes ("document is larger than 1048576 bytes")
// or whose tables, arrays and dotted keys could nest deeper than
// kMaxDocumentDepth ("keys and values nest deeper than 128 levels", at the
// place the limit was passed); then the reader's own errors, and
// "malformed document" when one of toml++'s own checks failed on it.
std::expected<toml::table, ParseError> parse_toml_document(std::string_view text);

template <DescribedRecord R>
ReadResult<R> read_record_document(std::string_view text) {
    auto parsed = parse_toml_document(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return Codec<R>::read_table(*parsed);
}

template <DescribedRecord R>
std::expected<std::string, WriteError> write_record_document(const R& record) {
    auto tree = Codec<R>::write(record);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return layout_document(std::get<OutTable>(tree->node));
}

}  // namespace korvane::platform::records
