// A standalone bandwidth assignment: what reads must encode back to an
// assignment that reads equal.
#include <cstdlib>

#include "harness/fuzz_seeds.hpp"
#include "relay/api/bandwidth_assignment.hpp"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using namespace korvane::relay;
    using namespace korvane::relay::api;
    // The two directions add up to the total: 600,000 + 400,000 = 1,000,000 bytes per second.
    const BandwidthAssignmentRecord plain{
        .difficulty = pow::Difficulty{.express = true, .n_bits = 8, .hash_len_chars = 32},
        .total_bytes_per_second = 1'000'000,
        .upload_bytes_per_second = 600'000,
        .download_bytes_per_second = 400'000,
        .generation = 3,
        .valid_for_milliseconds = 60'000,
        .work_quantum_bytes = 4096};
    // The second seed differs only in the note and the pacing flag, so both forms of the record,
    // with and without them, are in the corpus.
    BandwidthAssignmentRecord noted = plain;
    noted.note = BandwidthNote{5, 100};
    noted.cooperative_pacing = true;
    return {encode_bandwidth_assignment(plain), encode_bandwidth_assignment(noted)};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::relay::api;
    auto record = read_bandwidth_assignment(std::span(data, size));
    // Refused input is a normal outcome; only accepted records have to make the round trip.
    if (!record) return 0;
    // Records are compared, not bytes, so an input may be laid out differently from what the
    // encoder writes.
    auto back = read_bandwidth_assignment(encode_bandwidth_assignment(*record));
    if (!back || *back != *record) std::abort();
    return 0;
}
