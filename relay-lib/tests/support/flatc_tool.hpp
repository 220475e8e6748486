// The flatc runner of the wire library's tests (an independent FlatBuffers
// implementation: decodes our buffers to JSON, builds buffers from JSON
// fixtures), plus the paths of the relay library's schemas. Header-only, so
// that the test programs of other folders that read relay formats can use it
// too.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "../../../wire/tests/support/flatc_tool.hpp"

namespace korvane::relay::test {

using korvane::wire::test::flatc_binary_schema;
using korvane::wire::test::flatc_decode;
using korvane::wire::test::flatc_encode;
using korvane::wire::test::json_bytes;
using korvane::wire::test::test_file;

// Path of a schema of the relay library, e.g. schema_file("stream_batch").
inline std::string schema_file(std::string_view stem) {
    // This header lives in relay-lib/tests/support, the schemas in relay-lib/src/relay/schema.
    const auto here = std::filesystem::path(__FILE__).parent_path();
    return (here / "../../src/relay/schema" / (std::string(stem) + ".fbs")).lexically_normal().string();
}

}  // namespace korvane::relay::test
