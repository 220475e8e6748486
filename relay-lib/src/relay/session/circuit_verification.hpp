// Circuit verification messages: what a client sends through a circuit it
// built to prove that the circuit reaches the expected endpoint and to set
// up an authenticated session with every relay on the path, and the readers
// of what comes back.
//
// A round sends a CircuitVerificationRequest as the data of a routed block
// through the circuit; the endpoint returns the block with its proof and, in
// the two hop set-up phases, the hops' receipts. In the offer phase each hop
// answers a kind-1 HopSetupRequest with a sealed, signed challenge offer
// (`open_hop_challenge`); in the finish phase a kind-2 request carries the
// hop's session certificate and the hop answers with its confirmation.
// Every hop's session is bound to the hop's own context
// (`hop_session_context`), under session role 1. The circuit pool checks the
// endpoint's answer against its pending round
// (`accept_circuit_verification_response`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/crypto/identity_key.hpp"
#include "relay/session/session_authentication.hpp"
#include "wire/buffer_verifier.hpp"

namespace korvane::relay::session {

// The session role of a circuit hop's session.
inline constexpr std::uint8_t kHopSessionRole = 1;
// HopSetupRequest kinds.
inline constexpr std::uint8_t kHopChallengeRequest = 1;
inline constexpr std::uint8_t kHopSessionEstablishment = 2;
// The one CircuitVerificationRequest kind.
inline constexpr std::uint8_t kCircuitVerificationRequestKind = 1;
inline constexpr std::size_t kMaxHopSetupReceipts = 6;
inline constexpr std::size_t kMaxHopSetupResponse = 2048;

// A stored phase may hold any byte; only these three have names.
enum class CircuitSetupPhase : std::uint8_t { None = 0, Offer = 1, Finish = 2 };

// "None", "Offer", "Finish", or "<UNKNOWN 9>" for another stored value.
std::string debug_form(CircuitSetupPhase phase);

// The bytes of a hop's HopSessionContext, built in the fixed order its
// digest depends on. `path` holds the identity texts of the circuit, owner
// first; the hop's recipient is path entry `hop_index` + 1. Fails with
// "Missing session owner" (empty path), "Missing session recipient" (no
// entry after the hop) or "Session hop index exceeds protocol range" (65,536
// or more).
std::expected<std::vector<std::uint8_t>, std::string> encode_hop_session_context(std::span<const std::string> path,
                                                                                 std::string_view circuit_id,
                                                                                 std::uint64_t circuit_generation,
                                                                                 std::uint64_t hop_index,
                                                                                 std::uint32_t circuit_word);

// The hop's session binding: role 1 and BLAKE3 of its context's bytes.
std::expected<SessionBindingParameters, std::string> hop_session_context(std::span<const std::string> path,
                                                                         std::string_view circuit_id,
                                                                         std::uint64_t circuit_generation,
                                                                         std::uint64_t hop_index,
                                                                         std::uint32_t circuit_word);

// One hop's HopSetupRequest of one phase. Only the binding's context is
// written; `circuit_word` is written even when 0.
std::vector<std::uint8_t> build_hop_setup_request(std::uint8_t kind, const Bytes32& request_id,
                                                  const SessionBindingParameters& binding,
                                                  std::optional<std::span<const std::uint8_t>> session_certificate,
                                                  std::uint32_t circuit_word);

// Opens a hop's challenge offer (sealed to `identity`) and returns the hop's
// 32-byte session setup token. Checks in order: opening (its text), the
// SignedHopChallenge, a 64-byte signature ("Invalid challenge signature
// length"), the hop's signature over the challenge bytes ("Signature
// verification failed"), the HopChallenge, then its request id, context and
// block digest ("Hop challenge does not match its offer"), and the token.
std::expected<Bytes32, std::string> open_hop_challenge(
    std::span<const std::uint8_t> response, const crypto::IdentityKey& identity, const crypto::ParsedPublicKey& hop_key,
    const Bytes32& request_id, const SessionBindingParameters& binding, const Bytes32& block_digest);

// Exactly 32 bytes, else "Invalid session setup token length".
std::expected<Bytes32, std::string> parse_session_setup_token(std::span<const std::uint8_t> bytes);

// The finished CircuitVerificationRequest; also the circuit set-up probe's
// data. `kind` and `setup_phase` are left out when 0.
std::vector<std::uint8_t> encode_circuit_verification_request(std::uint8_t kind, const Bytes32& challenge,
                                                              std::string_view circuit_id, std::string_view endpoint,
                                                              std::uint8_t setup_phase);

struct CircuitVerificationRequest {
    std::string circuit_id;
    std::string endpoint;
    Bytes32 challenge{};
    CircuitSetupPhase setup_phase = CircuitSetupPhase::None;
};

// "Invalid circuit verification request: " and the verifier's text, "Circuit
// verification payload is not a request", "Circuit verification challenge
// must be 32 bytes", "Circuit verification request has empty identity
// fields".
std::expected<CircuitVerificationRequest, std::string> read_circuit_verification_request(
    std::span<const std::uint8_t> bytes);

// One hop's answer, in the order the endpoint listed them.
struct HopSetupReceipt {
    std::vector<std::uint8_t> response;
    Bytes32 request_id{};

    friend bool operator==(const HopSetupReceipt&, const HopSetupReceipt&) = default;
};

struct CircuitVerificationResponse {
    // Borrowed from the read bytes, or from the aligned copy in `storage`.
    std::optional<std::span<const std::uint8_t>> endpoint_proof;
    std::vector<HopSetupReceipt> receipts;
    korvane::wire::AlignedBytes storage;
};

// The verifier's text alone, "Too many hop setup receipts" (more than 6),
// "Invalid hop setup receipt size" (a response over 2,048 bytes or an id not
// of 32 bytes), "Duplicate hop setup receipt".
std::expected<CircuitVerificationResponse, std::string> read_circuit_verification_response(
    std::span<const std::uint8_t> bytes);

}  // namespace korvane::relay::session
