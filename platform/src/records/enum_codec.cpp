/*
 * Reads an enum value from a TOML node as an index into the caller's list of spellings, so the
 * order of that list gives the result its meaning. A variant is named either by a string or by the
 * key of a one-entry table whose value is an empty table or array. Both forms look the name up
 * through `match`.
 */
#include "records/enum_codec.hpp"

#include "records/toml_text.hpp"

namespace korvane::platform::records {

namespace {

ReadResult<std::size_t> match(std::string_view text, std::span<const std::string_view> spellings) {
    // The comparison is exact, case included; if a spelling is listed twice, the first index is
    // returned.
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        if (spellings[i] == text) return i;
    }
    return std::unexpected(unknown_variant(text, spellings));
}

bool is_empty_container(const toml::node& node) {
    if (const auto* table = node.as_table()) return table->empty();
    if (const auto* array = node.as_array()) return array->empty();
    // Scalars end here, so even an empty string does not count as empty.
    return false;
}

}  // namespace

ReadResult<std::size_t> EnumReading::read(const toml::node& node, std::string_view name,
                                          std::span<const std::string_view> spellings) {
    if (const auto* string = node.as_string()) return match(string->get(), spellings);
    const auto* table = node.as_table();
    if (table == nullptr) {
        return std::unexpected(invalid_type(found_text(node), fmt::format("enum {} as a string or a table", name)));
    }
    // This also refuses an empty table, so `begin()` below points at a real entry.
    if (table->size() != 1) {
        return std::unexpected(custom_error(fmt::format(
            "expected enum {} as a table with exactly one entry, found {} entries", name, table->size())));
    }
    // The iterator owns the entry it points at, so it must outlive the use.
    auto entry = table->begin();
    const auto& key = entry->first;
    const auto& value = entry->second;
    auto index = match(key.str(), spellings);
    if (!index) {
        auto error = std::move(index.error());
        // `match` sees only the text, so the key's place in the source is added here.
        error.position = position_of(key.source());
        return std::unexpected(std::move(error));
    }
    // `{ a = {} }` and `{ a = [] }` read the same as "a"; `{ a = 1 }` is refused.
    if (!is_empty_container(value)) {
        auto error = invalid_type(found_text(value), fmt::format("unit variant {}::{}", name, key.str()));
        error.position = position_of(value.source());
        error.key_path.push_back(std::string(key.str()));
        return std::unexpected(std::move(error));
    }
    return *index;
}

}  // namespace korvane::platform::records
