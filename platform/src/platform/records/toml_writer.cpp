/*
 * Turns a tree of OutValue nodes into the text of a TOML document. Layout walks the tables depth
 * first, appending to one string: a table's plain entries go under its header, then its sub-tables
 * follow with dotted paths. Values without headers of their own are written by write_inline,
 * recursively.
 */
#include "platform/records/toml_writer.hpp"

#include "platform/records/toml_text.hpp"

namespace korvane::platform::records {

namespace {

bool is_array_of_tables(const OutValue& value) {
    const auto* array = std::get_if<OutArray>(&value.node);
    // An empty array has no element to carry a header, so it counts as plain and is written as
    // "[]".
    if (array == nullptr || array->items.empty()) return false;
    for (const auto& item : array->items) {
        // One item that is not a table makes the whole array inline, such as [1, { a = 2 }].
        if (!std::holds_alternative<OutTable>(item.node)) return false;
    }
    return true;
}

// Tables and non-empty arrays of tables get header lines of their own;
// everything else is written on the line of its key.
bool is_plain(const OutValue& value) {
    return !std::holds_alternative<OutTable>(value.node) && !is_array_of_tables(value);
}

void write_inline(const OutValue& value, std::string& out) {
    if (const auto* literal = std::get_if<std::string>(&value.node)) {
        out += *literal;
    } else if (const auto* array = std::get_if<OutArray>(&value.node)) {
        out += '[';
        for (std::size_t i = 0; i < array->items.size(); ++i) {
            if (i != 0) out += ", ";
            write_inline(array->items[i], out);
        }
        out += ']';
    } else {
        const auto& table = std::get<OutTable>(value.node);
        if (table.entries.empty()) {
            out += "{}";
            return;
        }
        out += "{ ";
        for (std::size_t i = 0; i < table.entries.size(); ++i) {
            if (i != 0) out += ", ";
            out += toml_key(table.entries[i].key);
            out += " = ";
            write_inline(table.entries[i].value, out);
        }
        out += " }";
    }
}

class Layout {
public:
    std::string take() { return std::move(out_); }

    void table(const std::string& path, const OutTable& table, bool array_element) {
        bool has_plain = false;
        bool has_tables = false;
        for (const auto& entry : table.entries) {
            (is_plain(entry.value) ? has_plain : has_tables) = true;
        }
        // The root never has a header; a table that only leads to deeper
        // tables does not need one either.
        bool header = !path.empty() && (array_element || has_plain || !has_tables);
        if (header) {
            if (!out_.empty()) out_ += '\n';
            out_ += array_element ? "[[" + path + "]]\n" : "[" + path + "]\n";
        }
        // Plain entries must come before any sub-table: a key written after a header belongs to
        // that header's table, not to this one.
        for (const auto& entry : table.entries) {
            if (!is_plain(entry.value)) continue;
            out_ += toml_key(entry.key);
            out_ += " = ";
            write_inline(entry.value, out_);
            out_ += '\n';
        }
        for (const auto& entry : table.entries) {
            if (is_plain(entry.value)) continue;
            std::string child = path.empty() ? toml_key(entry.key) : path + "." + toml_key(entry.key);
            if (const auto* sub = std::get_if<OutTable>(&entry.value.node)) {
                this->table(child, *sub, false);
            } else {
                for (const auto& item : std::get<OutArray>(entry.value.node).items) {
                    // Every element repeats the same path in double brackets, which starts a new
                    // element each time.
                    this->table(child, std::get<OutTable>(item.node), true);
                }
            }
        }
    }

private:
    std::string out_;
};

}  // namespace

OutValue out_literal(std::string toml_text) {
    return OutValue{std::move(toml_text)};
}

std::string layout_document(const OutTable& root) {
    Layout layout;
    layout.table("", root, false);
    return layout.take();
}

}  // namespace korvane::platform::records
