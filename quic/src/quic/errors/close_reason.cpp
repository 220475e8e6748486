/*
 * Renders both kinds of close as text and turns a local transport error into a ConnectionClose.
 * Each kind has a display form for people and a debug form that hands over the reason as undecoded
 * bytes; the stream operators print the display form.
 */
#include "quic/errors/close_reason.hpp"

#include <fmt/format.h>

#include "platform/diagnostic/debug_form.hpp"
#include "platform/text/utf8.hpp"

namespace korvane::quic {

namespace diag = platform::diag;

std::string ConnectionClose::to_string() const {
    std::string out = error_code.description();
    if (!reason.empty()) {
        out += ": ";
        // The reason is a byte string that need not be valid UTF-8, so it is decoded lossily
        // instead of being rejected.
        out += platform::text::utf8_lossy(reason.span());
    }
    return out;
}

std::string ConnectionClose::debug_form() const {
    return diag::Record("ConnectionClose")
        .field("error_code", error_code.name())
        .field("frame_type", diag::optional(frame_type, frame_type_name))
        .field("reason", diag::bytes(reason.span()))
        .str();
}

std::string ApplicationClose::to_string() const {
    // Reason "bye" with code 7 gives "bye (code 7)"; an empty reason gives just "7".
    if (reason.empty()) {
        return fmt::format("{}", error_code.value());
    }
    return fmt::format("{} (code {})", platform::text::utf8_lossy(reason.span()), error_code.value());
}

std::string ApplicationClose::debug_form() const {
    return diag::Record("ApplicationClose")
        .field("error_code", diag::number(error_code.value()))
        .field("reason", diag::bytes(reason.span()))
        .str();
}

ConnectionClose connection_close_from(const TransportError& error) {
    return ConnectionClose{error.code, error.frame, SharedBytes::copy_of(error.reason)};
}

std::ostream& operator<<(std::ostream& os, const ConnectionClose& close) {
    return os << close.to_string();
}

std::ostream& operator<<(std::ostream& os, const ApplicationClose& close) {
    return os << close.to_string();
}

}  // namespace korvane::quic
