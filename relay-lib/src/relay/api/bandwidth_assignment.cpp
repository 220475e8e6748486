/*
 * Converts bandwidth assignments between their FlatBuffers table and the record used by the rest
 * of the code. The standalone reader verifies the bytes, then checks difficulty, durations, rates
 * and note. The nested reader starts from a verified table and checks only the mode code, rates
 * and note; evaluate_identity_policy() can test the remaining figures on the finished record. Both
 * share the same helpers for rates and note. The writer produces the forms that those helpers
 * accept.
 */
#include "relay/api/bandwidth_assignment.hpp"

#include "relay/config/bandwidth_settings.hpp"
#include "relay/schema/generated/bandwidth_assignment_bfbs_generated.h"
#include "relay/schema/generated/bandwidth_assignment_generated.h"
#include "wire/verified_buffer.hpp"

namespace korvane::relay::api {

namespace {

constexpr std::uint8_t custom_note = 5;

// Upload and download add up to the total only under cooperative pacing; otherwise all three are
// equal.
struct Rates {
    std::uint64_t total;
    std::uint64_t upload;
    std::uint64_t download;
};

// Implicit form: no explicit rate; explicit form: all three with cooperative
// pacing, adding up, the assigned rate the smaller share.
std::optional<Rates> derive_rates(const schema::BandwidthAssignment& table) {
    const auto assigned = table.assigned_bytes_per_second();
    const auto total = table.assigned_total_bytes_per_second();
    const auto upload = table.assigned_upload_bytes_per_second();
    const auto download = table.assigned_download_bytes_per_second();
    const bool cooperative = table.cooperative_pacing();
    // The three rates are optional fields, so an absent one differs from one that is present and
    // zero.
    if (!total && !upload && !download) {
        if (cooperative) {
            // Taking the download share by subtraction keeps the sum exact for odd rates: 1001
            // gives 500 up and 501 down.
            return Rates{assigned, assigned / 2, assigned - assigned / 2};
        }
        return Rates{assigned, assigned, assigned};
    }
    // Some but not all of the rates, or explicit rates without cooperative pacing, are refused
    // rather than completed by guesswork.
    if (!total || !upload || !download || !cooperative) {
        return std::nullopt;
    }
    std::uint64_t sum = 0;
    // The overflow test comes first, so a wrapped sum is never compared. With 300 up, 700 down and
    // a total of 1000, an assigned rate of 300 passes and 700 is refused.
    if (__builtin_add_overflow(*upload, *download, &sum) || sum != *total || assigned != std::min(*upload, *download)) {
        return std::nullopt;
    }
    return Rates{*total, *upload, *download};
}

// The code and the custom rate must agree. Code 5 without a rate fails the second test, as 5 is
// above 4, and code 3 with a rate fails the first.
std::optional<BandwidthNote> read_note(const schema::BandwidthAssignment& table) {
    const auto custom = table.custom_mbps();
    if (custom) {
        if (table.note() != custom_note || *custom == 0) {
            return std::nullopt;
        }
    } else if (table.note() > 4) {
        return std::nullopt;
    }
    return BandwidthNote{table.note(), custom};
}

// Copies the fields without range checks. The mode is passed in because the table holds a code
// that must be translated first, which can fail.
pow::Difficulty read_difficulty(const schema::BandwidthAssignment& table, bool express) {
    return pow::Difficulty{
        .express = express,
        .t_cost = table.t_cost(),
        .m_cost = table.m_cost(),
        .p_cost = table.p_cost(),
        .n_bits = table.n_bits(),
        .hash_len_chars = table.hash_len_chars(),
        .compression_level = table.compression_level(),
        .compression_type = table.compression_type(),
    };
}

BandwidthAssignmentRecord assemble(const schema::BandwidthAssignment& table, const pow::Difficulty& difficulty,
                                   const Rates& rates, const BandwidthNote& note) {
    return BandwidthAssignmentRecord{
        .difficulty = difficulty,
        .total_bytes_per_second = rates.total,
        .upload_bytes_per_second = rates.upload,
        .download_bytes_per_second = rates.download,
        .generation = table.generation(),
        .valid_for_milliseconds = table.valid_for_milliseconds(),
        .work_quantum_bytes = table.work_quantum_bytes(),
        .note = note,
        .cooperative_pacing = table.cooperative_pacing(),
    };
}

// The format is set up on the first call and shared by all later ones.
const korvane::wire::BufferFormat& assignment_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<schema::BandwidthAssignmentBinarySchema>(
        "korvane.relay.schema.BandwidthAssignment");
    return format;
}

IdentityPolicyError invalid_advertisement() {
    return {IdentityPolicyError::InvalidAdvertisement{}};
}

}  // namespace

std::expected<BandwidthAssignmentRecord, IdentityPolicyError> read_bandwidth_assignment(
    std::span<const std::uint8_t> buffer) {
    // No field may be read before this succeeds, since the offsets inside an unverified buffer
    // could point outside it. The table below is reached through this result, which has to stay
    // alive while it is read.
    const auto verified = korvane::wire::verify_root<schema::BandwidthAssignment>(assignment_format(), buffer);
    if (!verified) {
        return std::unexpected(invalid_advertisement());
    }
    const auto& table = verified->root();
    const auto express = pow::pow_mode_from_code(table.express());
    if (!express) {
        return std::unexpected(
            IdentityPolicyError{IdentityPolicyError::InvalidDifficulty{std::string(pow::to_string(express.error()))}});
    }
    const auto difficulty = read_difficulty(table, *express);
    // Difficulty faults are reported with their own reason, while every other fault in the buffer
    // becomes an invalid advertisement.
    if (auto valid = pow::validate_difficulty(difficulty); !valid) {
        return std::unexpected(
            IdentityPolicyError{IdentityPolicyError::InvalidDifficulty{std::string(pow::to_string(valid.error()))}});
    }
    if (table.valid_for_milliseconds() == 0 || table.work_quantum_bytes() == 0) {
        return std::unexpected(invalid_advertisement());
    }
    const auto rates = derive_rates(table);
    // The note is left empty when the rates were refused, so the single test below covers both,
    // and the rates are present whenever the note is.
    const auto note = rates ? read_note(table) : std::nullopt;
    if (!note) {
        return std::unexpected(invalid_advertisement());
    }
    return assemble(table, difficulty, *rates, *note);
}

std::expected<BandwidthAssignmentRecord, NestedAssignmentRefused> read_nested_bandwidth_assignment(
    const schema::BandwidthAssignment& table) {
    const auto rates = derive_rates(table);
    const auto note = rates ? read_note(table) : std::nullopt;
    const auto express = pow::pow_mode_from_code(table.express());
    // A bad rate, note or mode code gives the same refusal, which carries no reason.
    if (!note || !express) {
        return std::unexpected(NestedAssignmentRefused{});
    }
    return assemble(table, read_difficulty(table, *express), *rates, *note);
}

// FlatBuffers cannot nest table construction, so the caller must have no other table open in this
// builder. The returned offset has meaning only within that builder.
flatbuffers::Offset<schema::BandwidthAssignment> build_bandwidth_assignment_table(
    flatbuffers::FlatBufferBuilder& builder, const BandwidthAssignmentRecord& record) {
    const auto& d = record.difficulty;
    // Under cooperative pacing the assigned rate is the smaller share, as derive_rates() demands:
    // 500 up and 501 down are written with 500.
    const std::uint64_t assigned = record.cooperative_pacing
                                       ? std::min(record.upload_bytes_per_second, record.download_bytes_per_second)
                                       : record.total_bytes_per_second;
    schema::BandwidthAssignmentBuilder table(builder);
    // Explicit rates are written only with cooperative pacing, as the readers refuse them
    // otherwise. Without it only the total is kept, and reading it back gives that value for both
    // directions.
    if (record.cooperative_pacing) {
        table.add_assigned_total_bytes_per_second(record.total_bytes_per_second);
        table.add_assigned_upload_bytes_per_second(record.upload_bytes_per_second);
        table.add_assigned_download_bytes_per_second(record.download_bytes_per_second);
    }
    // The order of these calls sets the byte layout but not the meaning, so a reordered table has
    // other bytes and reads back the same.
    table.add_generation(record.generation);
    table.add_assigned_bytes_per_second(assigned);
    table.add_m_cost(d.m_cost);
    table.add_t_cost(d.t_cost);
    table.add_work_quantum_bytes(record.work_quantum_bytes);
    table.add_valid_for_milliseconds(record.valid_for_milliseconds);
    // A custom rate beside any other code is left out, because read_note() would refuse the pair.
    if (record.note.code == custom_note && record.note.custom_mbps) {
        table.add_custom_mbps(*record.note.custom_mbps);
    }
    table.add_express(d.express ? 1 : 0);
    table.add_note(record.note.code);
    table.add_cooperative_pacing(record.cooperative_pacing);
    table.add_compression_type(d.compression_type);
    table.add_compression_level(d.compression_level);
    table.add_hash_len_chars(d.hash_len_chars);
    table.add_n_bits(d.n_bits);
    table.add_p_cost(d.p_cost);
    return table.Finish();
}

std::vector<std::uint8_t> encode_bandwidth_assignment(const BandwidthAssignmentRecord& record) {
    // The 128 bytes are only a starting size; the builder grows when a table needs more.
    flatbuffers::FlatBufferBuilder builder(128);
    builder.Finish(build_bandwidth_assignment_table(builder, record));
    // The bytes are copied out because the builder owns its buffer and frees it on return.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

std::expected<std::uint64_t, std::string> mbps_to_bytes_per_second(double mbps) {
    return config::megabits_to_bytes_per_second(mbps);
}

}  // namespace korvane::relay::api
