// The recent event ring: how texts are shortened as they are kept, and the
// sixteen-entry window.
#include "mesh_vpn/telemetry/recent_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace korvane::mesh_vpn::telemetry {
namespace {

using namespace std::chrono_literals;

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// A cut text keeps its first 14 and last 8 characters around one ellipsis. With 23 characters only
// the fifteenth, "o", is replaced; the 43-character identity also comes out 23 characters long. A
// byte that is not UTF-8 becomes U+FFFD and counts as one character, so that row has 22 and stays
// whole.
TEST(RecentEventRing, TextsOfTwentyThreeCharactersOrMoreAreShortened) {
    const struct Row {
        const char* name;
        std::string text;
        std::string kept;
    } rows[] = {
        {"22 characters stay", repeat("a", 22), repeat("a", 22)},
        {"23 characters are cut", "abcdefghijklmnopqrstuvw", "abcdefghijklmn\u2026pqrstuvw"},
        {"a 43-character identity", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg", "0123456789ABCD\u2026Zabcdefg"},
        {"22 two-byte characters stay", repeat("\u00e4", 22), repeat("\u00e4", 22)},
        {"23 characters of mixed widths", repeat("\u00e4", 10) + repeat("\u20ac", 3) + "x" + repeat("\U0001F511", 9),
         repeat("\u00e4", 10) + repeat("\u20ac", 3) + "x\u2026" + repeat("\U0001F511", 8)},
        {"bytes that are not UTF-8", std::string("ab\xff") + repeat("c", 19), "ab\uFFFD" + repeat("c", 19)},
        {"empty", "", ""},
    };
    // One ring takes the seven rows, fewer than its sixteen places, so nothing is pushed out and
    // kept[i] belongs to rows[i].
    RecentEventRing ring;
    const auto at = std::chrono::steady_clock::time_point{} + 7s;
    for (const auto& row : rows)
        push_recent_event(ring, row.text, 3, at);
    const auto kept = read_recent_events(ring);
    ASSERT_EQ(kept.size(), std::size(rows));
    for (std::size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(kept[i].text, rows[i].kept);
        EXPECT_EQ(kept[i].kind, 3);
        EXPECT_EQ(kept[i].at, at);
    }
}

// Seventeen pushes are one too many, so event 1 drops out: kept[0] is event 2 at start + 2 s and
// kept[15] is event 17.
TEST(RecentEventRing, KeepsTheSixteenNewestInOrder) {
    RecentEventRing ring;
    const auto start = std::chrono::steady_clock::time_point{};
    for (int i = 1; i <= 17; ++i)
        push_recent_event(ring, "event " + std::to_string(i), static_cast<std::uint8_t>(i), start + i * 1s);
    const auto kept = read_recent_events(ring);
    ASSERT_EQ(kept.size(), 16u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(kept[i].text, "event " + std::to_string(i + 2));
        EXPECT_EQ(kept[i].kind, i + 2);
        EXPECT_EQ(kept[i].at, start + (i + 2) * 1s);
    }
}

TEST(RecentEventRing, WritersOnManyThreadsBesideAReader) {
    RecentEventRing ring;
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i)
                push_recent_event(ring, "writer " + std::to_string(w), static_cast<std::uint8_t>(w));
        });
    }
    // While the writers run, a read may find the ring partly filled, so just the upper bound is
    // checked for these reads. The 1,600 pushes must leave it exactly full once the writers are
    // joined.
    std::size_t largest = 0;
    for (int i = 0; i < 200; ++i)
        largest = std::max(largest, read_recent_events(ring).size());
    for (auto& writer : writers)
        writer.join();
    EXPECT_LE(largest, kRecentEventCapacity);
    EXPECT_EQ(read_recent_events(ring).size(), kRecentEventCapacity);
}

}  // namespace
}  // namespace korvane::mesh_vpn::telemetry
