// Enumerations over TOML: a value is written as its spelling in a string;
// the reader also takes the one-entry table form (`mode = { gateway = {} }`).
// An EnumTraits specialisation gives the name and the spellings in
// declaration order, so spelling i belongs to the value with underlying i.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/records/codec.hpp"
#include "platform/records/record_codec.hpp"
#include "platform/records/toml_text.hpp"

namespace korvane::platform::records {

template <class E>
struct EnumTraits;

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires {
    { EnumTraits<E>::name } -> std::convertible_to<std::string_view>;
    EnumTraits<E>::spellings;
};

template <class E>
constexpr std::string_view spelling(E value) {
    return EnumTraits<E>::spellings[static_cast<std::size_t>(value)];
}

// The reading steps shared by both kinds of enumeration: a string holding
// the spelling, or a one-entry table keyed by it. `value` is the table
// entry's value, null for the string form.
struct EnumEntry {
    std::size_t index = 0;
    const toml::node* value = nullptr;
};

ReadResult<EnumEntry> read_enum_entry(const toml::node& node, std::string_view name,
                                      std::span<const std::string_view> spellings);

// A value that carries nothing: the table form must hold an empty table or
// an empty array.
std::expected<void, ParseError> expect_unit(const EnumEntry& entry, std::string_view name,
                                            std::span<const std::string_view> spellings);

template <DescribedEnum E>
struct Codec<E> {
    static std::string expecting() { return fmt::format("enum {}", EnumTraits<E>::name); }

    static ReadResult<E> read(const toml::node& node) {
        auto entry = read_enum_entry(node, EnumTraits<E>::name, EnumTraits<E>::spellings);
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (auto unit = expect_unit(*entry, EnumTraits<E>::name, EnumTraits<E>::spellings); !unit) {
            return std::unexpected(std::move(unit.error()));
        }
        return static_cast<E>(entry->index);
    }

    static WriteResult write(const E& value) { return out_literal(toml_string(spelling(value))); }
};

// Enumerations whose values may carry a record, as a std::variant: an
// alternative that is a described record is written and read only in the
// table form `{ Spelling = { ... } }`; any other alternative is an empty
// struct that stands for a value carrying nothing.
template <class V>
struct TaggedTraits;

template <class... Values>
requires requires {
    { TaggedTraits<std::variant<Values...>>::name } -> std::convertible_to<std::string_view>;
    TaggedTraits<std::variant<Values...>>::spellings;
}
struct Codec<std::variant<Values...>> {
    using Tagged = std::variant<Values...>;
    using Traits = TaggedTraits<Tagged>;

    static std::string expecting() { return fmt::format("enum {}", Traits::name); }

    static ReadResult<Tagged> read(const toml::node& node) {
        auto entry = read_enum_entry(node, Traits::name, Traits::spellings);
        if (!entry) return std::unexpected(std::move(entry.error()));
        ReadResult<Tagged> out = std::unexpected(ParseError{});
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((I == entry->index && (out = read_value<I>(*entry), true)) || ...);
        }
        (std::index_sequence_for<Values...>{});
        return out;
    }

    static WriteResult write(const Tagged& value) {
        auto spelling = Traits::spellings[value.index()];
        return std::visit(
            [&](const auto& carried) -> WriteResult {
                using Value = std::remove_cvref_t<decltype(carried)>;
                if constexpr (DescribedRecord<Value>) {
                    auto record = Codec<Value>::write(carried);
                    if (!record) return record;
                    OutTable table;
                    table.entries.push_back({std::string(spelling), std::move(*record)});
                    return OutValue{std::move(table)};
                } else {
                    return out_literal(toml_string(spelling));
                }
            },
            value);
    }

private:
    template <std::size_t I>
    static ReadResult<Tagged> read_value(const EnumEntry& entry) {
        using Value = std::variant_alternative_t<I, Tagged>;
        auto spelling = Traits::spellings[I];
        if constexpr (DescribedRecord<Value>) {
            if (entry.value == nullptr) {
                return std::unexpected(
                    invalid_type("unit variant", fmt::format("struct variant {}::{}", Traits::name, spelling)));
            }
            auto record = Codec<Value>::read(*entry.value);
            if (!record) {
                auto error = located(std::move(record.error()), *entry.value);
                error.key_path.insert(error.key_path.begin(), std::string(spelling));
                return std::unexpected(std::move(error));
            }
            return Tagged(std::in_place_index<I>, std::move(*record));
        } else {
            if (auto unit = expect_unit(entry, Traits::name, Traits::spellings); !unit) {
                return std::unexpected(std::move(unit.error()));
            }
            return Tagged(std::in_place_index<I>);
        }
    }
};

}  // namespace korvane::platform::records
