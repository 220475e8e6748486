// The relay network's fixed domain-separation labels. Each is fed to its hash,
// KDF or exporter as raw ASCII bytes with no length prefix and no terminator;
// a changed byte here breaks interoperability with every other node.
#pragma once

#include <string_view>

#include "relay/crypto/blake3_hasher.hpp"

namespace korvane::relay::crypto::labels {

// First input of the BLAKE3 command digest.
inline constexpr std::string_view kCommand = "pirvola-command-v1";
// HKDF-SHA256 info of payload and session encryption keys.
inline constexpr std::string_view kAesKey = "pirvola-aes-key-v1";
// HKDF-SHA256 info of a session's MAC key.
inline constexpr std::string_view kSessionAuthenticationMac = "pirvola-session-authentication-mac-v1";
// Hashed once into the fixed peer-session context value.
inline constexpr std::string_view kPeerSessionContext = "pirvola-peer-session-context-v1";
// First input of the BLAKE3 digest of a circuit block.
inline constexpr std::string_view kCircuitBlock = "pirvola-circuit-block-v1";
// First input of the BLAKE3 circuit endpoint proof.
inline constexpr std::string_view kCircuitEndpointProof = "pirvola-circuit-endpoint-proof-v1";
// Domain value of circuit-hop (mailbox delivery) envelopes.
inline constexpr std::string_view kCircuitHop = "pirvola-circuit-hop-v1";
// TLS keying-material exporter label of the channel binding.
inline constexpr std::string_view kChannelExporter = "EXPORTER-Pirvola-Channel-Handshake-v1";
// BLAKE3 derive-key context of express proof of work.
inline constexpr std::string_view kExpressPowContext = "Pirvola 2026-10-13 express proof-of-work challenge v1";

// BLAKE3 (plain mode) of kPeerSessionContext, computed on first use and shared
// by every thread afterwards.
const Blake3Digest& peer_session_context();

}  // namespace korvane::relay::crypto::labels
