/*
 * Writes a duration by taking whole units out of a nanosecond count, largest unit first, and
 * passing the remainder on.
 */
#include "corvat/network/texts/compact_duration.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace korvane::corvat::network::texts {

namespace {

struct Unit {
    std::uint64_t nanoseconds;
    std::string_view suffix;
};

// Must stay in descending order, or a small unit would swallow the larger ones.
constexpr std::array<Unit, 7> kUnits = {{
    {86'400'000'000'000, "d"},
    {3'600'000'000'000, "h"},
    {60'000'000'000, "m"},
    {1'000'000'000, "s"},
    {1'000'000, "ms"},
    {1'000, "us"},
    {1, "ns"},
}};

}  // namespace

std::string compact_duration(platform::runtime::Duration duration) {
    const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    // Stops zero and negative counts, which would otherwise give an empty text or wrap to a huge
    // unsigned value.
    if (count <= 0) return "0s";
    auto left = static_cast<std::uint64_t>(count);
    std::string out;
    for (const Unit& unit : kUnits) {
        const std::uint64_t whole = left / unit.nanoseconds;
        if (whole == 0) continue;
        // 90 s gives "1m" and leaves 30 s.
        left %= unit.nanoseconds;
        if (!out.empty()) out += ' ';
        out += std::to_string(whole);
        out += unit.suffix;
    }
    return out;
}

}  // namespace korvane::corvat::network::texts
