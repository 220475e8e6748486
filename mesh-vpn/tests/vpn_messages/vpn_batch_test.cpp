// The VPN batch against flatc as an independent codec: flatc reads every
// batch we encode and builds the fixtures our decoder reads (a packet table
// without its data, which flatc will not write, is built by hand). The
// count, length and size limits from both sides, and packets that are views
// into the received payload.
#include "mesh_vpn/vpn_messages/vpn_batch.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "mesh_vpn/vpn_messages/schema/generated/vpn_batch_generated.h"
#include "support/flatc_tool.hpp"
#include "vpn_messages/json_fixtures.hpp"

namespace {

using namespace korvane::mesh_vpn::vpn_messages;
using korvane::mesh_vpn::errors::ServiceError;
using korvane::test_support::flatc_decode;
using korvane::test_support::flatc_encode;
using korvane::test_support::json_bytes;
using korvane::test_support::outcome;
using korvane::test_support::with;
using nlohmann::json;
namespace fb = flatbuffers;

const std::string kSchema = korvane::test_support::schema_file("vpn_messages/schema/vpn_batch");

Bytes packet(std::size_t size, std::uint8_t fill) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(fill + i);
    return bytes;
}

std::vector<Bytes> packets(std::size_t count, std::size_t size) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(packet(size, static_cast<std::uint8_t>(i)));
    return out;
}

json batch_json(const std::vector<Bytes>& list) {
    json out = {{"packets", json::array()}};
    for (const auto& p : list)
        out["packets"].push_back({{"data", json_bytes(p)}});
    return out;
}

const std::string kCountError = "VPN protocol error: VPN batch must contain 1-32 packets";

// The limits apply alike to what we send and what we accept; flatc builds
// the received side, so the decoder sees batches our encoder would refuse.
// 33 packets make 34 tables, which the verifier's table limit (root and 32
// packets) refuses before the packets are counted. 32 packets of at most
// 1,500 bytes sum to at most 48,000 bytes, below the 49,152-byte limit, so
// the summed limit is never the first rule a batch breaks.
TEST(VpnBatch, LimitsOnBothSides) {
    const struct {
        std::size_t count;
        std::size_t size;
        std::string encoded;
        std::string decoded;
    } rows[] = {
        {1, 20, "ok", "ok"},
        {1, 1500, "ok", "ok"},
        {32, 1500, "ok", "ok"},
        {1, 19, "VPN protocol error: VPN packet length 19 is invalid",
         "VPN protocol error: VPN packet length 19 is invalid"},
        {1, 1501, "VPN protocol error: VPN packet length 1501 is invalid",
         "VPN protocol error: VPN packet length 1501 is invalid"},
        {0, 20, kCountError, kCountError},
        {33, 20, kCountError,
         "VPN protocol error: malformed VPN batch: table count exceeds the limit at VpnBatch.packets[32]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.count) + " x " + std::to_string(row.size));
        const auto list = packets(row.count, row.size);
        EXPECT_EQ(outcome(encode_vpn_batch(list)), row.encoded);
        const Bytes fixture = flatc_encode(kSchema, batch_json(list).dump());
        ASSERT_FALSE(fixture.empty());
        EXPECT_EQ(outcome(decode_vpn_envelope(fixture)), row.decoded);
    }
}

// One encoder kept from batch to batch gives each batch the bytes a fresh
// encoding gives it, whatever came before: a larger batch, a smaller one,
// or a batch it refused; so does the encoding over a kept message buffer,
// which keeps its storage once it has grown to the largest batch and is
// left empty by a refusal.
TEST(VpnBatch, AKeptEncoderEncodesEachBatchAfresh) {
    VpnBatchEncoder encoder;
    Bytes reused;
    const std::vector<std::vector<Bytes>> batches = {packets(32, 1500), packets(1, 20), packets(33, 20),
                                                     packets(5, 700), packets(32, 1500)};
    const std::uint8_t* storage = nullptr;
    for (const auto& batch : batches) {
        const auto kept = encoder.encode(batch);
        const auto into = encoder.encode_into(batch, reused);
        const auto fresh = encode_vpn_batch(std::span<const Bytes>(batch));
        ASSERT_EQ(kept.has_value(), fresh.has_value()) << batch.size() << " packets";
        ASSERT_EQ(into.has_value(), fresh.has_value()) << batch.size() << " packets";
        if (!storage) storage = reused.data();
        EXPECT_EQ(reused.data(), storage) << batch.size() << " packets";
        if (!fresh) {
            EXPECT_EQ(korvane::mesh_vpn::errors::to_string(kept.error()), kCountError);
            EXPECT_EQ(korvane::mesh_vpn::errors::to_string(into.error()), kCountError);
            EXPECT_TRUE(reused.empty());
            continue;
        }
        EXPECT_TRUE(*kept == *fresh) << batch.size() << " packets";
        EXPECT_TRUE(reused == *fresh) << batch.size() << " packets";
        const auto decoded = decode_vpn_envelope(*kept);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->size(), batch.size());
    }
}

TEST(VpnBatch, FlatcReadsOurBatchesAndWeReadTheirsInPlace) {
    for (const auto& list : {packets(1, 20), packets(3, 577), packets(32, 1500)}) {
        auto encoded = encode_vpn_batch(list);
        ASSERT_TRUE(encoded) << outcome(encoded);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(encoded->data()) + 4, 4), "RLVP");
        EXPECT_LE(encoded->size(), kMaxBatchBytes);
        EXPECT_EQ(flatc_decode(kSchema, *encoded), batch_json(list));

        for (const Bytes& payload : {*encoded, flatc_encode(kSchema, batch_json(list).dump())}) {
            auto decoded = decode_vpn_envelope(payload);
            ASSERT_TRUE(decoded) << outcome(decoded);
            ASSERT_EQ(decoded->size(), list.size());
            EXPECT_FALSE(decoded->is_copy());
            for (std::size_t i = 0; i < list.size(); ++i) {
                const auto view = (*decoded)[i];
                EXPECT_TRUE(std::equal(view.begin(), view.end(), list[i].begin(), list[i].end()));
                EXPECT_GE(view.data(), payload.data());
                EXPECT_LE(view.data() + view.size(), payload.data() + payload.size());
            }
        }
    }
}

// A payload that starts off a 4-byte boundary is read from an aligned copy
// that the decoded value keeps alive.
TEST(VpnBatch, MisalignedPayloadIsReadFromACopy) {
    const auto list = packets(2, 40);
    auto encoded = encode_vpn_batch(list);
    ASSERT_TRUE(encoded);
    Bytes shifted(encoded->size() + 1);
    std::memcpy(shifted.data() + 1, encoded->data(), encoded->size());
    auto decoded = decode_vpn_envelope(ByteView(shifted).subspan(1));
    ASSERT_TRUE(decoded) << outcome(decoded);
    EXPECT_TRUE(decoded->is_copy());
    std::fill(shifted.begin(), shifted.end(), 0);
    EXPECT_TRUE(std::ranges::equal((*decoded)[1], list[1]));
}

TEST(VpnBatch, RefusesWhatIsNoBatch) {
    auto valid = encode_vpn_batch(packets(1, 20));
    ASSERT_TRUE(valid);
    Bytes other_identifier = *valid;
    other_identifier[4] = 'X';
    Bytes oversized(kMaxBatchBytes + 1, 0);
    std::memcpy(oversized.data() + 4, "RLVP", 4);
    for (const Bytes& payload : {Bytes(valid->begin(), valid->begin() + 7), other_identifier, oversized}) {
        EXPECT_EQ(outcome(decode_vpn_envelope(payload)), "VPN protocol error: invalid or oversized VPN batch");
    }

    // A packet table without its required data, built by hand.
    fb::FlatBufferBuilder builder;
    const auto start = builder.StartTable();
    const fb::Offset<korvane::mesh_vpn::vpn_messages::schema::VpnPacket> empty(builder.EndTable(start));
    const auto list = builder.CreateVector(&empty, 1);
    builder.Finish(korvane::mesh_vpn::vpn_messages::schema::CreateVpnBatch(builder, list), "RLVP");
    const Bytes missing_data(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    EXPECT_EQ(outcome(decode_vpn_envelope(missing_data)),
              "VPN protocol error: malformed VPN batch: required field is missing at VpnBatch.packets[0].data");
}

}  // namespace
