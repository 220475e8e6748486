// QUIC packet protection over OpenSSL: the TLS 1.3 HKDF-Expand-Label key
// schedule, AEAD packet keys (AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305)
// with their confidentiality and integrity limits, header-protection keys
// (AES-ECB, ChaCha20), Initial keys from the client's destination id, the
// next 1-RTT phase and the Retry integrity tag.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quic/packet/connection_id.hpp"
#include "quic/protection/packet_key.hpp"

namespace korvane::quic {

enum class AeadAlgorithm : std::uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

// The version-1 flavour (versions 1, 0xff000021, 0xff000022) or the interim
// flavour of the draft versions 0xff00001d to 0xff000020.
enum class QuicFlavour : std::uint8_t { V1, Draft29 };

enum class EndpointSide : std::uint8_t { Client, Server };

// Secrets of one direction are this long: the suite's hash length.
std::size_t secret_length(AeadAlgorithm aead);

// HKDF-Expand-Label(secret, label, "", length) of TLS 1.3.
std::vector<std::uint8_t> hkdf_expand_label(AeadAlgorithm aead, std::span<const std::uint8_t> secret,
                                            std::string_view label, std::size_t length);

std::unique_ptr<PacketKey> make_packet_key(AeadAlgorithm aead, std::span<const std::uint8_t> secret);
std::unique_ptr<HeaderKey> make_header_key(AeadAlgorithm aead, std::span<const std::uint8_t> secret);

// Header and packet keys of a space from the two traffic secrets.
Keys keys_from_secrets(AeadAlgorithm aead, std::span<const std::uint8_t> local_secret,
                       std::span<const std::uint8_t> remote_secret);

// The client's and server's Initial secrets for the first destination id.
struct InitialSecrets {
    std::array<std::uint8_t, 32> client{};
    std::array<std::uint8_t, 32> server{};
};
InitialSecrets initial_secrets(QuicFlavour flavour, const ConnectionId& dst_cid);
Keys derive_initial_keys(QuicFlavour flavour, const ConnectionId& dst_cid, EndpointSide side);

// secret' = HKDF-Expand-Label(secret, "quic ku", "", hash length).
std::vector<std::uint8_t> next_phase_secret(AeadAlgorithm aead, std::span<const std::uint8_t> secret);

// Whether a Retry's integrity tag (the last 16 bytes of `payload`) is
// valid for the client's original destination id and the Retry `header`.
bool retry_tag_valid(QuicFlavour flavour, const ConnectionId& original_dst_cid, std::span<const std::uint8_t> header,
                     std::span<const std::uint8_t> payload);
// The tag a server appends to a Retry packet (`packet` without the tag).
std::array<std::uint8_t, 16> retry_tag(QuicFlavour flavour, const ConnectionId& original_dst_cid,
                                       std::span<const std::uint8_t> packet);

std::optional<QuicFlavour> flavour_of(std::uint32_t version);

}  // namespace korvane::quic
