/*
 * Renders an event as one line of text: the message first, then its fields in their given order,
 * quoting only values that would be ambiguous when written bare.
 */
#include "platform/logging/event.hpp"

#include "platform/text/quoting.hpp"

namespace korvane::platform::logging {

namespace {

bool needs_quotes(std::string_view value) {
    if (value.empty()) return true;
    for (unsigned char c : value)
        if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
    return false;
}

}  // namespace

std::string render_body(const Event& event) {
    std::string out(event.message);
    for (const Field& f : event.fields) {
        // An empty message adds no leading space before the first field.
        if (!out.empty()) out += ' ';
        out += f.key;
        out += '=';
        if (needs_quotes(f.value))
            text::append_quoted(out, f.value, text::QuoteStyle::LogField);
        else
            out += f.value;
    }
    return out;
}

}  // namespace korvane::platform::logging
