// The TOML writer of the record layer. Records become an ordered tree of
// values (keys kept in declaration order, unlike toml++'s sorted tables),
// which `layout_document` turns into text: top-level plain values first,
// then each table under its header line in the order of a depth-first walk.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace korvane::platform::records {

struct WriteError {
    std::string message;
    friend bool operator==(const WriteError&, const WriteError&) = default;
};

struct OutEntry;

struct OutTable {
    std::vector<OutEntry> entries;
};

struct OutArray {
    std::vector<struct OutValue> items;
};

struct OutValue {
    // A scalar already in its TOML spelling, an array or a table.
    std::variant<std::string, OutArray, OutTable> node;
};

struct OutEntry {
    std::string key;
    OutValue value;
};

OutValue out_literal(std::string toml_text);

// The text of a document whose top level is `root`.
std::string layout_document(const OutTable& root);

}  // namespace korvane::platform::records
