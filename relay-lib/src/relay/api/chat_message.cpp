/*
 * Converts chat messages and their outer payload to and from FlatBuffers, and supplies the
 * calendar arithmetic behind their timestamps. Both readers verify the buffer against the embedded
 * schema before touching a field, then apply their own rules to the values. Time crosses the wire
 * as UTC milliseconds; the offset used for local display is looked up again on the reading side.
 * Dates are computed here from day counts, with floor division throughout so that instants before
 * 1970 work.
 */
#include "relay/api/chat_message.hpp"

#include <time.h>

#include <cstdio>
#include <limits>

#include "relay/schema/generated/chat_message_bfbs_generated.h"
#include "relay/schema/generated/chat_message_generated.h"
#include "wire/field_views.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::relay::api {

namespace {

// Both tables come from one schema, whose root type is MessagePayload.
const korvane::wire::BufferFormat& payload_format() {
    // Built on the first call and kept for the life of the process; the language makes this first
    // initialization thread-safe.
    static const auto format = korvane::wire::BufferFormat::embedded<schema::MessagePayloadBinarySchema>(
        "korvane.relay.schema.MessagePayload");
    return format;
}

const korvane::wire::BufferFormat& chat_format() {
    static const auto format =
        korvane::wire::BufferFormat::embedded<schema::MessagePayloadBinarySchema>("korvane.relay.schema.ChatMessage");
    return format;
}

// C++ division truncates toward zero, which would put times before 1970 in the wrong second or
// day: -1 / 1000 is 0, while this gives -1. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so a leap day comes last and January and February belong to
    // the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
    // 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days before dividing by 365. The last term matters on the
    // final day of a 400-year era: doe 146096 gives 145999 / 365 = 399, where without it the
    // result would be 400, a year outside the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // `mp` counts months from March as 0. With doy 306 it is 10, so the day is 306 - 306 + 1 = 1
    // and the month 10 - 9 = 1: January 1, for which the return line adds back the year that the
    // March count took off.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Both bounds are inclusive, so the last millisecond of 262143-12-31 is still accepted.
const std::int64_t kFirstDay = days_from_civil(-262144, 1, 1);
const std::int64_t kLastDay = days_from_civil(262143, 12, 31);

std::string format_instant(std::int64_t seconds, std::uint32_t nanos, std::int32_t offset) {
    // The offset is added before the split into day and time, so the date can differ from the UTC
    // one. Flooring keeps `of_day` within 0 to 86399: local second -1 is day -1, second 86399, or
    // 23:59:59.
    const std::int64_t local = seconds + offset;
    const std::int64_t days = floor_div(local, 86400);
    const std::int64_t of_day = local - days * 86400;
    const Civil date = civil_from_days(days);
    char year[24];
    // Years outside four digits carry a sign, which counts toward the width of five: -1 prints as
    // "-0001" and 10000 as "+10000".
    if (date.year >= 0 && date.year <= 9999) {
        (void)std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(date.year));
    } else {
        (void)std::snprintf(year, sizeof year, "%+05lld", static_cast<long long>(date.year));
    }
    char text[96];
    (void)std::snprintf(text, sizeof text, "%s-%02u-%02uT%02lld:%02lld:%02lld.%03u", year, date.month, date.day,
                        static_cast<long long>(of_day / 3600), static_cast<long long>(of_day / 60 % 60),
                        static_cast<long long>(of_day % 60), nanos / 1'000'000);
    std::string out(text);
    if (offset == 0) return out + "Z";
    // The sign is printed separately, so the parts are taken from the magnitude: -5400 gives
    // "-01:30". Leftover seconds of an offset are not shown.
    const std::int32_t magnitude = offset < 0 ? -offset : offset;
    char zone[16];
    (void)std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 3600,
                        magnitude / 60 % 60);
    return out + zone;
}

}  // namespace

std::optional<ChatDateTime> ChatDateTime::from_unix_millis(std::int64_t millis) {
    const std::int64_t seconds = floor_div(millis, 1000);
    const std::int64_t days = floor_div(seconds, 86400);
    if (days < kFirstDay || days > kLastDay) return std::nullopt;
    // Because the seconds were floored, the remainder is 0 to 999 even before 1970: -1 ms becomes
    // second -1 with 999,000,000 ns.
    const auto rest = static_cast<std::uint32_t>(millis - seconds * 1000);
    return ChatDateTime{seconds, rest * 1'000'000, 0};
}

std::int64_t ChatDateTime::unix_millis() const {
    // Saturates for instants far outside the date range rather than wrapping.
    std::int64_t millis = 0;
    if (__builtin_mul_overflow(unix_seconds, std::int64_t{1000}, &millis))
        return unix_seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    // The fraction counts forward from the floored second, so it is added for negative times too:
    // second -1 with 999 ms gives -1000 + 999 = -1.
    const std::int64_t sub = nanoseconds / 1'000'000;
    if (__builtin_add_overflow(millis, sub, &millis)) return std::numeric_limits<std::int64_t>::max();
    return millis;
}

std::string ChatDateTime::utc_text() const {
    return format_instant(unix_seconds, nanoseconds, 0);
}

std::string ChatDateTime::local_text() const {
    return format_instant(unix_seconds, nanoseconds, utc_offset_seconds);
}

std::int32_t local_utc_offset(std::int64_t unix_seconds) {
    const auto t = static_cast<time_t>(unix_seconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) return 0;
    // The offset is the one in force at the given instant, so messages from summer and winter can
    // differ within one zone.
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

std::vector<std::uint8_t> encode_chat_message(const ChatMessage& message) {
    const std::size_t body_length = std::visit([](const auto& b) { return b.size(); }, message.body);
    flatbuffers::FlatBufferBuilder builder(body_length + 256);
    // Strings and vectors must be finished before the table builder starts, since FlatBuffers does
    // not allow building them inside an open table.
    const auto id = builder.CreateString(message.id);
    const auto sender = builder.CreateString(message.sender);
    const auto* text = std::get_if<std::string>(&message.body);
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&message.body);
    const auto content = text ? builder.CreateString(*text) : 0;
    const auto payload = bytes ? builder.CreateVector(*bytes) : 0;

    schema::ChatMessageBuilder table(builder);
    // A latency of exactly 0 is written like a missing one, and the decoder reads both as none.
    table.add_ack_latency(message.ack_latency.value_or(0));
    table.add_timestamp_millis(message.timestamp.unix_millis());
    if (bytes) table.add_payload(payload);
    if (text) table.add_content(content);
    table.add_sender(sender);
    table.add_id(id);
    table.add_acked(message.acked);
    table.add_is_outgoing(message.is_outgoing);
    builder.Finish(table.Finish());
    // The bytes are copied out because the builder frees its buffer on return.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

std::expected<ChatMessage, std::string> decode_chat_message(std::span<const std::uint8_t> bytes) {
    const auto verified = korvane::wire::verify_root<schema::ChatMessage>(chat_format(), bytes);
    if (!verified) return std::unexpected("FlatBuffer ChatMessage error: " + verified.error().message());
    const auto& table = verified->root();

    const std::int64_t millis = table.timestamp_millis();
    auto timestamp = ChatDateTime::from_unix_millis(millis);
    if (!timestamp) return std::unexpected("ChatMessage timestamp out of range: " + std::to_string(millis));
    // The sender's offset does not travel, so the time is shown in the reader's own zone.
    timestamp->utc_offset_seconds = local_utc_offset(timestamp->unix_seconds);

    ChatMessage message;
    message.timestamp = *timestamp;
    // A payload wins when both fields are present; when neither is, the body is empty text.
    if (const auto* payload = table.payload()) {
        message.body = std::vector<std::uint8_t>(payload->begin(), payload->end());
    } else {
        message.body = std::string(korvane::wire::text_or_empty(table.content()));
    }
    if (const std::int64_t latency = table.ack_latency(); latency != 0) message.ack_latency = latency;
    const std::string_view id = korvane::wire::text_or_empty(table.id());
    // Counted in bytes, not characters: 128 pass and 129 are refused.
    if (id.size() > kChatMessageIdLimit)
        return std::unexpected("ChatMessage id length " + std::to_string(id.size()) + " exceeds " +
                               std::to_string(kChatMessageIdLimit) + " bytes");
    message.id = std::string(id);
    message.sender = std::string(korvane::wire::text_or_empty(table.sender()));
    message.is_outgoing = table.is_outgoing();
    message.acked = table.acked();
    return message;
}

std::vector<std::uint8_t> encode_message_payload(std::optional<std::span<const std::uint8_t>> msg, bool rack,
                                                 std::optional<std::string_view> ack) {
    flatbuffers::FlatBufferBuilder builder((msg ? msg->size() : 0) + 64);
    // An empty `msg` is still written as a vector, while an absent one leaves the field out.
    const auto msg_vector = msg ? builder.CreateVector(msg->data(), msg->size()) : 0;
    const auto ack_text = ack ? builder.CreateString(ack->data(), ack->size()) : 0;
    schema::MessagePayloadBuilder table(builder);
    if (ack) table.add_ack(ack_text);
    if (msg) table.add_msg(msg_vector);
    table.add_rack(rack);
    builder.Finish(table.Finish());
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

std::expected<MessagePayloadView, korvane::wire::VerifyError> parse_message_payload(
    std::span<const std::uint8_t> bytes) {
    auto verified = korvane::wire::verify_root<schema::MessagePayload>(payload_format(), bytes);
    if (!verified) return std::unexpected(std::move(verified.error()));
    const auto& table = verified->root();
    MessagePayloadView view;
    // `verified` ends with this function and `msg` and `ack` are mere views, so its storage goes
    // along. Anyone holding those views should keep the whole result alive.
    view.storage = verified->storage();
    view.msg = korvane::wire::optional_bytes(table.msg());
    view.rack = table.rack();
    view.ack = korvane::wire::optional_text(table.ack());
    return view;
}

}  // namespace korvane::relay::api
