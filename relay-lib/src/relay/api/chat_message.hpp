// Chat between relay identities: the MessagePayload plaintext (an encoded
// chat message plus an acknowledgement request and token) and the
// ChatMessage itself, with the limits its reader applies. Chat blocks carry
// the payload, sealed for their target.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/buffer_verifier.hpp"

namespace korvane::relay::api {

inline constexpr std::size_t kChatMessageIdLimit = 128;

// An instant with millisecond precision on the wire, kept with nanoseconds
// and a UTC offset in memory. Its range is years -262144 to 262143.
struct ChatDateTime {
    std::int64_t unix_seconds = 0;
    std::uint32_t nanoseconds = 0;        // 0 to 999,999,999
    std::int32_t utc_offset_seconds = 0;  // the local zone's, when read

    // floor(ms / 1000) seconds and the non-negative remainder; nothing outside
    // the supported date range.
    static std::optional<ChatDateTime> from_unix_millis(std::int64_t millis);
    // Sub-millisecond parts are dropped (floor).
    std::int64_t unix_millis() const;

    // "1969-12-31T23:59:59.999Z": the UTC instant, milliseconds shown.
    std::string utc_text() const;
    // The same instant in its own offset: "1970-01-01T01:00:00.000+01:00".
    std::string local_text() const;

    friend bool operator==(const ChatDateTime&, const ChatDateTime&) = default;
};

// The local time zone's offset at an instant (0 when the zone cannot say).
std::int32_t local_utc_offset(std::int64_t unix_seconds);

using ChatBody = std::variant<std::string, std::vector<std::uint8_t>>;

struct ChatMessage {
    std::string id = {};
    std::string sender = {};
    ChatBody body = {};  // text, or a byte string
    ChatDateTime timestamp = {};
    bool is_outgoing = false;
    bool acked = false;
    std::optional<std::int64_t> ack_latency = std::nullopt;  // none travels as 0

    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

std::vector<std::uint8_t> encode_chat_message(const ChatMessage& message);
std::expected<ChatMessage, std::string> decode_chat_message(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encode_message_payload(std::optional<std::span<const std::uint8_t>> msg, bool rack,
                                                 std::optional<std::string_view> ack);

// A verified MessagePayload, read in place.
struct MessagePayloadView {
    std::optional<std::span<const std::uint8_t>> msg;  // absent in a pure acknowledgement
    bool rack = false;
    std::optional<std::string_view> ack;
    korvane::wire::AlignedBytes storage = {};
};

std::expected<MessagePayloadView, korvane::wire::VerifyError> parse_message_payload(
    std::span<const std::uint8_t> bytes);

}  // namespace korvane::relay::api
