// A session envelope: its block checks, proofs and the endpoint's proof.
#include "harness/fuzz_seeds.hpp"
#include "harness/identities.hpp"
#include "relay/session/session_envelope.hpp"

namespace korvane::fuzz {

// Both seeds carry the same block and the same two proofs and differ in where they are sent: the
// first names a text target and no hop, the second a 32-byte hop and no target.
std::vector<Input> seeds() {
    using namespace korvane::relay;
    const auto owner = korvane::fuzz::seeded_identity(31);
    auto block = korvane::relay::wire::Block::create(
        1, {}, {.express = true, .n_bits = 1, .hash_len_chars = 32}, {std::vector<std::uint8_t>(32, 9)}, {1, 2, 3},
        owner.public_key().text(), std::chrono::system_clock::time_point{});
    const auto block_bytes = korvane::relay::wire::encode_block(block);
    std::vector<session::SessionProofFields> proofs(2);
    // No field is equal between the two proofs: the first has session id bytes 1, tag bytes 0x70
    // and sequence 0, the second 2, 0x71 and 1.
    for (std::size_t i = 0; i < proofs.size(); ++i) {
        proofs[i].session_id.fill(static_cast<std::uint8_t>(i + 1));
        proofs[i].tag.fill(static_cast<std::uint8_t>(0x70 + i));
        proofs[i].sequence = i;
    }
    std::vector<Input> out;
    const std::vector<std::uint8_t> hop(32, 0x44);
    for (const bool to_target : {true, false}) {
        auto envelope = session::encode_session_envelope(
            owner.public_key().text(), block_bytes->bytes(), proofs,
            to_target ? std::optional<std::string_view>("target") : std::nullopt,
            to_target ? std::nullopt : std::optional<std::span<const std::uint8_t>>(hop));
        if (envelope) out.push_back(bytes_of(envelope->bytes()));
    }
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::relay::session;
    auto envelope = decode_session_envelope(std::span(data, size));
    // The result has two layers, a failed decode and a decode that gave nothing, and both must be
    // ruled out before the envelope is dereferenced below.
    if (!envelope || !*envelope) return 0;
    // The proof list is optional and null when absent, while endpoint_proof runs either way.
    if (const auto* proofs = (*envelope)->proofs) {
        for (const auto* proof : *proofs)
            (void)read_session_proof(*proof);
    }
    (void)endpoint_proof(**envelope);
    return 0;
}
