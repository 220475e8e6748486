/*
 * Covers the rate rules of bandwidth assignments, the round trip through the encoder, the
 * conversion from Mbps and the admission policy. WireAssignment writes raw table fields and so can
 * express inputs that break the rules. The outcome helper reduces a read to one string, either the
 * three rates or the error text, which the table rows compare. The policy test works on records
 * instead of bytes and changes one field or a few of a valid base record per case.
 */
#include "relay/api/bandwidth_assignment.hpp"

#include <gtest/gtest.h>

#include "relay/api/bandwidth_admission.hpp"
#include "relay/pow/difficulty_scaling.hpp"
#include "relay/schema/generated/bandwidth_assignment_generated.h"
#include "support/pow_printing.hpp"

namespace korvane::relay::api {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Wire fields of an assignment as a relay might send them, valid by default.
struct WireAssignment {
    // Being odd, this rate shows where the remainder goes when it is split: 1001 becomes 500 for
    // upload and 501 for download.
    std::uint64_t assigned = 1'001;
    std::uint64_t generation = 7;
    std::uint32_t valid_for = 30'000;
    std::uint32_t quantum = 4096;
    pow::Difficulty difficulty = pow::normal(1, 8, 1, 12);
    std::uint8_t express = 0;
    bool cooperative = false;
    // Unset rates are left off the wire, which is different from sending an explicit zero.
    std::optional<std::uint64_t> total = {}, upload = {}, download = {};
    std::uint8_t note = 0;
    std::optional<std::uint16_t> custom_mbps = {};

    Bytes encode() const {
        flatbuffers::FlatBufferBuilder builder;
        // All fields are scalars, so nothing has to be built before the table is started.
        schema::BandwidthAssignmentBuilder table(builder);
        table.add_assigned_bytes_per_second(assigned);
        table.add_generation(generation);
        table.add_valid_for_milliseconds(valid_for);
        table.add_work_quantum_bytes(quantum);
        table.add_t_cost(difficulty.t_cost);
        table.add_m_cost(difficulty.m_cost);
        table.add_p_cost(difficulty.p_cost);
        table.add_n_bits(difficulty.n_bits);
        table.add_hash_len_chars(difficulty.hash_len_chars);
        table.add_compression_level(difficulty.compression_level);
        table.add_compression_type(difficulty.compression_type);
        table.add_cooperative_pacing(cooperative);
        if (total) table.add_assigned_total_bytes_per_second(*total);
        if (upload) table.add_assigned_upload_bytes_per_second(*upload);
        if (download) table.add_assigned_download_bytes_per_second(*download);
        table.add_note(note);
        table.add_express(express);
        if (custom_mbps) table.add_custom_mbps(*custom_mbps);
        builder.Finish(table.Finish());
        // The builder owns its buffer and frees it on return, so the bytes are copied out.
        return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
    }
};

std::string outcome(const WireAssignment& wire) {
    const auto bytes = wire.encode();
    const auto record = read_bandwidth_assignment(bytes);
    // Refused input returns here, so the comparison with the nested reader runs only for
    // assignments that the first reader accepted.
    if (!record) {
        return to_string(record.error());
    }
    // GetRoot does no verification of its own; these bytes come from encode() and have just been
    // accepted by the reader above.
    const auto* table = flatbuffers::GetRoot<schema::BandwidthAssignment>(bytes.data());
    const auto nested = read_nested_bandwidth_assignment(*table);
    EXPECT_TRUE(nested && *nested == *record) << "both readers apply the same rules";
    return std::to_string(record->total_bytes_per_second) + "/" + std::to_string(record->upload_bytes_per_second) +
           "/" + std::to_string(record->download_bytes_per_second);
}

TEST(BandwidthAssignment, RateRules) {
    // Faults in rates, notes, validity and quantum share this one text, as do malformed bytes.
    // Only difficulty problems are reported in their own words.
    const std::string invalid = "advertised client bandwidth must be greater than zero";
    struct Row {
        const char* name;
        WireAssignment wire;
        std::string expected;
    };
    // Explicit rates need all three values and cooperative pacing, the shares must add up to the
    // total, and assigned must equal the smaller share: 100 + 200 = 300 passes with assigned 100
    // but not with 200. In the overflow row UINT64_MAX + 1 would wrap to the stated total of 0, so
    // only an overflow check refuses it. A custom rate must be present and non-zero with note 5
    // and absent with other notes; in the note 3 row even a present zero is refused.
    const Row rows[] = {
        {"implicit, cooperative", {.cooperative = true}, "1001/500/501"},
        {"implicit, not cooperative", {}, "1001/1001/1001"},
        {"explicit",
         {.assigned = 100, .cooperative = true, .total = 300, .upload = 100, .download = 200},
         "300/100/200"},
        {"explicit, assigned not the smaller share",
         {.assigned = 200, .cooperative = true, .total = 300, .upload = 100, .download = 200},
         invalid},
        {"explicit without cooperative pacing",
         {.assigned = 100, .total = 300, .upload = 100, .download = 200},
         invalid},
        {"total with only upload", {.assigned = 100, .cooperative = true, .total = 300, .upload = 100}, invalid},
        {"shares that do not add up",
         {.assigned = 100, .cooperative = true, .total = 301, .upload = 100, .download = 200},
         invalid},
        {"shares that overflow",
         {.assigned = 1, .cooperative = true, .total = 0, .upload = UINT64_MAX, .download = 1},
         invalid},
        {"explicit zeros", {.assigned = 0, .cooperative = true, .total = 0, .upload = 0, .download = 0}, "0/0/0"},
        {"note 5 with a custom rate", {.note = 5, .custom_mbps = 40}, "1001/1001/1001"},
        {"note 5 without a custom rate", {.note = 5}, invalid},
        {"note 5 with custom rate 0", {.note = 5, .custom_mbps = 0}, invalid},
        {"note 3 with a custom rate", {.note = 3, .custom_mbps = 0}, invalid},
        {"note 6", {.note = 6}, invalid},
        {"validity 0", {.valid_for = 0}, invalid},
        {"quantum 0", {.quantum = 0}, invalid},
        {"express 2", {.express = 2}, "invalid proof-of-work difficulty: unsupported proof-of-work mode"},
        {"invalid difficulty",
         {.difficulty = pow::normal(1, 8, 1, 17)},
         "invalid proof-of-work difficulty: difficulty n_bits is outside the supported range"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(row.wire), row.expected);
    }
    // Three bytes cannot even hold the four-byte root offset, so this must fail before any field
    // is read.
    EXPECT_EQ(to_string(read_bandwidth_assignment(Bytes{1, 2, 3}).error()), invalid);

    // The nested reader leaves difficulty, validity and quantum to the
    // admission check but refuses a mode code it cannot represent.
    const auto express_two = WireAssignment{.express = 2}.encode();
    EXPECT_FALSE(
        read_nested_bandwidth_assignment(*flatbuffers::GetRoot<schema::BandwidthAssignment>(express_two.data())));
}

TEST(BandwidthAssignment, BuildReadRoundTrip) {
    // Sits on the lower edges: zero rates are legal, while 1 is the smallest validity and quantum
    // that RateRules lets through.
    const BandwidthAssignmentRecord cooperative{
        .difficulty = pow::express(20),
        .total_bytes_per_second = 0,
        .upload_bytes_per_second = 0,
        .download_bytes_per_second = 0,
        .generation = 0,
        .valid_for_milliseconds = 1,
        .work_quantum_bytes = 1,
        .note = {5, 1000},
        .cooperative_pacing = true,
    };
    EXPECT_EQ(read_bandwidth_assignment(encode_bandwidth_assignment(cooperative)), cooperative);

    auto plain = cooperative;
    plain.cooperative_pacing = false;
    // Without cooperative pacing the reader gives the assigned rate to the total and to both
    // directions, so the three must be equal for the record to survive the round trip.
    plain.total_bytes_per_second = plain.upload_bytes_per_second = plain.download_bytes_per_second = 12'500'000;
    plain.note = {2, std::nullopt};
    plain.difficulty = pow::normal(3, 64, 2, 9, 20, 4);
    // The largest value shows that the generation is carried in full 64 bits.
    plain.generation = UINT64_MAX;
    EXPECT_EQ(read_bandwidth_assignment(encode_bandwidth_assignment(plain)), plain);
    // Without cooperative pacing the explicit rates are not written.
    const auto bytes = encode_bandwidth_assignment(plain);
    const auto* table = flatbuffers::GetRoot<schema::BandwidthAssignment>(bytes.data());
    // The field is optional in the schema, so has_value tells an omitted rate from a written zero.
    EXPECT_FALSE(table->assigned_total_bytes_per_second().has_value());
}

TEST(BandwidthAssignment, MbpsConversion) {
    EXPECT_EQ(mbps_to_bytes_per_second(0.0), 0u);
    // 8 Mbps is 8,000,000 bits, or 1,000,000 bytes, per second.
    EXPECT_EQ(mbps_to_bytes_per_second(8.0), 1'000'000u);
    // This is 0.5 bytes per second and rounds up to 1. The next value is 0.375, which would round
    // to zero; it is refused, although an exact 0.0 is accepted.
    EXPECT_EQ(mbps_to_bytes_per_second(0.000004), 1u);
    EXPECT_FALSE(mbps_to_bytes_per_second(0.000003));
    EXPECT_FALSE(mbps_to_bytes_per_second(-1.0));
}

TEST(IdentityPolicyAdmission, ConsistencyAndMaximumWork) {
    // Consistent as it stands, since 3 + 4 = 7, so each refusal below comes from the change made
    // in that case.
    const BandwidthAssignmentRecord base{
        .difficulty = pow::normal(1, 8, 1, 12),
        .total_bytes_per_second = 7,
        .upload_bytes_per_second = 3,
        .download_bytes_per_second = 4,
        .valid_for_milliseconds = 1000,
        .work_quantum_bytes = 1024,
        .cooperative_pacing = true,
    };
    // Every case changes its own copy of the base, so changes do not add up across cases. The
    // generic parameter accepts any lambda that edits a record.
    const auto check = [&](auto change) {
        auto record = base;
        change(record);
        const auto result = api::evaluate_identity_policy(record);
        return result ? std::string("accepted") : to_string(result.error());
    };
    const std::string invalid = "advertised client bandwidth must be greater than zero";
    EXPECT_EQ(check([](auto&) {}), "accepted");
    // 3 + 4 no longer equals the total.
    EXPECT_EQ(check([](auto& r) { r.total_bytes_per_second = 8; }), invalid);
    // The same mismatch passes once pacing is off, so the sum rule belongs to cooperative
    // assignments only.
    EXPECT_EQ(check([](auto& r) {
                  r.cooperative_pacing = false;
                  r.total_bytes_per_second = 8;
              }),
              "accepted");
    EXPECT_EQ(check([](auto& r) { r.work_quantum_bytes = 0; }), invalid);
    EXPECT_EQ(check([](auto& r) { r.valid_for_milliseconds = 0; }), invalid);
    // UINT64_MAX + 3 wraps to 2, exactly the stated total, so a plain 64-bit addition would accept
    // this record.
    EXPECT_EQ(check([](auto& r) {
                  r.upload_bytes_per_second = UINT64_MAX;
                  r.total_bytes_per_second = 2;
                  r.download_bytes_per_second = 3;
              }),
              invalid)
        << "a sum past 64 bits is unequal, not wrapped";
    EXPECT_EQ(check([](auto& r) { r.difficulty.hash_len_chars = 3; }),
              "invalid proof-of-work difficulty: difficulty hash length is outside the supported range");
    EXPECT_EQ(check([](auto& r) { r.difficulty = pow::express(32); }), "accepted");

    // The largest admissible difficulty itself passes; twice its work does not.
    EXPECT_EQ(check([](auto& r) { r.difficulty = pow::max_policy_difficulty(); }), "accepted");
    // The reported work is 10,000 * 32,768 * 2^14 = 5,368,709,120,000, twice the limit. The third
    // argument, 4, does not enter the product.
    EXPECT_EQ(check([](auto& r) { r.difficulty = pow::normal(10'000, 32'768, 4, 14); }),
              "bandwidth assignment work 5368709120000 exceeds the maximum scaled work 2684354560000");
}

}  // namespace
}  // namespace korvane::relay::api
