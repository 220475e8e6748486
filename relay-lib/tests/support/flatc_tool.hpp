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
    // Found from the including test program's folder (KORVANE_TEST_DIR, <library>/tests)
    // rather than this header's own path, which a build may shorten.
    return (std::filesystem::path(KORVANE_TEST_DIR) / "../../relay-lib/src/relay/schema" / (std::string(stem) + ".fbs"))
        .lexically_normal()
        .string();
}

}  // namespace korvane::relay::test
