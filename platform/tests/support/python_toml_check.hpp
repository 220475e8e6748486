// Test helper: reads a TOML text with Python's tomllib (an independent TOML
// reader) and with toml++, and reports where their values differ. Header
// only, so the tests of other folders can include it too.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/records/toml_reader.hpp"
#include "temp_folder.hpp"

namespace korvane::test_support {

// Empty when both readers see the same values; otherwise what went wrong.
inline std::string python_toml_mismatch(std::string_view text) {
    auto parsed = toml::parse(text);
    if (!parsed) return "toml++ refuses the text: " + std::string(parsed.error().description());
    std::ostringstream json;
    json << toml::json_formatter{parsed.table()};

    TempFolder folder;
    const std::string toml_path = folder.write("document.toml", text).string();
    const std::string json_path = folder.write("document.json", json.str()).string();

    std::string command = KORVANE_PYTHON
        " -c 'import json, sys, tomllib\n"
        "t = tomllib.load(open(sys.argv[1], \"rb\"))\n"
        "j = json.load(open(sys.argv[2]))\n"
        "sys.exit(0) if t == j else print(repr(t), \"!=\", repr(j))' ";
    command += "'" + toml_path + "' '" + json_path + "'";
    command += " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "cannot run python3";
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    int status = pclose(pipe);
    if (status != 0 && output.empty()) output = "the Python TOML reader failed";
    return status == 0 ? std::string() : output;
}

}  // namespace korvane::test_support
