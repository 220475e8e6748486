// The pairing frame decoder: whatever it accepts, written again, must read
// back as the same message and write the same bytes; a kind-8 frame (the
// transcript) never decodes; whatever it refuses gets one of the decoder's
// listed texts. Seeds: one frame of every kind and state and a transcript.
#include <algorithm>
#include <string>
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

namespace {

// Every refusal is one of the decoder's own texts.
bool is_decoding_error(const korvane::mesh_vpn::errors::ServiceError& error) {
    static constexpr std::string_view protocol_texts[] = {
        "invalid pairing frame",         "malformed pairing frame",
        "unsupported pairing version",   "invalid pairing kind",
        "invalid pairing state",         "invalid pairing field length",
        "pairing identifier is empty",   "invalid pairing secret",
        "invalid verification code",     "pairing frame contains unexpected fields",
        "missing pairing identity",      "invalid pairing identity",
        "noncanonical pairing identity", "missing pairing device name",
        "invalid pairing device name",   "invalid pairing failure",
    };
    const std::string shown = korvane::mesh_vpn::errors::to_string(error);
    if (shown == "configuration error: Home display name is invalid") return true;
    return std::ranges::any_of(
        protocol_texts, [&](std::string_view text) { return shown == "VPN protocol error: " + std::string(text); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    const auto message = decode_pairing_frame(bytes);
    if (!message) {
        korvane::fuzz::require(is_decoding_error(message.error()));
        return 0;
    }
    korvane::fuzz::require(size >= kMinPairingFrameBytes && size <= kMaxPairingFrameBytes);
    korvane::fuzz::require(message->kind() >= 1 && message->kind() <= 7);
    korvane::fuzz::require_stable(*message, write_frame,
                                  [](const Input& again) { return decode_pairing_frame(again); });
    return 0;
}
