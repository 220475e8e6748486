// The plaintext of a stream frame: one byte giving the alias's length, the
// alias (UTF-8 naming the stream; empty means "default"), then the frame's
// payload, possibly empty.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string_view>

namespace korvane::corvat::network::receiver {

enum class StreamFrameError : std::uint8_t {
    Empty,           // "empty stream frame"
    TruncatedAlias,  // "truncated stream alias"
    AliasNotUtf8,    // "stream alias is not UTF-8"
};

std::string_view to_string(StreamFrameError error);
std::ostream& operator<<(std::ostream& out, StreamFrameError error);

struct StreamFrame {
    // Views into the frame's bytes ("default" when the frame's alias is empty).
    std::string_view alias;
    std::span<const std::uint8_t> payload;
};

std::expected<StreamFrame, StreamFrameError> parse_stream_frame(std::span<const std::uint8_t> frame);

}  // namespace korvane::corvat::network::receiver
