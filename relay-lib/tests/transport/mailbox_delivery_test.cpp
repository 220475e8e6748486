// Mailbox deliveries built by flatc from JSON fixtures, read by ours.
#include "relay/transport/mailbox_delivery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/flatc_tool.hpp"

namespace korvane::relay::transport {
namespace {

std::vector<std::uint8_t> fixture(const std::string& json) {
    auto bytes = test::flatc_encode(test::schema_file("circuit_hop"), json, "korvane.relay.schema.MailboxDelivery");
    EXPECT_FALSE(bytes.empty()) << "flatc refused " << json;
    return bytes;
}

std::string ids(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i)
        out += (i ? "," : "") + std::to_string(i + 1);
    return out + "]";
}

TEST(MailboxDelivery, ReadsTheMessageIdAndPayload) {
    const auto bytes = fixture(R"({"message_id": )" + ids(32) + R"(, "payload": [9, 8, 7]})");
    const auto read = read_mailbox_delivery(bytes);
    ASSERT_TRUE(read) << to_string(read.error());
    EXPECT_EQ(std::vector<std::uint8_t>(read->payload.begin(), read->payload.end()),
              (std::vector<std::uint8_t>{9, 8, 7}));
    EXPECT_EQ(read->message_id[0], 1);
    EXPECT_EQ(read->message_id[31], 32);

    const auto empty = fixture(R"({"message_id": )" + ids(32) + R"(, "payload": []})");
    const auto read_empty = read_mailbox_delivery(empty);
    ASSERT_TRUE(read_empty) << "an empty payload is a payload";
    EXPECT_TRUE(read_empty->payload.empty());
}

TEST(MailboxDelivery, RefusesMalformedDeliveries) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    const std::vector<Row> rows{
        {"short id", fixture(R"({"message_id": )" + ids(31) + R"(, "payload": [1]})"),
         "corrupt mailbox metadata: mailbox message id"},
        {"no id", fixture(R"({"payload": [1]})"), "corrupt mailbox metadata: mailbox message id"},
        {"no payload", fixture(R"({"message_id": )" + ids(32) + "}"),
         "corrupt mailbox metadata: mailbox delivery payload"},
        {"three bytes", {1, 2, 3}, "invalid mailbox FlatBuffer: "},
        {"root out of bounds", {0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, "invalid mailbox FlatBuffer: "},
    };
    for (const auto& row : rows) {
        const auto read = read_mailbox_delivery(row.bytes);
        ASSERT_FALSE(read) << row.name;
        EXPECT_TRUE(to_string(read.error()).starts_with(row.text)) << row.name << ": " << to_string(read.error());
    }
}

}  // namespace
}  // namespace korvane::relay::transport
