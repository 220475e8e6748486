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

// The TOML reader's own failure (syntax, repeated keys, number overflow).
ParseError reader_error(const toml::parse_error& error);

template <DescribedRecord R>
ReadResult<R> read_record_document(std::string_view text) {
    auto parsed = toml::parse(text);
    if (!parsed) return std::unexpected(reader_error(parsed.error()));
    return Codec<R>::read_table(parsed.table());
}

template <DescribedRecord R>
std::expected<std::string, WriteError> write_record_document(const R& record) {
    auto tree = Codec<R>::write(record);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return layout_document(std::get<OutTable>(tree->node));
}

}  // namespace korvane::platform::records
