// The check of a reader that has a writer: what the reader gives, written
// out again, must read back and write the very same bytes. Any other outcome
// aborts, which the engine reports as a finding.
#pragma once

#include <cstdlib>
#include <optional>

#include "harness/fuzz_seeds.hpp"

namespace korvane::fuzz {

// Aborts unless `holds`.
inline void require(bool holds) {
    if (!holds) std::abort();
}

// The bytes an encoder wrote, as a seed; aborts when it refused.
template <class Encoded>
Input seed_of(const Encoded& encoded) {
    require(encoded.has_value());
    return Input(encoded->begin(), encoded->end());
}

// `write(value)` gives std::optional<Input> (none when the writer refuses
// the value); `read(Input)` gives something that converts to bool and
// dereferences to a value `write` takes.
template <class Value, class Write, class Read>
void require_stable(const Value& value, Write write, Read read) {
    const std::optional<Input> first = write(value);
    if (!first) return;
    const auto again = read(*first);
    require(static_cast<bool>(again));
    const std::optional<Input> second = write(*again);
    require(second.has_value() && *second == *first);
}

}  // namespace korvane::fuzz
