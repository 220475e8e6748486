// How each value type of a record maps onto TOML: Codec<T> reads T from a
// TOML node (reporting the record layer's messages) and writes T into the
// writer's tree. Scalars, value types and containers live here; records,
// enumerations and untagged choices have headers of their own.
#pragma once

#include <fmt/format.h>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/records/parse_error.hpp"
#include "platform/records/toml_reader.hpp"
#include "platform/records/toml_writer.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::platform::records {

template <class T>
using ReadResult = std::expected<T, ParseError>;
using WriteResult = std::expected<OutValue, WriteError>;

// Specialised for every value type a record may hold. Each specialisation
// offers: static std::string expecting(); static ReadResult<T> read(const
// toml::node&); static WriteResult write(const T&).
template <class T>
struct Codec;

template <class T>
concept HasCodec = requires(const toml::node& node, const T& value) {
    { Codec<T>::read(node) } -> std::same_as<ReadResult<T>>;
    { Codec<T>::write(value) } -> std::same_as<WriteResult>;
};

// Scalars, defined in scalar_codecs.cpp.
#define KORVANE_SCALAR_CODEC(T)                            \
    template <>                                            \
    struct Codec<T> {                                      \
        static std::string expecting();                    \
        static ReadResult<T> read(const toml::node& node); \
        static WriteResult write(const T& value);          \
    }

KORVANE_SCALAR_CODEC(bool);
KORVANE_SCALAR_CODEC(std::string);
KORVANE_SCALAR_CODEC(std::filesystem::path);
KORVANE_SCALAR_CODEC(NonZeroU64);
KORVANE_SCALAR_CODEC(Count);
KORVANE_SCALAR_CODEC(double);
KORVANE_SCALAR_CODEC(IpAddress);
KORVANE_SCALAR_CODEC(IpNetwork);
KORVANE_SCALAR_CODEC(SocketAddress);
KORVANE_SCALAR_CODEC(Uuid);

#undef KORVANE_SCALAR_CODEC

// An integer from `minimum` to `maximum`; TOML integers end at the signed
// 64-bit range, so larger values never reach this point.
ReadResult<std::uint64_t> read_unsigned(const toml::node& node, std::uint64_t minimum, std::uint64_t maximum,
                                        std::string_view expecting);
WriteResult integer_literal(std::uint64_t value);

template <class Int>
requires std::unsigned_integral<Int> &&(!std::same_as<Int, bool>)struct Codec<Int> {
    static std::string expecting() { return fmt::format("an unsigned {}-bit integer", sizeof(Int) * 8); }

    static ReadResult<Int> read(const toml::node& node) {
        auto value = read_unsigned(node, 0, std::numeric_limits<Int>::max(), expecting());
        if (!value) return std::unexpected(std::move(value.error()));
        return static_cast<Int>(*value);
    }

    static WriteResult write(const Int& value) { return integer_literal(value); }
};

// Errors inside an array point at the failing element.
template <class T>
ReadResult<T> read_element(const toml::node& element) {
    auto value = Codec<T>::read(element);
    if (!value) return std::unexpected(located(std::move(value.error()), element));
    return value;
}

// A byte string of fixed length (a hardware address), as an array of
// integers from 0 to 255.
template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
    static std::string expecting() { return fmt::format("an array of length {}", N); }

    static ReadResult<std::array<std::uint8_t, N>> read(const toml::node& node) {
        const auto* array = node.as_array();
        if (array == nullptr) return std::unexpected(invalid_type(node, expecting()));
        if (array->size() != N) return std::unexpected(invalid_length(array->size(), expecting()));
        std::array<std::uint8_t, N> out{};
        for (std::size_t i = 0; i < N; ++i) {
            auto byte = read_element<std::uint8_t>(*array->get(i));
            if (!byte) return std::unexpected(std::move(byte.error()));
            out[i] = *byte;
        }
        return out;
    }

    static WriteResult write(const std::array<std::uint8_t, N>& bytes) {
        OutArray out;
        for (auto byte : bytes)
            out.items.push_back(out_literal(std::to_string(byte)));
        return OutValue{std::move(out)};
    }
};

// Lists and sets share the sequence form; a set keeps one copy of a
// repeated member.
template <class Container>
struct SequenceCodec {
    using Element = typename Container::value_type;

    static std::string expecting() { return "a sequence"; }

    static ReadResult<Container> read(const toml::node& node) {
        const auto* array = node.as_array();
        if (array == nullptr) return std::unexpected(invalid_type(node, expecting()));
        Container out;
        for (const auto& element : *array) {
            auto value = read_element<Element>(element);
            if (!value) return std::unexpected(std::move(value.error()));
            out.insert(out.end(), std::move(*value));
        }
        return out;
    }

    static WriteResult write(const Container& values) {
        OutArray out;
        for (const auto& value : values) {
            auto item = Codec<Element>::write(value);
            if (!item) return std::unexpected(std::move(item.error()));
            out.items.push_back(std::move(*item));
        }
        return OutValue{std::move(out)};
    }
};

template <class T>
struct Codec<std::vector<T>> : SequenceCodec<std::vector<T>> {};

template <class T>
struct Codec<std::set<T>> : SequenceCodec<std::set<T>> {};

// A table whose keys are free texts.
template <class T>
struct Codec<std::map<std::string, T>> {
    static std::string expecting() { return "a map"; }

    static ReadResult<std::map<std::string, T>> read(const toml::node& node) {
        const auto* table = node.as_table();
        if (table == nullptr) return std::unexpected(invalid_type(node, expecting()));
        std::map<std::string, T> out;
        for (const auto& [key, value_node] : *table) {
            auto value = Codec<T>::read(value_node);
            if (!value) {
                auto error = located(std::move(value.error()), value_node);
                error.key_path.insert(error.key_path.begin(), std::string(key.str()));
                return std::unexpected(std::move(error));
            }
            out.emplace(std::string(key.str()), std::move(*value));
        }
        return out;
    }

    static WriteResult write(const std::map<std::string, T>& values) {
        OutTable out;
        for (const auto& [key, value] : values) {
            auto item = Codec<T>::write(value);
            if (!item) return std::unexpected(std::move(item.error()));
            out.entries.push_back({key, std::move(*item)});
        }
        return OutValue{std::move(out)};
    }
};

}  // namespace korvane::platform::records
