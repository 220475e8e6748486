#include "corvat/network/receiver/packet/stream_frame.hpp"

#include "platform/text/utf8.hpp"

namespace korvane::corvat::network::receiver {

std::string_view to_string(StreamFrameError error) {
    switch (error) {
        case StreamFrameError::Empty: return "empty stream frame";
        case StreamFrameError::TruncatedAlias: return "truncated stream alias";
        case StreamFrameError::AliasNotUtf8: return "stream alias is not UTF-8";
    }
    return "stream frame error";
}

std::ostream& operator<<(std::ostream& out, StreamFrameError error) {
    return out << to_string(error);
}

std::expected<StreamFrame, StreamFrameError> parse_stream_frame(std::span<const std::uint8_t> frame) {
    if (frame.empty()) return std::unexpected(StreamFrameError::Empty);
    const std::size_t alias_length = frame[0];
    if (frame.size() - 1 < alias_length) return std::unexpected(StreamFrameError::TruncatedAlias);
    const std::string_view alias(reinterpret_cast<const char*>(frame.data() + 1), alias_length);
    if (!platform::text::is_valid_utf8(alias)) return std::unexpected(StreamFrameError::AliasNotUtf8);
    return StreamFrame{alias.empty() ? std::string_view("default") : alias, frame.subspan(1 + alias_length)};
}

}  // namespace korvane::corvat::network::receiver
