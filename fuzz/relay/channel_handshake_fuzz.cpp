// The channel handshake ("RLCH") with its nested bandwidth assignment: what
// reads must pass the combination rules and encode back to a handshake that
// reads equal.
#include <cstdlib>

#include "harness/fuzz_seeds.hpp"
#include "harness/identities.hpp"
#include "relay/api/channel_handshake.hpp"

namespace korvane::fuzz {

// The seeds are the two sides of one exchange: a client's opening and the relay's answer to it.
std::vector<Input> seeds() {
    using namespace korvane::relay;
    using namespace korvane::relay::api;
    const std::string client_id = korvane::fuzz::seeded_identity(1).text();
    const std::string relay_id = korvane::fuzz::seeded_identity(2).text();
    // Each value has its own fill, so a mix-up would show. The answer repeats the opening's
    // exporter binding b1, returns its challenge c1 as peer_challenge, and brings a fresh
    // challenge c2.
    Challenge b1{}, c1{}, c2{};
    b1.fill(0xB1);
    c1.fill(0xC1);
    c2.fill(0xC2);
    const BandwidthAssignmentRecord grant{
        .difficulty = pow::Difficulty{.express = true, .n_bits = 8, .hash_len_chars = 32},
        .total_bytes_per_second = 1'000'000,
        .upload_bytes_per_second = 1'000'000,
        .download_bytes_per_second = 1'000'000,
        .generation = 1,
        .valid_for_milliseconds = 60'000,
        .work_quantum_bytes = 4096};
    // Phase and role are not set here, so the opening goes out with the record's defaults, while
    // the answer names both.
    const ChannelHandshakeRecord opening{
        .client_max_bytes_per_second = 12'500'000, .identity = client_id, .exporter_binding = b1, .challenge = c1};
    const ChannelHandshakeRecord answer{.identity = relay_id,
                                        .expected_peer = client_id,
                                        .initial_bandwidth_assignment = grant,
                                        .exporter_binding = b1,
                                        .challenge = c2,
                                        .relay_announcement = RelayAnnouncementRecord{443, true},
                                        .phase = ChannelHandshakePhase::Answer,
                                        .role = ChannelHandshakeRole::Relay,
                                        .peer_challenge = c1};
    std::vector<Input> out;
    for (const auto& record : {opening, answer}) {
        // A record the encoder refuses is left out of the corpus without stopping the run.
        if (auto bytes = encode_channel_handshake(record)) out.push_back(*bytes);
    }
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::relay::api;
    auto read = read_channel_handshake(std::span(data, size));
    // An empty outer result ends the run quietly. A filled one holds either a handshake or an
    // error, and the error must render in both of its text forms.
    if (!read) return 0;
    if (!*read) {
        (void)message(read->error());
        (void)debug_form(read->error());
        return 0;
    }
    // The reader may not be laxer than the validator: a handshake that was read but breaks the
    // combination rules aborts.
    if (!validate_channel_handshake(**read)) std::abort();
    auto again = encode_channel_handshake(**read);
    // Whatever was read must also be writable, so a refusal by the encoder counts as a failure
    // here, not as a normal end.
    if (!again) std::abort();
    auto back = read_channel_handshake(*again);
    // The three tests run in this order because each one makes the next dereference valid.
    if (!back || !*back || **back != **read) std::abort();
    return 0;
}
