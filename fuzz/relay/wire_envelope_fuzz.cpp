// The signed wire envelope: the three readers (view, batched sender,
// inbound checked), the signature check over a read view and the whole
// signed-envelope verification with its proof of work.
#include "harness/fuzz_seeds.hpp"
#include "harness/identities.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/wire/signed_envelope_verification.hpp"
#include "relay/wire/wire_envelope.hpp"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using namespace korvane::relay;
    const auto identity = korvane::fuzz::seeded_identity(7);
    const std::vector<std::uint8_t> data{1, 2, 3, 4};
    // The signature covers the BLAKE3 hash of the data, not the data itself, and the signer's text
    // below comes from the same identity, so key, signature and data of the second seed belong
    // together.
    const auto signature = identity.sign(crypto::blake3_hash(data));
    const std::string signer = identity.public_key().text();
    const std::vector<std::uint8_t> hop(32, 0x44);
    // The key text and the 64 signature bytes here are fillers not derived from the data. This
    // seed sets cmd and ttl, which the signed one leaves at their defaults, while the signed one
    // adds a circuit hop.
    const auto plain = korvane::relay::wire::build_wire_envelope({.pub_key = "signer",
                                                                  .sig = std::vector<std::uint8_t>(64, 1),
                                                                  .data = data,
                                                                  .target = "t",
                                                                  .cmd = 36,
                                                                  .ttl = 5});
    const auto signed_one = korvane::relay::wire::build_wire_envelope(
        {.pub_key = signer, .sig = signature, .data = data, .target = "peer", .circuit_hop = hop});
    return {bytes_of(plain.bytes()), bytes_of(signed_one.bytes())};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::relay::wire;
    const std::span<const std::uint8_t> bytes(data, size);
    (void)decode_envelope(bytes);
    (void)decode_envelope_checked(bytes);
    // The signature check consumes the view and runs only if one was read; the full verification
    // after it starts again from the raw bytes and does not depend on this result.
    if (auto view = read_envelope_view(bytes)) (void)verify_signed_digest(std::move(*view));
    (void)verify_signed_envelope(bytes);
    return 0;
}
