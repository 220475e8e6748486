// A table of an error enumeration's kinds: each kind's diagnostic name beside
// its display text, indexed by the kind's value, so the two forms of one
// kind are written once and cannot drift apart. Used by the error types of
// the relay library and the VPN.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace korvane::relay {

struct KindText {
    std::string_view name;
    std::string_view text;
};

template <typename Enum, std::size_t N>
constexpr const KindText& kind_entry(const std::array<KindText, N>& table, Enum kind) {
    return table.at(static_cast<std::size_t>(kind));
}

}  // namespace korvane::relay
