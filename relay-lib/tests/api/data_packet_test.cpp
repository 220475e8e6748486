/*
 * Turns JSON into data packets with flatc and checks which typed packet, or which error text, the
 * decoder makes of them. The packet type picks the kind, and the media or signal type then picks
 * the variant within it.
 */
#include "relay/api/data_packet.hpp"

#include <gtest/gtest.h>

#include "support/flatc_tool.hpp"

namespace korvane::relay::api {
namespace {

std::expected<DecodedDataPacket, std::string> decode_json(const std::string& json) {
    const auto bytes = test::flatc_encode(test::schema_file("data_packet"), json);
    EXPECT_FALSE(bytes.empty()) << json;
    return decode_data_packet(bytes);
}

TEST(DataPacket, KindsAndTheirFields) {
    using namespace packet;
    // Fields left out of the JSON count as zero or false, so "{}" is a packet of type 0 and a bare
    // type 2 is a request without video. Fields that the chosen kind does not use are ignored,
    // even with values that would be refused elsewhere, such as media type 9 on a signal.
    const std::vector<std::pair<std::string, DecodedDataPacket>> rows = {
        {"{}", PacketType0{}},
        {R"({"data":[1,2]})", PacketType0{{1, 2}}},
        {R"({"packet_type":1,"data":[3]})", Media{0, {3}}},
        {R"({"packet_type":1,"media_type":1,"data":[3]})", Media{1, {3}}},
        {R"({"packet_type":2,"signal_video":true})", Signal{Request{true}}},
        {R"({"packet_type":2})", Signal{Request{false}}},
        {R"({"packet_type":2,"signal_type":1})", Signal{Accept{}}},
        {R"({"packet_type":2,"signal_type":2,"signal_video":true})", Signal{Reject{}}},
        {R"({"packet_type":2,"signal_type":3,"signal_video":true})", Signal{End{}}},
        {R"({"packet_type":2,"signal_type":1,"data":[1,2,3],"media_type":9})", Signal{Accept{}}},
        {R"({"packet_type":3,"data":[7],"signal_type":200})", PacketType3{{7}}},
    };
    for (const auto& [json, want] : rows) {
        auto got = decode_json(json);
        ASSERT_TRUE(got) << json << ": " << got.error();
        EXPECT_EQ(*got, want) << json;
    }
}

TEST(DataPacket, RefusedValuesAndBuffers) {
    // Each value is one above the highest accepted: 3 for packets, 1 for media and 3 for signals.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({"packet_type":4})", "Unknown packet type"},
        {R"({"packet_type":1,"media_type":2})", "Unknown media type"},
        {R"({"packet_type":2,"signal_type":4})", "Unknown signal type"},
    };
    for (const auto& [json, text] : rows) {
        auto got = decode_json(json);
        ASSERT_FALSE(got) << json;
        EXPECT_EQ(got.error(), text);
    }
    // One byte less than the four-byte root offset.
    const std::vector<std::uint8_t> three{1, 2, 3};
    EXPECT_EQ(decode_data_packet(three).error(), "FlatBuffer DataPacket error: buffer is too short at DataPacket");
}

}  // namespace
}  // namespace korvane::relay::api
