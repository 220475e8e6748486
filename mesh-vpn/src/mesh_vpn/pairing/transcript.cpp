#include "mesh_vpn/pairing/transcript.hpp"

#include <fmt/format.h>

#include "mesh_vpn/pairing/frame_writer.hpp"
#include "relay/crypto/blake3_hasher.hpp"

namespace korvane::mesh_vpn::pairing {

std::expected<Bytes, errors::ServiceError> encode_pairing_transcript(
    const PairingInvitation& invitation, std::string_view client_identity, std::string_view client_name,
    const PairingKey& client_nonce, const PairingId& pair_id, const PairingKey& host_nonce) {
    if (auto valid = validate_pairing_identity(client_identity); !valid) return std::unexpected(valid.error());
    if (auto valid = validate_device_name(client_name); !valid) return std::unexpected(valid.error());
    PairingFrameFields fields;
    fields.kind = kPairingTranscriptKind;
    fields.host_identity = invitation.host_identity;
    fields.client_identity = client_identity;
    fields.client_name = client_name;
    fields.invitation_id = &invitation.invitation_id;
    fields.pair_id = &pair_id;
    fields.client_nonce = &client_nonce;
    fields.host_nonce = &host_nonce;
    return write_pairing_frame(fields);
}

std::expected<PairingTranscriptDigest, errors::ServiceError> pairing_transcript_digest(
    const PairingInvitation& invitation, std::string_view client_identity, std::string_view client_name,
    const PairingKey& client_nonce, const PairingId& pair_id, const PairingKey& host_nonce) {
    auto transcript =
        encode_pairing_transcript(invitation, client_identity, client_name, client_nonce, pair_id, host_nonce);
    if (!transcript) return std::unexpected(std::move(transcript.error()));
    const auto digest = check_pairing_key(relay::crypto::blake3_keyed_hash(invitation.secret, *transcript));
    if (!digest) return std::unexpected(digest.error());
    return PairingTranscriptDigest{*digest, pairing_comparison_code(*digest)};
}

std::string pairing_comparison_code(const PairingKey& digest) {
    const std::uint32_t number = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                                 (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
    return fmt::format("{:08}", number % 100'000'000);
}

}  // namespace korvane::mesh_vpn::pairing
