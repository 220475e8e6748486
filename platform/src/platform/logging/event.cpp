#include "platform/logging/event.hpp"

namespace korvane::platform::logging {

namespace {

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  return false;
}

void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string render_body(const Event& event) {
  std::string out(event.message);
  for (const Field& f : event.fields) {
    if (!out.empty()) out += ' ';
    out += f.key;
    out += '=';
    if (needs_quotes(f.value)) append_quoted(out, f.value);
    else out += f.value;
  }
  return out;
}

}  // namespace korvane::platform::logging
