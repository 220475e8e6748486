#include "mesh_vpn/pairing/pairing_code.hpp"

#include "relay/crypto/base64_text.hpp"

namespace korvane::mesh_vpn::pairing {

namespace {

constexpr std::string_view kNotACode = "This is not a Korvane pairing code";

}  // namespace

std::expected<PairingInvitation, errors::ServiceError> parse_pairing_code(std::string_view text) {
    if (text.size() > kMaxPairingCodeBytes)
        return std::unexpected(pairing_error_from_text("This pairing code is too long"));
    const auto bytes = relay::crypto::base64_decode(text, relay::crypto::Base64Alphabet::UrlSafe);
    if (!bytes) return std::unexpected(pairing_error_from_text(kNotACode));
    auto message = decode_pairing_frame(*bytes);
    if (!message) return std::unexpected(std::move(message.error()));
    auto* invitation = std::get_if<PairingInvitation>(&message->value);
    if (invitation == nullptr || invitation->remaining_millis != 0) {
        return std::unexpected(pairing_error_from_text(kNotACode));
    }
    return std::move(*invitation);
}

std::expected<std::string, errors::ServiceError> write_pairing_code(const PairingInvitation& invitation) {
    PairingInvitation in_code = invitation;
    in_code.remaining_millis = 0;
    const auto frame = encode_pairing_frame(PairingMessage{std::move(in_code)});
    if (!frame) return std::unexpected(frame.error());
    return relay::crypto::base64_encode(*frame, relay::crypto::Base64Alphabet::UrlSafe);
}

}  // namespace korvane::mesh_vpn::pairing
