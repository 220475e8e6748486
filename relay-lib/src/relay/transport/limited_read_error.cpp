#include "relay/transport/limited_read_error.hpp"

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::relay::transport {

std::string to_string(const LimitedReadError& error) {
    if (const auto* source = error.source()) {
        return "read error: " + source->to_string();
    }
    return "stream too long";
}

std::string debug_form(const LimitedReadError& error) {
    if (const auto* source = error.source()) {
        return platform::diag::tuple("Read", source->debug_form());
    }
    return "TooLong";
}

}  // namespace korvane::relay::transport
