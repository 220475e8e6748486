#include "relay/crypto/keyed_slots.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/crypto/secret_bytes.hpp"

namespace korvane::relay::crypto {
namespace {

using Key = std::array<std::uint8_t, 8>;

Key key_of(std::uint8_t n) {
    return Key{n, 0x5a, n, 0xa5, 0, 0, 0, n};
}

// What a fill makes for a key: its own number, so an answer shows whose
// value it is.
int value_of(const Key& key) {
    return key[0] * 1000 + 7;
}

// Keys that share a slot each get their own value back; a key whose value
// left the slot is filled again; a refused fill is answered as such, kept
// nowhere, and leaves the slot's value in place.
TEST(KeyedSlots, EachKeyGetsItsOwnValueAndRefusalsAreNotKept) {
    KeyedSlots<Key, int> slots(1);
    int fills = 0;
    const auto lookup = [&](const Key& key) {
        return slots.find_or_fill(key, [&] {
            ++fills;
            return value_of(key);
        });
    };
    EXPECT_EQ(lookup(key_of(1)), value_of(key_of(1)));
    EXPECT_EQ(lookup(key_of(1)), value_of(key_of(1)));
    EXPECT_EQ(fills, 1);
    EXPECT_EQ(lookup(key_of(2)), value_of(key_of(2)));
    EXPECT_EQ(lookup(key_of(1)), value_of(key_of(1)));
    EXPECT_EQ(fills, 3);

    // Refusals, as an expected and as an optional: each is made afresh and
    // key 1 keeps the slot.
    for (int round = 0; round < 2; ++round) {
        const std::expected<int, std::string> refused =
            slots.find_or_fill(key_of(3), [&]() -> std::expected<int, std::string> {
                ++fills;
                return std::unexpected("refused");
            });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "refused");
        const std::optional<int> none = slots.find_or_fill(key_of(4), [&]() -> std::optional<int> {
            ++fills;
            return std::nullopt;
        });
        EXPECT_EQ(none, std::nullopt);
    }
    EXPECT_EQ(fills, 7);
    EXPECT_EQ(lookup(key_of(1)), value_of(key_of(1)));
    EXPECT_EQ(fills, 7);
    // An accepted optional is kept and answers later lookups of any form.
    EXPECT_EQ(slots.find_or_fill(key_of(5), [&] { return std::optional<int>(value_of(key_of(5))); }),
              value_of(key_of(5)));
    EXPECT_EQ(lookup(key_of(5)), value_of(key_of(5)));
    EXPECT_EQ(fills, 7);
}

// A value that counts the copies of it alive, so the test sees the table
// let go of what a slot held.
struct Counted {
    static inline std::atomic<int> alive{0};
    int value = 0;
    explicit Counted(int v) : value(v) { ++alive; }
    Counted(const Counted& other) : value(other.value) { ++alive; }
    Counted& operator=(const Counted& other) = default;
    ~Counted() { --alive; }
};

// What a slot held is destroyed when another key takes the slot and when
// the table goes: for a secret that wipes itself, nothing of it stays.
TEST(KeyedSlots, ReplacedAndLeftValuesAreDestroyed) {
    ASSERT_EQ(Counted::alive.load(), 0);
    {
        KeyedSlots<Key, Counted> slots(1);
        for (std::uint8_t n = 0; n < 5; ++n) {
            const Counted got = slots.find_or_fill(key_of(n), [&] { return Counted(n); });
            EXPECT_EQ(got.value, n);
            // The answer and the slot's own copy, no other.
            EXPECT_EQ(Counted::alive.load(), 2);
        }
        EXPECT_EQ(Counted::alive.load(), 1);
    }
    EXPECT_EQ(Counted::alive.load(), 0);

    // Secret keys and values under the same rule: only the latest pair is
    // held, and each answer is its own key's.
    KeyedSlots<SecretBytes<32>, SecretBytes<32>> secrets(2);
    for (std::uint8_t n = 0; n < 6; ++n) {
        std::array<std::uint8_t, 32> bytes{};
        bytes.fill(n);
        const SecretBytes<32> key(bytes);
        bytes.fill(static_cast<std::uint8_t>(0x80 | n));
        const SecretBytes<32> value(bytes);
        EXPECT_EQ(secrets.find_or_fill(key, [&] { return value; }), value);
        EXPECT_EQ(secrets.find_or_fill(key, [&] { return SecretBytes<32>(); }), value);
    }
}

// A fill runs with no lock held: while one key's fill waits, a lookup of
// another key in the same (only) slot goes through.
TEST(KeyedSlots, AFillHoldsNoLock) {
    KeyedSlots<Key, int> slots(1);
    std::promise<void> filling;
    std::promise<void> other_done;
    bool waited_in_vain = false;
    std::thread slow([&] {
        const int got = slots.find_or_fill(key_of(1), [&] {
            filling.set_value();
            waited_in_vain = other_done.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready;
            return value_of(key_of(1));
        });
        EXPECT_EQ(got, value_of(key_of(1)));
    });
    filling.get_future().wait();
    EXPECT_EQ(slots.find_or_fill(key_of(2), [] { return value_of(key_of(2)); }), value_of(key_of(2)));
    other_done.set_value();
    slow.join();
    EXPECT_FALSE(waited_in_vain);
}

// Threads filling and hitting many keys through few slots at once: every
// answer is its own key's value.
TEST(KeyedSlots, ConcurrentFillsAnswerEachKeyWithItsOwnValue) {
    KeyedSlots<Key, int> slots(4);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    std::atomic<int> fills{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5'000; ++i) {
                const Key key = key_of(static_cast<std::uint8_t>((i * 7 + t) % 24));
                const int got = slots.find_or_fill(key, [&] {
                    fills.fetch_add(1, std::memory_order_relaxed);
                    return value_of(key);
                });
                if (got != value_of(key)) wrong.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(fills.load(), 0);
}

}  // namespace
}  // namespace korvane::relay::crypto
