// Runs the flatc compiler as an independent FlatBuffers implementation for
// tests: decodes our buffers to JSON with our schemas, and builds buffers
// from JSON fixtures for our readers.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::relay::test {

// Path of a schema of the relay library, e.g. schema_file("stream_batch").
std::string schema_file(std::string_view stem);
// Path of a file under the tests folder.
std::string test_file(std::string_view relative);

// flatc's JSON reading of `bytes` as the root type of `schema` (a path).
// Fails the current test and returns null when flatc refuses the buffer.
nlohmann::json flatc_decode(const std::string& schema, std::span<const std::uint8_t> bytes);

// The buffer flatc builds from `json` with `schema`. Empty when flatc refuses.
std::vector<std::uint8_t> flatc_encode(const std::string& schema, std::string_view json);

// The binary (reflection) form of a schema file, as flatc writes it.
std::vector<std::uint8_t> flatc_binary_schema(const std::string& schema);

// A JSON array of the byte values, as flatc writes [ubyte] vectors.
nlohmann::json json_bytes(std::span<const std::uint8_t> bytes);

}  // namespace korvane::relay::test
