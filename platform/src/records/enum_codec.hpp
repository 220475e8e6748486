// Enumerations over TOML: a value is written as its spelling in a string;
// the reader also takes the one-entry table form (`mode = { gateway = {} }`).
// An EnumTraits specialisation gives the name and the spellings in
// declaration order, so spelling i belongs to the value with underlying i.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <type_traits>

#include "records/codec.hpp"
#include "records/toml_text.hpp"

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

// The shared reading steps; `pick` turns a matched spelling into a value.
struct EnumReading {
    // The spelling of a string, or the key of a one-entry table whose value
    // is empty; errors name the enumeration.
    static ReadResult<std::size_t> read(const toml::node& node, std::string_view name,
                                        std::span<const std::string_view> spellings);
};

template <DescribedEnum E>
struct Codec<E> {
    static std::string expecting() { return fmt::format("enum {}", EnumTraits<E>::name); }

    static ReadResult<E> read(const toml::node& node) {
        auto index = EnumReading::read(node, EnumTraits<E>::name, EnumTraits<E>::spellings);
        if (!index) return std::unexpected(std::move(index.error()));
        return static_cast<E>(*index);
    }

    static WriteResult write(const E& value) { return out_literal(toml_string(spelling(value))); }
};

}  // namespace korvane::platform::records
