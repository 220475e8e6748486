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
    // This header lives in mesh-vpn/tests/support, the schemas under mesh-vpn/src/mesh_vpn.
    const auto here = std::filesystem::path(__FILE__).parent_path();
    return (here / "../../src/mesh_vpn" / (std::string(stem) + ".fbs")).lexically_normal().string();
}

}  // namespace korvane::test_support
