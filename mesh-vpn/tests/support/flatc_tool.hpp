// The flatc runner of the wire library's tests (an independent FlatBuffers
// implementation: decodes our buffers to JSON, builds buffers from JSON
// fixtures), plus the paths of the VPN's own schemas. Header-only, for the
// test programs of both mesh-vpn libraries.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "../../../wire/tests/support/flatc_tool.hpp"

namespace korvane::test_support {

using korvane::wire::test::flatc_decode;
using korvane::wire::test::flatc_encode;
using korvane::wire::test::json_bytes;

// Path of a schema under mesh-vpn/src/mesh_vpn, e.g.
// schema_file("home_helper/schema/helper_protocol").
inline std::string schema_file(std::string_view stem) {
    // Found from the including test program's folder (KORVANE_TEST_DIR, <library>/tests)
    // rather than this header's own path, which a build may shorten.
    return (std::filesystem::path(KORVANE_TEST_DIR) / "../../mesh-vpn/src/mesh_vpn" / (std::string(stem) + ".fbs"))
        .lexically_normal()
        .string();
}

}  // namespace korvane::test_support
