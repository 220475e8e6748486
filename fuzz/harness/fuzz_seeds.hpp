// What every fuzz target defines beside LLVMFuzzerTestOneInput: its starting
// inputs, made by the same encoders the tests use. The replay program runs
// them as a regression test; the fuzzing program writes them out as the
// engine's first corpus (scripts/fuzz.sh).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvane::fuzz {

using Input = std::vector<std::uint8_t>;

// Defined once per target.
std::vector<Input> seeds();

inline Input bytes_of(std::string_view text) {
    return Input(text.begin(), text.end());
}

inline Input bytes_of(std::span<const std::uint8_t> bytes) {
    return Input(bytes.begin(), bytes.end());
}

// Writes each seed to `folder` as seed-<n>; false when a file cannot be
// written.
bool write_seeds(const char* folder);

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
