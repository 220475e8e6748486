// SipHash, the keyed hash that keeps hash tables fast when an outsider picks
// the keys: without the key nobody can aim many keys at one bucket. Tables
// keyed by what peers send use `KeyedHash`, SipHash-1-3 under a key of their
// own or under the key drawn once per process; the QUIC endpoint, the sharded
// maps and the caches all hash through here.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace korvane::platform::hashing {

// The 128-bit key as two words: its 16 bytes read little-endian.
using SipKey = std::array<std::uint64_t, 2>;

// SipHash with the given numbers of compression and finalization rounds.
std::uint64_t siphash(const SipKey& key, std::span<const std::uint8_t> data, int compression_rounds,
                      int finalization_rounds);

inline std::uint64_t siphash13(const SipKey& key, std::span<const std::uint8_t> data) {
    return siphash(key, data, 1, 3);
}

// Drawn from the system's random source the first time it is asked for, then
// the same for the life of the process.
const SipKey& process_hash_key();

// A key for one table of its own: every call gives another, and none can be
// foreseen from outside the process (each is SipHash of a call counter under
// a second key drawn once per process). So a peer that learns how one table
// spreads its keys learns nothing about any other table.
SipKey fresh_table_key();

// Keys that hash as their bytes: text, byte strings and byte arrays. A text
// and a byte string with the same bytes hash alike, so a table keyed by one
// can be searched with the other.
template <class T>
concept ByteKey =
    std::convertible_to<const T&, std::string_view> || std::convertible_to<const T&, std::span<const std::uint8_t>>;

// SipHash-1-3 for unordered containers. Transparent: a table keyed by
// `std::string` is searched with a `std::string_view` without a copy.
class KeyedHash {
public:
    using is_transparent = void;

    KeyedHash() : key_(process_hash_key()) {}
    explicit KeyedHash(const SipKey& key) : key_(key) {}

    std::uint64_t hash_bytes(std::span<const std::uint8_t> data) const { return siphash13(key_, data); }

    template <ByteKey T>
    std::size_t operator()(const T& key) const {
        if constexpr (std::convertible_to<const T&, std::string_view>) {
            const std::string_view text = key;
            return hash_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        } else {
            return hash_bytes(std::span<const std::uint8_t>(key));
        }
    }

    // Whole numbers hash as their eight little-endian bytes.
    template <std::integral T>
    std::size_t operator()(T value) const {
        std::array<std::uint8_t, 8> bytes{};
        const auto wide = static_cast<std::uint64_t>(value);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(wide >> (8 * i));
        return hash_bytes(bytes);
    }

private:
    SipKey key_;
};

}  // namespace korvane::platform::hashing
