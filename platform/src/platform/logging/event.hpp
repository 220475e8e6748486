// One structured log event: a target (module path such as
// `mesh_vpn::service::sender`), a level, a message and named fields that are
// written `key=value` after the message.
#pragma once

#include "platform/logging/level.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::platform::logging {

struct Field {
    std::string_view key;
    std::string value;
};

// A field from any value fmt can format.
template <class T>
Field field(std::string_view key, const T& value) {
    return Field{key, fmt::format("{}", value)};
}

struct Event {
    std::string_view target;
    Level level;
    std::string_view message;
    std::vector<Field> fields;
};

// "message key=value key2=value2"; a value that is empty or holds spaces,
// quotes, '=' or control characters is written quoted with escapes, so a
// line always splits back into its fields.
std::string render_body(const Event& event);

}  // namespace korvane::platform::logging
