/*
 * Builds node records from JSON with flatc and checks what the reader makes of them: the decoded
 * NodeInfo, or the error for bad fields and for bytes that are no valid FlatBuffer. Field cases go
 * through read_json, which encodes and reads in one step, while the damaged buffers are made from
 * a good encoding and handed to the reader directly.
 */
#include "relay/dht/gossip/node_record_reader.hpp"

#include <gtest/gtest.h>

#include "relay/crypto/identity_key.hpp"
#include "support/flatc_tool.hpp"

namespace korvane::relay::dht::gossip {
namespace {

// The same seed byte gives the same text on each call, and as a real public key it passes the
// identity parser.
std::string identity(std::uint8_t seed_byte) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    return crypto::IdentityKey::from_seed(seed).public_key().text();
}

std::expected<NodeInfo, NodeRecordError> read_json(const std::string& json, std::uint8_t origin = 0) {
    const auto bytes = test::flatc_encode(test::schema_file("node_record"), json);
    // Without this check a failed encoding would reach the reader as empty bytes and look like the
    // reader's own refusal.
    EXPECT_FALSE(bytes.empty()) << json;
    return read_node_record(origin, bytes);
}

TEST(GossipNodeRecord, ReadsWhatFlatcBuilds) {
    const std::string node = identity(1);
    const std::string relay = identity(2);
    struct Row {
        std::string json;
        NodeInfo want;
    };
    const std::vector<Row> rows = {
        {R"({"pub_key":")" + node + R"("})", NodeInfo{.pub_key = node}},
        {R"({"pub_key":")" + node + R"(","node_type":"Relay","address":"[::1]:443","home_relay":")" + relay +
             R"(","event_id":[1,2,3]})",
         NodeInfo{.pub_key = node,
                  .node_type = NodeType::Relay,
                  .address = "[::1]:443",
                  .home_relay = relay,
                  .event_id = {1, 2, 3}}},
        // Padding is accepted by the identity parser and handed back as sent.
        {R"({"pub_key":")" + node + R"(=","address":""})", NodeInfo{.pub_key = node + "=", .address = ""}},
    };
    for (const Row& row : rows) {
        auto got = read_json(row.json, 2);
        ASSERT_TRUE(got) << row.json << ": " << got.error();
        NodeInfo want = row.want;
        // The origin is the caller's argument, not a field of the JSON, so the rows leave it out
        // and it is set here to the 2 passed above.
        want.origin = 2;
        EXPECT_EQ(*got, want) << row.json;
    }
}

TEST(GossipNodeRecord, RefusesBadRecords) {
    const std::string node = identity(1);
    // A missing, empty or unparsable pub_key and a node_type of 2 share InvalidNode. home_relay
    // may be absent, as in the accepted rows above, but not present and empty.
    const std::vector<std::pair<std::string, NodeRecordError>> rows = {
        {"{}", NodeRecordError::InvalidNode},
        {R"({"pub_key":""})", NodeRecordError::InvalidNode},
        {R"({"pub_key":"not an identity"})", NodeRecordError::InvalidNode},
        {R"({"pub_key":")" + node + R"(","node_type":2})", NodeRecordError::InvalidNode},
        {R"({"pub_key":")" + node + R"(","home_relay":""})", NodeRecordError::InvalidHomeRelay},
        {R"({"pub_key":")" + node + R"(","home_relay":"relay"})", NodeRecordError::InvalidHomeRelay},
    };
    for (const auto& [json, want] : rows) {
        auto got = read_json(json);
        ASSERT_FALSE(got) << json;
        EXPECT_EQ(got.error(), want) << json;
    }
}

TEST(GossipNodeRecord, RefusesBuffersThatDoNotVerify) {
    const auto good = test::flatc_encode(test::schema_file("node_record"), R"({"pub_key":")" + identity(1) + R"("})");
    ASSERT_FALSE(good.empty());
    // Three bytes can't hold the 4-byte root offset that a FlatBuffer starts with.
    EXPECT_EQ(read_node_record(0, std::span(good).first(3)).error(), NodeRecordError::Malformed);
    EXPECT_EQ(read_node_record(0, std::span(good).first(good.size() - 4)).error(), NodeRecordError::Malformed);
    auto bad_root = good;
    // The root offset is little-endian, so 0xff in its first byte points at least 255 bytes in,
    // beyond this small buffer.
    bad_root[0] = 0xff;
    EXPECT_EQ(read_node_record(0, bad_root).error(), NodeRecordError::Malformed);
    EXPECT_EQ(to_string(NodeRecordError::Malformed), "node record is malformed");
}

}  // namespace
}  // namespace korvane::relay::dht::gossip
