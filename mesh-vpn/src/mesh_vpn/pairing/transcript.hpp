// The pairing transcript and what both sides derive from it: the 32-byte
// digest (BLAKE3 keyed with the invitation's secret) and the 8-digit code the
// two users compare. The transcript is a pairing frame of kind 8 that no
// decoder accepts as a message; device and host must build it byte for byte
// alike, so its layout is fixed by the frame writer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/pairing/pairing_frame.hpp"

namespace korvane::mesh_vpn::pairing {

struct PairingTranscriptDigest {
    PairingKey digest{};
    std::string code;  // 8 decimal digits
    friend bool operator==(const PairingTranscriptDigest&, const PairingTranscriptDigest&) = default;
};

// The transcript bytes: version 2, kind 8, the invitation's identifier and
// host identity, the pair identifier, both nonces, the client's identity and
// name. Checks the client identity and name first.
std::expected<Bytes, errors::ServiceError> encode_pairing_transcript(
    const PairingInvitation& invitation, std::string_view client_identity, std::string_view client_name,
    const PairingKey& client_nonce, const PairingId& pair_id, const PairingKey& host_nonce);

std::expected<PairingTranscriptDigest, errors::ServiceError> pairing_transcript_digest(
    const PairingInvitation& invitation, std::string_view client_identity, std::string_view client_name,
    const PairingKey& client_nonce, const PairingId& pair_id, const PairingKey& host_nonce);

// The first four digest bytes as a big-endian number, modulo 100,000,000,
// in 8 digits with leading zeros.
std::string pairing_comparison_code(const PairingKey& digest);

}  // namespace korvane::mesh_vpn::pairing
