// The update hand-off record between the service and its privileged
// updater: what reads must encode back to a record that reads equal.
#include <cstdlib>

#include "harness/fuzz_seeds.hpp"
#include "mesh_vpn/management/update_handoff.hpp"

namespace korvane::fuzz {

// The seeds come from the encoder that the target itself checks, so each one starts as a
// well-formed record and mutation works outward from there. Between them they cover a full
// journal, a status, a probe and a default-built request.
std::vector<Input> seeds() {
    using namespace korvane::mesh_vpn::management;
    // Three different fills keep the 32-byte fields apart: if the journal's previous and desired
    // digests were exchanged in one direction only, b would stand where c belongs and the records
    // would differ. With equal fills that would go unnoticed.
    Bytes32 a, b, c;
    a.fill(1);
    b.fill(2);
    c.fill(3);
    const std::vector<LifecycleRecord> records = {
        lifecycle::RootJournal{.generation = 7,
                               .state = 2,
                               .manifest_digest = a,
                               .previous_executable_blake3 = b,
                               .desired_executable_blake3 = c,
                               .transfer_id = a,
                               .health_nonce = b,
                               .previous_version = {1, 0, 0},
                               .desired_version = {1, 1, 0},
                               .installed_version_floor = {1, 0, 0},
                               .rollback_attempted = true},
        lifecycle::RootStatus{.state = 3,
                              .challenge = a,
                              .challenge_remaining_seconds = 30,
                              .transfer_id = b,
                              .health_nonce = c,
                              .rejection = 32},
        lifecycle::ExecutableProbe{{0, 2, 31}, 1, 2},
        lifecycle::ChallengeRequest{},
    };
    std::vector<Input> out;
    for (const auto& record : records) {
        // A record the encoder refuses is left out without a failure, so there may be fewer seeds
        // than records.
        if (auto bytes = encode_update_handoff(record)) out.push_back(*bytes);
    }
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::mesh_vpn::management;
    const std::span<const std::uint8_t> bytes(data, size);
    (void)has_rlhp_identifier(bytes);
    (void)decode_host_health_receipt_body(bytes);
    // Refusing the input is a normal end. Once a record has been read, a failure in the steps
    // below aborts.
    auto record = read_update_handoff(bytes);
    if (!record) return 0;
    auto again = encode_update_handoff(*record);
    if (!again) std::abort();
    auto back = read_update_handoff(*again);
    // Records are compared, not bytes, so an input may spell a record differently from the
    // encoder's own output.
    if (!back || *back != *record) std::abort();
    return 0;
}
