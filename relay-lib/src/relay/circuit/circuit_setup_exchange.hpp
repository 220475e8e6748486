// One set-up round of a circuit verification: a circuit verification request
// (the set-up probe) addressed to the circuit's far end, carrying one hop
// set-up request per relay in that relay's layer of the onion, paid for with
// proof of work, signed as command 36 and sent to the circuit's first relay
// along an out-and-back route; the round then waits until the receiving side
// hands over the endpoint's answer under the round's challenge
// (`accept_circuit_verification_response`). The round inspects nothing
// inside the hops' receipts and never retries; the verification checks
// them. Runs inside the verification's task.
#pragma once

#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"
#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/setup_sender_context.hpp"
#include "relay/circuit/verification_registration.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/wire/circuit_hop_envelope.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::relay::circuit {

inline constexpr std::string_view kSessionVerificationLogTarget = "relay_lib::circuit::session_verification";

// The relay command of a circuit verification request and its answer.
inline constexpr std::uint16_t kCircuitVerificationCommand = 36;

// One hop's reply: its response, and the request id (the hop's challenge) it
// answers.
using SetupResponse = session::HopSetupReceipt;

struct SetupRoundOutcome {
    // As the endpoint listed them.
    std::vector<SetupResponse> responses;
    // The mining of the round's block.
    platform::runtime::Duration proof_time{};
    // From just before the send to the answer's arrival.
    platform::runtime::Duration round_trip_time{};
    // BLAKE3 of the sent block's bytes, as the hops' offers name it.
    crypto::Blake3Digest block_digest{};
};

// The route of a probe over `path` (source first, far end last): the path,
// then back through the relays between, then the source again. S, R1, R2, T
// gives S, R1, R2, T, R2, R1, S; S, T gives S, T, S.
std::vector<std::string> probe_route(std::span<const std::string> path);

// Sends one round of `phase` (1 offer, 2 finish) over the circuit `path`
// (identity texts, owner first, 2 to 7 of them): `hop_attachments[i]`
// travels in relay i's layer. The difficulty is the one the first relay
// assigned (the smallest express difficulty when it assigned none); the
// solve time feeds the manager's estimator. The round's entry in
// `pending_setup_responses` is recorded in `registration` while the answer
// is awaited, for at most `response_timeout` after the send completed, and
// withdrawn on every way out but the answer. Fails with "Missing probe
// endpoint" (empty path), "Invalid setup recipient count" (one element),
// the texts of the onion, the mining, the envelope reader and the send,
// "Circuit setup response timed out on path " and the path's label (which
// also sets `path_failure`), or "Circuit setup response closed before
// authentication" when another round took the entry.
platform::runtime::Task<std::expected<SetupRoundOutcome, std::string>> send_circuit_setup_batch(
    platform::runtime::Duration response_timeout, wire::HopPayloads hop_attachments, std::uint8_t phase,
    CircuitManager& manager, std::string_view circuit_id, SetupSenderContext& sender,
    const crypto::IdentityKey& identity, std::span<const std::string> path, VerificationRegistration& registration);

}  // namespace korvane::relay::circuit
