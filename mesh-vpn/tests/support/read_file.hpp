// Test helper: the whole content of a file as text (empty when it cannot be
// read), for tests that check what a stand-in program recorded.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvane::test_support {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace korvane::test_support
