/*
 * Encodes chat messages and message payloads and reads them back, and checks the date type that
 * carries a message's timestamp. Round trips alone would miss a mistake shared by writer and
 * reader, so flatc decodes some of the bytes and Python works out the calendar texts
 * independently. flatc also encodes input that the writer is not used for, such as a message with
 * two bodies or a timestamp beyond the date range.
 */
#include "relay/api/chat_message.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>

#include "support/flatc_tool.hpp"

namespace korvane::relay::api {
namespace {

// Most fields hold values other than their defaults, so a field lost on the way shows up when
// messages are compared. The milliseconds end in 123 to catch a timestamp cut to whole seconds.
ChatMessage sample(ChatBody body) {
    return ChatMessage{.id = "msg-1",
                       .sender = "sender-identity",
                       .body = std::move(body),
                       .timestamp = *ChatDateTime::from_unix_millis(1'700'000'000'123),
                       .is_outgoing = true,
                       .acked = false,
                       .ack_latency = 250};
}

// A failed decode is recorded as a test failure and an empty message is returned, so callers can
// go on comparing without touching a missing value.
ChatMessage read_back(const ChatMessage& message) {
    auto back = decode_chat_message(encode_chat_message(message));
    EXPECT_TRUE(back) << back.error();
    return back ? *back : ChatMessage{};
}

TEST(ChatMessage, RoundTripWithBothBodyKindsAndFlatcAgrees) {
    for (const ChatBody& body : {ChatBody{std::string("hello")}, ChatBody{std::vector<std::uint8_t>{0, 1, 2}}}) {
        const auto message = sample(body);
        auto back = read_back(message);
        back.timestamp.utc_offset_seconds = 0;  // the reader adds the local zone's offset
        EXPECT_EQ(back, message);
    }
    const auto bytes = encode_chat_message(sample(std::string("hello")));
    // The false acked flag has no entry here, because flatc prints no field that is absent from
    // the buffer.
    const nlohmann::json want = {{"id", "msg-1"},       {"sender", "sender-identity"},
                                 {"content", "hello"},  {"timestamp_millis", 1'700'000'000'123},
                                 {"is_outgoing", true}, {"ack_latency", 250}};
    // The schema's root is MessagePayload; decode ChatMessage bytes through a
    // schema copy rooted at ChatMessage.
    const auto path = test::test_file("api/fixtures/chat_message_root.fbs");
    EXPECT_EQ(test::flatc_decode(path, bytes), want);
}

TEST(ChatMessage, ReaderRules) {
    auto message = sample(std::string("text"));
    message.ack_latency = std::nullopt;
    EXPECT_FALSE(read_back(message).ack_latency);
    // A latency of zero reads back as no latency, just as if the field had been left out.
    message.ack_latency = 0;
    EXPECT_FALSE(read_back(message).ack_latency);

    const auto schema = test::test_file("api/fixtures/chat_message_root.fbs");
    // With both bodies present the bytes win: the text "t" is dropped and the payload {5} is kept.
    auto both = decode_chat_message(test::flatc_encode(schema, R"({"content":"t","payload":[5]})"));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->body, ChatBody(std::vector<std::uint8_t>{5}));

    // The id limit is inclusive: 128 bytes pass and 129 are refused. The writer does not enforce
    // it, so the overlong id is encoded first and fails in the reader.
    message.id = std::string(128, 'i');
    EXPECT_EQ(read_back(message).id.size(), 128u);
    message.id += 'i';
    auto long_id = decode_chat_message(encode_chat_message(message));
    ASSERT_FALSE(long_id);
    EXPECT_EQ(long_id.error(), "ChatMessage id length 129 exceeds 128 bytes");

    // The timestamp is checked first.
    for (std::int64_t ms : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
        // The id of 200 bytes breaks its own limit too, so the timestamp error shows which check
        // comes first. The JSON goes through flatc because from_unix_millis gives no date for such
        // values.
        auto json = R"({"id":")" + std::string(200, 'i') + R"(","timestamp_millis":)" + std::to_string(ms) + "}";
        auto out_of_range = decode_chat_message(test::flatc_encode(schema, json));
        ASSERT_FALSE(out_of_range);
        EXPECT_EQ(out_of_range.error(), "ChatMessage timestamp out of range: " + std::to_string(ms));
    }
    EXPECT_EQ(decode_chat_message(std::vector<std::uint8_t>{}).error(),
              "FlatBuffer ChatMessage error: buffer is too short at ChatMessage");
}

TEST(ChatDateTime, RangeEdgesAndPrecision) {
    // Years -262144 and 262143 are the first and last of the date range.
    const std::int64_t first = -8'334'632'851'200'000LL;
    // Both edges are inclusive, and a single millisecond beyond either one yields no date.
    const std::int64_t last = 8'210'298'412'799'999LL;
    EXPECT_TRUE(ChatDateTime::from_unix_millis(first));
    EXPECT_FALSE(ChatDateTime::from_unix_millis(first - 1));
    EXPECT_TRUE(ChatDateTime::from_unix_millis(last));
    EXPECT_FALSE(ChatDateTime::from_unix_millis(last + 1));
    // Years outside the four-digit range are written with a sign and six digits.
    EXPECT_EQ(ChatDateTime::from_unix_millis(first)->utc_text(), "-262144-01-01T00:00:00.000Z");
    EXPECT_EQ(ChatDateTime::from_unix_millis(last)->utc_text(), "+262143-12-31T23:59:59.999Z");

    // 10 s and 123,456,789 ns make 10 * 1000 + 123 = 10,123 ms. The message carries milliseconds,
    // so the remaining 456,789 ns are lost and 123,000,000 ns come back.
    ChatDateTime fine{.unix_seconds = 10, .nanoseconds = 123'456'789};
    EXPECT_EQ(fine.unix_millis(), 10'123);
    auto message = sample(std::string("x"));
    message.timestamp = fine;
    auto back = decode_chat_message(encode_chat_message(message));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->timestamp.nanoseconds, 123'000'000u);

    // The third value is the offset from UTC in seconds. An offset of -19800 is five and a half
    // hours behind, which moves the epoch's midnight to 18:30 on the day before.
    EXPECT_EQ((ChatDateTime{0, 0, 3600}).local_text(), "1970-01-01T01:00:00.000+01:00");
    EXPECT_EQ((ChatDateTime{0, 0, -19800}).local_text(), "1969-12-31T18:30:00.000-05:30");
}

// Python's datetime is the independent reference for the calendar.
TEST(ChatDateTime, UtcTextsAgreeWithPython) {
    // The negative values catch division that rounds towards zero: -1 must fall in the last second
    // of 1969, not in 1970. The list also holds a leap day, 29 February 2000, and the first and
    // last milliseconds that Python's datetime can express, in years 1 and 9999.
    const std::vector<std::int64_t> samples = {-1,
                                               0,
                                               1,
                                               999,
                                               -1000,
                                               -86'400'001,
                                               951'782'400'000,
                                               253'402'300'799'999,
                                               -62'135'596'800'000,
                                               1'700'000'000'123,
                                               4'102'444'800'000};
    // The program is passed to the shell inside double quotes, so its Python strings use single
    // quotes. Adding whole milliseconds to the epoch keeps floating point out of the reference.
    std::string program =
        "from datetime import datetime, timedelta, timezone\n"
        "epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)\n"
        "for ms in [";
    for (auto ms : samples)
        program += std::to_string(ms) + ",";
    program +=
        "]:\n"
        "    t = epoch + timedelta(milliseconds=ms)\n"
        "    print(t.isoformat(timespec='milliseconds').replace('+00:00', 'Z'))\n";
    // With pclose as the deleter, the pipe is closed even when a failed ASSERT leaves the test
    // early.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        popen((std::string(KORVANE_PYTHON) + " -c \"" + program + "\"").c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    char line[128];
    for (auto ms : samples) {
        ASSERT_TRUE(std::fgets(line, sizeof line, pipe.get())) << ms;
        std::string want(line);
        // fgets keeps the newline, which has to go before the texts are compared.
        want.pop_back();
        EXPECT_EQ(ChatDateTime::from_unix_millis(ms)->utc_text(), want) << ms;
    }
    EXPECT_EQ(ChatDateTime::from_unix_millis(-1)->utc_text(), "1969-12-31T23:59:59.999Z");
}

TEST(MessagePayload, WrittenFormsReadBack) {
    const std::vector<std::uint8_t> chat = encode_chat_message(sample(std::string("hi")));
    const std::string token = "0f8fad5b-d9cb-469f-a165-70867728950e";

    // Views borrow the bytes, which therefore outlive them.
    const auto asking_bytes = encode_message_payload(chat, true, token);
    auto asking = parse_message_payload(asking_bytes);
    ASSERT_TRUE(asking);
    ASSERT_TRUE(asking->msg);
    EXPECT_TRUE(std::ranges::equal(*asking->msg, chat));
    EXPECT_TRUE(asking->rack);
    EXPECT_EQ(asking->ack, token);

    const auto plain_bytes = encode_message_payload(chat, false, std::nullopt);
    auto plain = parse_message_payload(plain_bytes);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->rack);
    EXPECT_FALSE(plain->ack);

    // An acknowledgement on its own has an id but no message, which tells it apart from a message
    // that asks for one.
    const auto ack_bytes = encode_message_payload(std::nullopt, false, token);
    auto ack = parse_message_payload(ack_bytes);
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->msg);
    EXPECT_EQ(ack->ack, token);
    // flatc sees the id alone, so neither the missing message nor the false rack flag leaves a
    // field behind.
    EXPECT_EQ(test::flatc_decode(test::schema_file("chat_message"), ack_bytes), (nlohmann::json{{"ack", token}}));

    // Two bytes cannot hold even the four-byte root offset that starts a FlatBuffer.
    EXPECT_EQ(parse_message_payload(std::vector<std::uint8_t>{1, 2}).error().fault,
              korvane::wire::VerifyFault::BufferTooShort);
}

}  // namespace
}  // namespace korvane::relay::api
