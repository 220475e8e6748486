// Wire envelope: the outer table in which routed blocks and relay commands
// travel between clients and relays. This module builds signed and unsigned
// envelopes, reads them into a borrowed view with the two TTL policies of
// its callers, and checks an envelope's signature over BLAKE3(data).
// Session envelopes share the table but are read by the session layer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/identity_key.hpp"
#include "wire/buffer_verifier.hpp"
#include "wire/finished_buffer.hpp"

namespace korvane::relay::wire {

using Bytes = std::span<const std::uint8_t>;

// What a signed-envelope reader hands on. Texts and byte strings borrow from
// the received buffer (or from a private aligned copy that the view keeps
// alive when the received bytes were misaligned).
struct EnvelopeView {
    std::optional<std::int32_t> ttl;
    std::string_view pub_key;  // "" when absent
    Bytes sig;                 // empty when absent
    Bytes data;                // empty when absent
    std::optional<std::string_view> target;
    std::optional<std::uint16_t> cmd;  // present only when non-zero
    std::optional<Bytes> csig;
    std::optional<std::string_view> cpub;
    std::optional<Bytes> circuit_hop;
    std::optional<Bytes> circuit_proof;

    korvane::wire::AlignedBytes storage;
};

// The fields of an envelope to build; the signer, signature and payload are
// always written (empty or not), the rest only when given.
struct WireEnvelopeFields {
    std::string_view pub_key = {};
    Bytes sig = {};
    Bytes data = {};
    std::optional<std::string_view> target = {};
    std::optional<Bytes> csig = {};
    std::optional<std::string_view> cpub = {};
    std::optional<std::uint16_t> cmd = {};  // written only when non-zero
    std::optional<std::int32_t> ttl = {};   // written only when non-zero
    std::optional<Bytes> circuit_hop = {};
    std::optional<Bytes> circuit_proof = {};
};

// The envelope format for callers that verify with their own limits (the
// session envelope reader).
const korvane::wire::BufferFormat& wire_envelope_format();

// Verification of a WireEnvelope root with the given limits.
std::expected<void, korvane::wire::VerifyError> verify_wire_envelope(Bytes buffer,
                                                                     const korvane::wire::VerifyLimits& limits);

// Builds a signed or unsigned envelope (never a session envelope).
korvane::wire::FinishedBuffer build_wire_envelope(const WireEnvelopeFields& fields);

// Verifies with the default limits and fills a view; ttl is kept when
// non-zero. Refuses session envelopes, which must go through the session
// layer's checks.
std::expected<EnvelopeView, std::string> read_envelope_view(Bytes buffer);

// For the batched senders: a zero or negative ttl reads as none.
std::expected<EnvelopeView, std::string> decode_envelope(Bytes buffer);

// For the inbound relay-command and block path: a negative ttl is refused.
std::expected<EnvelopeView, std::string> decode_envelope_checked(Bytes buffer);

// A signed envelope whose signature checked out, with its signer and the
// BLAKE3 digest of its data that the signature covers.
struct VerifiedEnvelope {
    EnvelopeView view;
    crypto::ParsedPublicKey signer;
    crypto::Blake3Digest digest;
};

// Checks `sig` (exactly 64 bytes) by `pub_key` (any accepted identity text)
// over BLAKE3(data). Nothing on any failure.
std::optional<VerifiedEnvelope> verify_signed_digest(EnvelopeView view);

}  // namespace korvane::relay::wire
