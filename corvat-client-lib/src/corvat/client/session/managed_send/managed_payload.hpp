// Managed payloads: a routed block that a local identity sends to a peer
// along one chosen circuit, without a live session (acknowledgements and
// retried deliveries). `prepare_managed_payload` reserves emission credit
// for the block's wire size on the first hop's emission gate and mines the
// block's proof of work; `send_managed_payload` serializes the block with
// that proof, fits the reservation to the serialized size before the
// block's signed deadline and writes it on a fresh unidirectional stream to
// the circuit's first relay. The send reports success or failure; every
// failure is explained to the application as a network event ("SEND FAIL:
// ...", "SEND blocked: ..."). Neither call retries.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "corvat/client/session/paced_send.hpp"
#include "corvat/network/network_manager.hpp"
#include "platform/runtime/task.hpp"
#include "relay/api/block_envelope.hpp"
#include "relay/circuit/circuit_record.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::corvat::client {

// The largest managed payload on the wire.
inline constexpr std::uint64_t kManagedPayloadLimit = 1'049'088;
// What the envelope of a managed payload gives as its time to live.
inline constexpr std::uint32_t kManagedEnvelopeTtlSeconds = 172'800;
// The longest the stream open and the write may take each.
inline constexpr std::chrono::seconds kManagedStepTimeout{5};

// A routed block for `target` over `circuit_id`, unmined, as
// `build_managed_block` makes it.
struct ManagedBlock {
    relay::wire::Block block;
    relay::circuit::CircuitId circuit_id;
    std::string target;
};

// The block of `payload` for `target` from `identity` over the circuit
// `circuit_id` at the route's base difficulty scaled by the first relay's
// policy; the routed block preparation's failure text otherwise.
std::expected<ManagedBlock, std::string> build_managed_block(relay::circuit::CircuitManager& circuits,
                                                             std::string_view target, std::vector<std::uint8_t> payload,
                                                             const relay::crypto::IdentityKey& identity,
                                                             std::string_view circuit_id);

struct PreparedManagedPayload {
    // The block as it was mined, with its proof.
    relay::api::MinedBlock proof;
    // The first hop's gate, no deadline, a reservation for the block's wire
    // size (at most 1,049,088 bytes).
    ManagedPayloadPermit permit;
};

// Reserves credit for the block's wire size on the first hop view's gate
// (`await_upload_pacing`, no deadline bounds the wait), refreshes the block's timestamp over the
// same circuit when `refresh` is set, then mines it under the
// proof-of-work producer's budget and feeds the solve time to the circuit
// manager's rate estimator. Fails with the first hop's route error, the
// wire size error ("signed routed packet has no outer hop"), the gate's
// error, the refresh's ("routed block changed circuits while refreshing
// its timestamp") or the producer's; the reservation is then released.
platform::runtime::Task<std::expected<PreparedManagedPayload, std::string>> prepare_managed_payload(
    std::shared_ptr<network::NetworkManager> manager, relay::circuit::CircuitId circuit_id,
    std::shared_ptr<const relay::crypto::IdentityKey> identity, ManagedBlock& block, bool refresh);

// Writes the prepared block to the circuit's first relay; true once the
// stream is finished. Posts "SEND FAIL: circuit no longer exists", "SEND
// FAIL: circuit path too short ({})", "SEND FAIL: circuit block has no
// route", "SEND blocked: relay {} unavailable; removed {} dependent
// circuit(s)" (the first hop is unusable: its circuits are removed), "SEND
// FAIL: pack error: {}" or "SEND FAIL: {}" with the step's text. A failure
// after the stream opened resets it with code 0; a failure while the first
// hop's connection is gone removes the circuits through it.
platform::runtime::Task<bool> send_managed_payload(std::shared_ptr<network::NetworkManager> manager,
                                                   relay::circuit::CircuitId circuit_id, const ManagedBlock& block,
                                                   std::shared_ptr<const relay::crypto::IdentityKey> identity,
                                                   PreparedManagedPayload prepared);

}  // namespace korvane::corvat::client
