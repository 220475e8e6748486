// Test helper for the VPN session's messages: fixtures written as JSON and
// built by flatc, patched with JSON merge patches, and the outcome of a
// codec call as its error's text ("ok" on success), for tables of cases.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "support/flatc_tool.hpp"

namespace korvane::test_support {

// `base` with `patch` merged in (RFC 7396: a null member removes the field).
inline nlohmann::json with(nlohmann::json base, const nlohmann::json& patch) {
    base.merge_patch(patch);
    return base;
}

// The buffer flatc builds from `message` with `schema`; fails the test when
// flatc refuses it.
inline std::vector<std::uint8_t> build_fixture(const std::string& schema, const nlohmann::json& message) {
    auto bytes = flatc_encode(schema, message.dump());
    EXPECT_FALSE(bytes.empty()) << message.dump();
    return bytes;
}

// "ok", or the text the error shows.
template <class T, class E>
std::string outcome(const std::expected<T, E>& result) {
    if (result) return "ok";
    using korvane::mesh_vpn::errors::to_string;
    return std::string(to_string(result.error()));
}

}  // namespace korvane::test_support
