// A fixed table of slots that remembers one value per slot by the exact
// bytes of its key, for the crypto module's caches of costly results that
// come back packet after packet: decompressed public keys, derived AES keys,
// the library's key objects.
//
// A slot is picked by SipHash of the key bytes under the table's own random
// key, so a peer cannot aim its keys at another peer's slot; the slot holds
// the exact key it was filled for, so a remembered value answers only for
// that key, and a new key takes its slot's place. Each slot has its own
// lock, held only to read or replace what the slot holds, never while a
// missing value is made. A hit copies the value out and allocates nothing.
//
// What a slot held is destroyed when it is replaced and when the table
// goes, so keys and values that wipe themselves (`SecretBytes`) leave
// nothing behind in the table.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>

#include "platform/hashing/siphash.hpp"

namespace korvane::relay::crypto {

namespace detail {

// The bytes a key is hashed by: a secret's own view, or the key read as a
// byte range (a byte array).
template <class Key>
std::span<const std::uint8_t> slot_key_bytes(const Key& key) {
    if constexpr (requires {
                      { key.span() } -> std::convertible_to<std::span<const std::uint8_t>>;
                  }) {
        return key.span();
    } else {
        return std::span<const std::uint8_t>(key);
    }
}

// Whether a fill's result gives a slot's value: the value itself, or an
// optional or expected one.
template <class Result, class Value>
inline constexpr bool kFillsWith = std::same_as<Result, Value>;
template <class T, class Value>
inline constexpr bool kFillsWith<std::optional<T>, Value> = std::same_as<T, Value>;
template <class T, class E, class Value>
inline constexpr bool kFillsWith<std::expected<T, E>, Value> = std::same_as<T, Value>;

}  // namespace detail

template <class Key, class Value>
class KeyedSlots {
public:
    // `slots` rounded up to a power of two, at least one.
    explicit KeyedSlots(std::size_t slots)
        : mask_(std::bit_ceil(std::max<std::size_t>(slots, 1)) - 1), slots_(std::make_unique<Slot[]>(mask_ + 1)) {}

    KeyedSlots(const KeyedSlots&) = delete;
    KeyedSlots& operator=(const KeyedSlots&) = delete;

    std::size_t slots() const { return mask_ + 1; }

    // The value remembered for exactly `key`, or else what `fill()` gives,
    // made with no lock held. `fill` gives a `Value`, always remembered, or
    // an optional or expected one, remembered only when it holds a value
    // (a refusal leaves the slot as it was). The answer has `fill`'s type.
    template <class Fill>
    std::invoke_result_t<Fill&> find_or_fill(const Key& key, Fill&& fill) {
        using Result = std::invoke_result_t<Fill&>;
        static_assert(detail::kFillsWith<Result, Value>, "fill gives the slot's value, or an optional or expected one");
        Slot& slot = slot_of(key);
        {
            const std::lock_guard lock(slot.lock);
            if (slot.entry && slot.entry->key == key) return Result(slot.entry->value);
        }
        Result made = fill();
        if constexpr (std::same_as<Result, Value>) {
            keep(slot, key, made);
        } else if (made) {
            keep(slot, key, *made);
        }
        return made;
    }

private:
    struct Entry {
        Key key;
        Value value;
    };
    struct Slot {
        std::mutex lock;
        std::optional<Entry> entry;
    };

    Slot& slot_of(const Key& key) { return slots_[hash_.hash_bytes(detail::slot_key_bytes(key)) & mask_]; }

    static void keep(Slot& slot, const Key& key, const Value& value) {
        const std::lock_guard lock(slot.lock);
        // Destroys the entry before first: a secret one wipes itself.
        slot.entry.emplace(key, value);
    }

    platform::hashing::KeyedHash hash_{platform::hashing::fresh_table_key()};
    std::size_t mask_;
    std::unique_ptr<Slot[]> slots_;
};

}  // namespace korvane::relay::crypto
