// Typed records over TOML tables. A record type is described once, by a
// RecordTraits specialisation: its name, its keys in declaration order with
// their presence rules, and whether unknown keys are refused or ignored.
// Reading walks a table in the byte order of its keys (toml++ keeps tables
// sorted), so the first error a user sees does not depend on document
// order; writing follows declaration order.
//
//   template <> struct RecordTraits<Peer> {
//       static constexpr std::string_view name = "Peer";
//       static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
//       static constexpr auto fields = std::tuple{
//           field("address", &Peer::address, Presence::required),
//           field("label", &Peer::label, Presence::optional)};
//   };
#pragma once

#include <bitset>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/records/codec.hpp"

namespace korvane::platform::records {

enum class Presence : std::uint8_t {
    required,           // reading fails when the key is missing
    defaulted,          // a missing key leaves the member's initial value
    optional,           // std::optional member, absent when the key is missing;
                        // the array form must still give its element
    optional_defaulted  // as optional, and the array form may cut it off
};

enum class UnknownKeys : std::uint8_t { refuse, ignore };

template <class M>
struct OptionalValue {
    using type = M;
};
template <class V>
struct OptionalValue<std::optional<V>> {
    using type = V;
};

template <class R, class M>
struct Field {
    using Record = R;
    using Member = M;
    // The type read and written: the member's, or what its optional holds.
    using Value = typename OptionalValue<M>::type;

    std::string_view key;
    M R::*member;
    Presence presence;
    // When set, the member is written only when this holds (an optional
    // member is written only when present in any case).
    bool (*write_if)(const M&) = nullptr;
    // A check that runs as the value is read; its message becomes the
    // parse error of the value.
    std::expected<void, std::string> (*check)(const Value&) = nullptr;

    constexpr bool is_optional() const {
        return presence == Presence::optional || presence == Presence::optional_defaulted;
    }
    constexpr bool has_default() const {
        return presence == Presence::defaulted || presence == Presence::optional_defaulted;
    }
    constexpr Field written_if(bool (*predicate)(const M&)) const {
        Field copy = *this;
        copy.write_if = predicate;
        return copy;
    }
    constexpr Field checked(std::expected<void, std::string> (*value_check)(const Value&)) const {
        Field copy = *this;
        copy.check = value_check;
        return copy;
    }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Presence presence) {
    return Field<R, M>{key, member, presence};
}

// Specialised per record type (see the example at the top).
template <class R>
struct RecordTraits;

template <class R>
concept DescribedRecord = requires {
    { RecordTraits<R>::name } -> std::convertible_to<std::string_view>;
    RecordTraits<R>::unknown_keys;
    RecordTraits<R>::fields;
};

template <class R>
constexpr std::string_view record_kind() {
    if constexpr (requires { RecordTraits<R>::kind; }) {
        return RecordTraits<R>::kind;  // "struct variant" for a form of an untagged choice
    } else {
        return "struct";
    }
}

template <DescribedRecord R>
struct Codec<R> {
    using Traits = RecordTraits<R>;
    static constexpr std::size_t kKeys = std::tuple_size_v<std::remove_cvref_t<decltype(Traits::fields)>>;

    static constexpr std::array<std::string_view, kKeys> keys() {
        return std::apply([](const auto&... fields) { return std::array<std::string_view, kKeys>{fields.key...}; },
                          Traits::fields);
    }

    static std::string expecting() { return fmt::format("{} {}", record_kind<R>(), Traits::name); }

    static std::string length_text() {
        return fmt::format("{} with {} element{}", expecting(), kKeys, kKeys == 1 ? "" : "s");
    }

    static ReadResult<R> read(const toml::node& node) {
        if (const auto* table = node.as_table()) return read_table(*table);
        if (const auto* array = node.as_array()) return read_array(*array);
        return std::unexpected(invalid_type(node, expecting()));
    }

    static ReadResult<R> read_table(const toml::table& table) {
        static constexpr auto kNames = keys();
        R out{};
        std::bitset<kKeys> seen;
        for (const auto& [key, value] : table) {
            std::size_t index = index_of(key.str());
            if (index == kKeys) {
                if (Traits::unknown_keys == UnknownKeys::ignore) continue;
                auto error = unknown_field(key.str(), kNames);
                error.position = position_of(key.source());
                return std::unexpected(std::move(error));
            }
            if (seen.test(index)) {
                auto error = duplicate_field(key.str());
                error.position = position_of(key.source());
                return std::unexpected(std::move(error));
            }
            seen.set(index);
            if (auto read = read_member(index, value, out); !read) {
                auto error = located(std::move(read.error()), value);
                error.key_path.insert(error.key_path.begin(), std::string(key.str()));
                return std::unexpected(std::move(error));
            }
        }
        std::optional<std::string_view> missing;
        for_each_field([&](std::size_t index, const auto& field) {
            if (!missing && !seen.test(index) && field.presence == Presence::required) missing = field.key;
        });
        if (missing) {
            auto error = missing_field(*missing);
            error.position = position_of(table.source());
            return std::unexpected(std::move(error));
        }
        return out;
    }

    // The array form: element i gives the i-th key; keys after the end of the
    // array keep their defaults up to the first key that has none.
    static ReadResult<R> read_array(const toml::array& array) {
        R out{};
        std::size_t given = std::min(array.size(), kKeys);
        for (std::size_t index = 0; index < given; ++index) {
            if (auto read = read_member(index, *array.get(index), out); !read) {
                return std::unexpected(located(std::move(read.error()), *array.get(index)));
            }
        }
        std::optional<std::size_t> cut;
        for_each_field([&](std::size_t index, const auto& field) {
            if (!cut && index >= given && !field.has_default()) cut = index;
        });
        if (cut) {
            auto error = invalid_length(*cut, length_text());
            error.position = position_of(array.source());
            return std::unexpected(std::move(error));
        }
        return out;
    }

    static WriteResult write(const R& record) {
        OutTable out;
        std::optional<WriteError> failed;
        for_each_field([&](std::size_t, const auto& field) {
            if (failed) return;
            const auto& member = record.*(field.member);
            if (field.write_if != nullptr && !field.write_if(member)) return;
            const auto* value = value_of(member);
            if (value == nullptr) return;
            using Value = typename std::remove_cvref_t<decltype(field)>::Value;
            auto written = Codec<Value>::write(*value);
            if (!written) {
                failed = std::move(written.error());
                return;
            }
            out.entries.push_back({std::string(field.key), std::move(*written)});
        });
        if (failed) return std::unexpected(std::move(*failed));
        return OutValue{std::move(out)};
    }

private:
    template <class F>
    static void for_each_field(F&& visit) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (visit(I, std::get<I>(Traits::fields)), ...);
        }
        (std::make_index_sequence<kKeys>{});
    }

    static std::size_t index_of(std::string_view key) {
        static constexpr auto kNames = keys();
        for (std::size_t i = 0; i < kKeys; ++i) {
            if (kNames[i] == key) return i;
        }
        return kKeys;
    }

    template <class M>
    static const auto* value_of(const M& member) {
        if constexpr (!std::is_same_v<typename OptionalValue<M>::type, M>) {
            return member ? &*member : nullptr;
        } else {
            return &member;
        }
    }

    static std::expected<void, ParseError> read_member(std::size_t index, const toml::node& node, R& out) {
        std::expected<void, ParseError> result;
        for_each_field([&](std::size_t i, const auto& field) {
            if (i != index) return;
            using Value = typename std::remove_cvref_t<decltype(field)>::Value;
            auto value = Codec<Value>::read(node);
            if (!value) {
                result = std::unexpected(std::move(value.error()));
                return;
            }
            if (field.check != nullptr) {
                if (auto checked = field.check(*value); !checked) {
                    result = std::unexpected(custom_error(std::move(checked.error())));
                    return;
                }
            }
            out.*(field.member) = std::move(*value);
        });
        return result;
    }
};

}  // namespace korvane::platform::records
