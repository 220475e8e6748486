// The pairing frame decoder: whatever it accepts, written again, must read
// back as the same message and write the same bytes; a kind-8 frame (the
// transcript) never decodes. Seeds: one frame of every kind and state and a
// transcript.
#include <variant>

#include "harness/round_trip.hpp"
#include "mesh_vpn/pairing/pairing_frame.hpp"
#include "mesh_vpn/pairing/transcript.hpp"
#include "pairing/pairing_fixtures.hpp"

namespace {

using namespace korvane::mesh_vpn::pairing;
using korvane::fuzz::Input;

std::optional<Input> write_frame(const PairingMessage& message) {
    auto frame = encode_pairing_frame(message);
    if (!frame) return std::nullopt;
    return std::move(*frame);
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    std::vector<Input> out;
    for (const auto& message : test_support::sample_messages())
        out.push_back(seed_of(encode_pairing_frame(message)));
    out.push_back(seed_of(encode_pairing_transcript(test_support::sample_invitation(), test_support::client_identity(),
                                                    "Laptop", test_support::filled_key(1), test_support::filled_id(2),
                                                    test_support::filled_key(3))));
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    const auto message = decode_pairing_frame(bytes);
    if (!message) return 0;
    korvane::fuzz::require(size >= kMinPairingFrameBytes && size <= kMaxPairingFrameBytes);
    korvane::fuzz::require(message->kind() >= 1 && message->kind() <= 7);
    korvane::fuzz::require_stable(*message, write_frame,
                                  [](const Input& again) { return decode_pairing_frame(again); });
    return 0;
}
