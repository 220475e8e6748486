/*
 * Turns stream ids and their two flag bits into text. Streaming an id prints the long form, so
 * value 6 reads "client unidirectional stream 1".
 */
#include "quic/frame/stream_id.hpp"

#include <fmt/format.h>

namespace korvane::quic {

std::string_view side_label(Side side) {
    return side == Side::Client ? "client" : "server";
}
std::string_view dir_label(Dir dir) {
    return dir == Dir::Bi ? "bidirectional" : "unidirectional";
}
std::string_view dir_name(Dir dir) {
    return dir == Dir::Bi ? "Bi" : "Uni";
}

std::string StreamId::to_string() const {
    return fmt::format("{} {} stream {}", side_label(initiator()), dir_label(dir()), index());
}

// Prints the raw value, flag bits included, rather than the index.
std::string StreamId::debug_form() const {
    return fmt::format("StreamId({})", value_);
}

std::ostream& operator<<(std::ostream& os, StreamId id) {
    return os << id.to_string();
}

}  // namespace korvane::quic
