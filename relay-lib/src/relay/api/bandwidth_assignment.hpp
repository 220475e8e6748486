// The bandwidth assignment a relay grants a client: rates, the proof-of-work
// difficulty and work quantum, a generation and a note. Read standalone from
// a bandwidth update block or nested in a channel handshake answer, and
// built for the handshake writer. Both readers apply the same rate rules.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "relay/api/identity_policy_error.hpp"
#include "relay/pow/difficulty.hpp"

// Generated from bandwidth_assignment.fbs and only declared here: code that reads these
// tables includes their generated header itself.
namespace korvane::relay::schema {
struct BandwidthAssignment;
}  // namespace korvane::relay::schema

namespace korvane::relay::api {

// 0 to 4 are plain notes carried through; 5 is a custom rate in Mbit/s.
struct BandwidthNote {
    std::uint8_t code = 0;
    std::optional<std::uint16_t> custom_mbps = {};  // present exactly for code 5, nonzero

    friend bool operator==(const BandwidthNote&, const BandwidthNote&) = default;
};

struct BandwidthAssignmentRecord {
    pow::Difficulty difficulty;
    std::uint64_t total_bytes_per_second = 0;
    std::uint64_t upload_bytes_per_second = 0;
    std::uint64_t download_bytes_per_second = 0;
    std::uint64_t generation = 0;
    std::uint32_t valid_for_milliseconds = 0;
    std::uint32_t work_quantum_bytes = 0;
    BandwidthNote note = {};
    bool cooperative_pacing = false;

    friend bool operator==(const BandwidthAssignmentRecord&, const BandwidthAssignmentRecord&) = default;
};

// A refusal of the nested reader; the channel handshake reports it as its
// invalid bandwidth control.
struct NestedAssignmentRefused {};

std::expected<BandwidthAssignmentRecord, IdentityPolicyError> read_bandwidth_assignment(
    std::span<const std::uint8_t> buffer);

// For a table already verified as part of its channel handshake.
std::expected<BandwidthAssignmentRecord, NestedAssignmentRefused> read_nested_bandwidth_assignment(
    const schema::BandwidthAssignment& table);

flatbuffers::Offset<schema::BandwidthAssignment> build_bandwidth_assignment_table(
    flatbuffers::FlatBufferBuilder& builder, const BandwidthAssignmentRecord& record);

// A standalone buffer (no file identifier), as a bandwidth update carries it.
std::vector<std::uint8_t> encode_bandwidth_assignment(const BandwidthAssignmentRecord& record);

std::expected<std::uint64_t, std::string> mbps_to_bytes_per_second(double mbps);

}  // namespace korvane::relay::api
