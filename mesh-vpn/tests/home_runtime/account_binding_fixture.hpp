// Account binding files for tests: a binding buffer built by flatc from its
// JSON form, written with a chosen mode.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../../../relay-lib/tests/support/flatc_tool.hpp"

namespace korvane::test_support {

// The schema path is joined to the test directory from the build, so it does not depend on the
// working directory.
inline std::string account_binding_schema() {
    return (std::filesystem::path(KORVANE_TEST_DIR) / "../src/mesh_vpn/home_runtime/schema/account_binding.fbs")
        .lexically_normal()
        .string();
}

// host_id and key may have any length, so a test can also build a binding with a 15-byte id.
inline std::vector<std::uint8_t> account_binding_bytes(std::span<const std::uint8_t> host_id,
                                                       std::span<const std::uint8_t> key, std::string_view name) {
    nlohmann::json json{{"host_id", relay::test::json_bytes(host_id)},
                        {"host_identity", relay::test::json_bytes(key)},
                        {"display_name", name}};
    auto bytes = relay::test::flatc_encode(account_binding_schema(), json.dump());
    // An EXPECT, since gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_FALSE(bytes.empty());
    return bytes;
}

inline void write_file_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // chmod sets the exact mode, whatever the umask or an earlier file left.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

}  // namespace korvane::test_support
