/*
 * Resolves an enumeration node, written as a string or a one-entry table, to an index into the
 * caller's spellings, without knowing the enumeration's type. The codecs call read_enum_entry
 * first and turn its index into a value; where that value carries nothing, they also pass the
 * entry to expect_unit, which refuses a payload. An entry borrows its value from the parsed tree,
 * so it is usable only while that tree lives.
 */
#include "platform/records/enum_codec.hpp"

#include "platform/records/toml_text.hpp"

namespace korvane::platform::records {

namespace {

// Compares exactly, case included; a returned index is below spellings.size(), so callers may
// index with it unchecked.
ReadResult<std::size_t> match(std::string_view text, std::span<const std::string_view> spellings) {
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        if (spellings[i] == text) return i;
    }
    return std::unexpected(unknown_variant(text, spellings));
}

bool is_empty_container(const toml::node& node) {
    if (const auto* table = node.as_table()) return table->empty();
    if (const auto* array = node.as_array()) return array->empty();
    return false;
}

}  // namespace

ReadResult<EnumEntry> read_enum_entry(const toml::node& node, std::string_view name,
                                      std::span<const std::string_view> spellings) {
    if (const auto* string = node.as_string()) {
        auto index = match(string->get(), spellings);
        if (!index) return std::unexpected(std::move(index.error()));
        return EnumEntry{*index, nullptr};
    }
    const auto* table = node.as_table();
    if (table == nullptr) {
        return std::unexpected(invalid_type(found_text(node), fmt::format("enum {} as a string or a table", name)));
    }
    if (table->size() != 1) {
        // An empty table is refused here too, so begin() below points at an entry.
        return std::unexpected(custom_error(
            fmt::format("expected enum {} as a table with exactly one entry, found {} entries", name, table->size())));
    }
    // The iterator owns the entry it points at, so it must outlive the use.
    auto entry = table->begin();
    auto index = match(entry->first.str(), spellings);
    if (!index) {
        auto error = std::move(index.error());
        // Set here because located() fills in only a missing position; an outer reader would
        // otherwise report the value's place instead of the key's.
        error.position = position_of(entry->first.source());
        return std::unexpected(std::move(error));
    }
    // `second` refers to the node inside the table, so the pointer outlives the iterator.
    return EnumEntry{*index, &entry->second};
}

std::expected<void, ParseError> expect_unit(const EnumEntry& entry, std::string_view name,
                                            std::span<const std::string_view> spellings) {
    if (entry.value == nullptr || is_empty_container(*entry.value)) return {};
    auto spelling = spellings[entry.index];
    auto error = invalid_type(found_text(*entry.value), fmt::format("unit variant {}::{}", name, spelling));
    error.position = position_of(entry.value->source());
    // Outer readers insert their own keys in front, which gives a path such as mode.gateway.
    error.key_path.push_back(std::string(spelling));
    return std::unexpected(std::move(error));
}

}  // namespace korvane::platform::records
