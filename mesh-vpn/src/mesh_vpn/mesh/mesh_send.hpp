// How the VPN service's payloads leave through the running mesh engine:
// circuit-only delivery (`send_circuit_only`, and `send_to_peer` under the
// callers' name for it) over a verified relay circuit and the peer's live
// session; the peer-session send (`send_over_peer_session`), which hands
// the payload back when nothing of it was written; the owned send
// (`send_owned`), over the prepared live session while it is still valid,
// else by circuit-only delivery; the admission request
// (`deliver_admission_request`), which notes the pending attempt in the
// engine's evidence store once sent; and the relay refresh
// (`refresh_relays`), which waits up to 8 s for a relay connection again.
//
// Every send races the engine's cancellation token: a cancelled send fails
// with State "VPN send cancelled"; every relay-client failure becomes Mesh
// "circuit-only delivery failed closed: " and the relay client's text. All
// of them may be dropped at any wait; the send in flight is then abandoned,
// the payload released and nothing recorded.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <variant>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::mesh {

using errors::ServiceError;
using PeerIdentity = relay::crypto::PublicKeyBytes;

inline constexpr std::string_view kSendCancelledText = "VPN send cancelled";
inline constexpr std::string_view kDeliveryFailedPrefix = "circuit-only delivery failed closed: ";
inline constexpr std::string_view kRefreshCancelledText = "relay refresh cancelled";
inline constexpr platform::runtime::Duration kRelayRecoveryLimit = std::chrono::seconds(8);

// What the relay client gives back for a delivered payload; it reports
// nothing beyond success, so the receipt is empty.
using DeliveryReceipt = std::vector<std::uint8_t>;

// The peer-session send's failure when nothing of the payload was written:
// the payload itself, for a second attempt another way, and why.
struct ReturnedPayload {
    std::vector<std::uint8_t> payload;
    ServiceError error;
};
using PeerSessionOutcome = std::variant<std::expected<DeliveryReceipt, ServiceError>, ReturnedPayload>;

// Mesh "circuit-only delivery failed closed: <relay client text>".
ServiceError delivery_failed(std::string_view relay_client_text);

platform::runtime::Task<std::expected<DeliveryReceipt, ServiceError>> send_circuit_only(
    std::shared_ptr<MeshEngine> engine, PeerIdentity peer, std::vector<std::uint8_t> payload);
// The same with the payload lent: it must stay alive and unchanged until
// the returned task has completed or been destroyed. For a sender that
// reuses its message buffers.
platform::runtime::Task<std::expected<DeliveryReceipt, ServiceError>> send_lent_circuit_only(
    std::shared_ptr<MeshEngine> engine, PeerIdentity peer, const std::vector<std::uint8_t>& payload);
platform::runtime::Task<std::expected<DeliveryReceipt, ServiceError>> send_to_peer(std::shared_ptr<MeshEngine> engine,
                                                                                   PeerIdentity peer,
                                                                                   std::vector<std::uint8_t> payload);

// The peer session set up over a verified circuit when missing; the
// cancellation is looked at before the send on every wake-up.
platform::runtime::Task<PeerSessionOutcome> send_over_peer_session(std::shared_ptr<MeshEngine> engine,
                                                                   PeerIdentity peer,
                                                                   std::vector<std::uint8_t> payload);

// The relay client's owned send: over the live session with the peer while
// it is usable, prepared and written only while it stays the current one
// (replaced or expired during the send, it fails rather than going another
// way), else circuit-only delivery. The cancellation is looked at before
// the send on every wake-up.
platform::runtime::Task<std::expected<DeliveryReceipt, ServiceError>> send_owned(std::shared_ptr<MeshEngine> engine,
                                                                                 PeerIdentity peer,
                                                                                 std::vector<std::uint8_t> payload);

// `send_circuit_only`, then on success the attempt noted for `peer` with a
// copy of the receipt, the instant the send began and `ledger`; a refusal
// of the store does not change the result.
platform::runtime::Task<std::expected<DeliveryReceipt, ServiceError>> deliver_admission_request(
    std::shared_ptr<MeshEngine> engine, PeerIdentity peer, std::vector<std::uint8_t> payload, bool ledger);

// Publishes false on the relay-availability watch, asks the relay client to
// refresh its relays, then waits up to 8 s for a relay connection: Mesh
// "no relay recovered within 8 seconds: deadline has elapsed" after that,
// State "relay refresh cancelled" when the engine is cancelled first.
platform::runtime::Task<std::expected<void, ServiceError>> refresh_relays(std::shared_ptr<MeshEngine> engine);

}  // namespace korvane::mesh_vpn::mesh
