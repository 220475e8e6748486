// Runs the flatc compiler as an independent FlatBuffers implementation for
// tests: decodes our buffers to JSON with our schemas, and builds buffers
// from JSON fixtures for our readers. Header-only, so that the test programs
// of every library with FlatBuffers formats can use it (the relay library's
// tests reach it through their own support/flatc_tool.hpp).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::wire::test {

namespace flatc_detail {

namespace fs = std::filesystem;

// A private scratch folder, removed when the helper returns.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "korvane-flatc-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path operator/(std::string_view name) const { return path_ / name; }
    std::string quoted() const { return "'" + path_.string() + "'"; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs flatc and returns the file it should have written, or nothing.
inline std::optional<std::vector<std::uint8_t>> flatc(const std::string& arguments, const fs::path& output) {
    const int status = std::system(("flatc " + arguments + " 2>/dev/null").c_str());
    if (status != 0 || !fs::exists(output)) return std::nullopt;
    return read_file(output);
}

inline std::string quote(const std::string& path) {
    return "'" + path + "'";
}

}  // namespace flatc_detail

// Path of a file under the including test program's tests folder.
inline std::string test_file(std::string_view relative) {
    return std::string(KORVANE_TEST_DIR) + "/" + std::string(relative);
}

// flatc's JSON reading of `bytes` as the root type of `schema` (a path), or
// as `root_type` when given. Fails the current test and returns null when
// flatc refuses the buffer.
inline nlohmann::json flatc_decode(const std::string& schema, std::span<const std::uint8_t> bytes,
                                   const std::string& root_type = {}) {
    using namespace flatc_detail;
    Scratch scratch;
    write_file(scratch / "buffer.bin", bytes);
    const std::string root = root_type.empty() ? "" : " --root-type " + root_type;
    auto text = flatc("--json --strict-json --raw-binary" + root + " -o " + scratch.quoted() + " " + quote(schema) +
                          " -- " + quote((scratch / "buffer.bin").string()),
                      scratch / "buffer.json");
    if (!text) {
        ADD_FAILURE() << "flatc could not decode the buffer with " << schema;
        return nullptr;
    }
    return nlohmann::json::parse(text->begin(), text->end());
}

// The buffer flatc builds from `json` with `schema`, as its root type or as
// `root_type` when given. Empty when flatc refuses.
inline std::vector<std::uint8_t> flatc_encode(const std::string& schema, std::string_view json,
                                              const std::string& root_type = {}) {
    using namespace flatc_detail;
    Scratch scratch;
    write_file(scratch / "fixture.json", {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
    const std::string root = root_type.empty() ? "" : " --root-type " + root_type;
    return flatc("-b" + root + " -o " + scratch.quoted() + " " + quote(schema) + " " +
                     quote((scratch / "fixture.json").string()),
                 scratch / "fixture.bin")
        .value_or(std::vector<std::uint8_t>{});
}

// The binary (reflection) form of a schema file, as flatc writes it.
inline std::vector<std::uint8_t> flatc_binary_schema(const std::string& schema) {
    using namespace flatc_detail;
    Scratch scratch;
    const auto stem = std::filesystem::path(schema).stem().string();
    return flatc("-b --schema -o " + scratch.quoted() + " " + quote(schema), scratch / (stem + ".bfbs"))
        .value_or(std::vector<std::uint8_t>{});
}

// A JSON array of the byte values, as flatc writes [ubyte] vectors.
inline nlohmann::json json_bytes(std::span<const std::uint8_t> bytes) {
    auto array = nlohmann::json::array();
    for (auto b : bytes)
        array.push_back(b);
    return array;
}

}  // namespace korvane::wire::test
