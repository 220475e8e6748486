#include "corvat/network/peer_sessions/control_send.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "corvat/network/connection/view_setup_sender.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/peer_session_operations.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/first_of.hpp"
#include "relay/circuit/circuit_sessions.hpp"
#include "relay/circuit/circuit_store.hpp"
#include "relay/circuit/routed_block_preparation.hpp"
#include "relay/circuit/verification_entry_points.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/command_signature.hpp"
#include "relay/crypto/sealed_payload.hpp"
#include "relay/pow/command_policy.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/wire_envelope.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::network::peer_sessions {

namespace {

namespace rt = platform::runtime;
namespace circuit = relay::circuit;
namespace crypto = relay::crypto;
namespace logging = platform::logging;
namespace pow = relay::pow;
namespace wire = relay::wire;
using relay::session::PeerSessionError;
using SendOutcome = std::expected<void, PeerSessionError>;
using StepOutcome = std::expected<void, std::string>;

constexpr std::string_view kChangedCircuits = "peer session control changed circuits";

// Any error's display text.
template <class E>
std::string text_of(E error) {
    return relay::AnyError(std::move(error)).message();
}

PeerSessionError transport_failed(std::string text) {
    return PeerSessionError{PeerSessionError::Transport{std::move(text)}};
}

// The difficulty of a control to the relay: what the identity policy asks
// for command 37, at least the relay's own assigned difficulty.
std::expected<pow::Difficulty, std::string> control_difficulty(const connection::RelayIdentityView& view,
                                                               std::string_view relay) {
    const auto& policy = view.circuits->identity_difficulty_policy;
    if (!policy) return std::unexpected(policy.error());
    std::optional<pow::Difficulty> assigned;
    if (view.channel && view.channel->difficulty_table) {
        if (const auto found = view.channel->difficulty_table->lookup(relay)) assigned = found->difficulty;
    }
    if (!assigned) {
        if (const auto held = view.circuits->relay_difficulty_policies.lookup(relay)) assigned = held->difficulty;
    }
    auto difficulty = pow::difficulty_to_produce(*policy, relay::protocol::kPeerSessionControlCommand,
                                                 pow::HandshakeRole::NoRole, assigned, kRouteBaseDifficulty);
    if (!difficulty) return std::unexpected(pow::message(difficulty.error()));
    return *difficulty;
}

// The mined control block in its command-37 envelope: signed by the
// identity, addressed to the peer, its one route entry the circuit's onion.
std::expected<std::vector<std::uint8_t>, std::string> control_envelope(const crypto::IdentityKey& identity,
                                                                       const wire::Block& block,
                                                                       const std::string& peer) {
    auto encoded = wire::encode_block(block);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    const auto block_bytes = encoded->bytes();
    const crypto::Blake3Digest digest = crypto::blake3_hash(block_bytes);
    const crypto::Ed25519Signature signature = identity.sign(digest);
    const crypto::Ed25519Signature command_signature =
        crypto::sign_command(identity, digest, relay::protocol::kPeerSessionControlCommand);
    const std::string author = identity.text();
    const auto envelope = wire::build_wire_envelope(wire::WireEnvelopeFields{
        .pub_key = author,
        .sig = signature,
        .data = block_bytes,
        .target = std::string_view(peer),
        .csig = wire::Bytes(command_signature),
        .cpub = std::string_view(author),
        .cmd = relay::protocol::kPeerSessionControlCommand,
    });
    const auto bytes = envelope.bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

rt::Task<StepOutcome> write_control_stream(const connection::RelayIdentityView& view,
                                           std::vector<std::uint8_t> packet) {
    const auto connection = view.transport ? view.transport->connection() : std::nullopt;
    if (!connection) co_return std::unexpected(std::string("Not connected"));
    auto opened = co_await connection->open_uni_stream();
    if (!opened) co_return std::unexpected(text_of(std::move(opened.error())));
    auto& stream = *opened;
    if (auto priority = stream.set_send_stream_priority(kControlStreamPriority); !priority) {
        co_return std::unexpected(text_of(priority.error()));
    }
    if (auto written = co_await stream.write_all_stream(packet); !written) {
        (void)stream.reset_send_stream(quic::VarInt::from_u32(0));
        co_return std::unexpected(text_of(std::move(written.error())));
    }
    if (auto finished = stream.finish_send_stream(); !finished) co_return std::unexpected(text_of(finished.error()));
    co_return StepOutcome{};
}

// Steps from the first-hop check to the written stream.
rt::Task<StepOutcome> send_over_route(NetworkManager& manager, const connection::RelayIdentityView& view,
                                      std::string circuit_id, std::string peer, std::vector<std::uint8_t> control) {
    if (auto matches = connection::session_first_hop_matches(view, circuit_id); !matches) {
        co_return std::unexpected(text_of(matches.error()));
    }
    circuit::VerifyingIdentity verifying{view.identity, connection::view_setup_sender(view)};
    if (auto verified = co_await circuit::verify_circuit_session(view.circuits, std::move(verifying), circuit_id);
        !verified) {
        co_return std::unexpected(std::move(verified.error()));
    }
    const auto peer_key = crypto::parse_identity_public_key(peer);
    if (!peer_key) co_return std::unexpected(peer_key.error().message());
    auto sealed = crypto::seal_for_identity(*peer_key, control);
    if (!sealed) co_return std::unexpected(sealed.error().message());

    const auto relay = circuit::circuit_first_hop(*manager.circuits, circuit_id);
    if (!relay) co_return std::unexpected(std::string("session circuit first hop is unavailable"));
    auto difficulty = control_difficulty(view, *relay);
    if (!difficulty) co_return std::unexpected(std::move(difficulty.error()));
    auto routed =
        circuit::prepare_routed_block(*manager.circuits, peer, std::move(*sealed), *difficulty, *view.identity, {});
    if (!routed) co_return std::unexpected(std::move(routed.error()));
    if (routed->circuit_id != circuit_id) co_return std::unexpected(std::string(kChangedCircuits));

    auto mined = co_await wire::mine_proof_of_work(std::move(routed->packet));
    if (!mined) co_return std::unexpected(pow::message(mined.error()));
    auto packet = control_envelope(*view.identity, *mined, peer);
    if (!packet) co_return std::unexpected(pow::message(pow::PowProducerError::packaging(std::move(packet.error()))));

    if (auto written = co_await write_control_stream(view, std::move(*packet)); !written) {
        co_return std::unexpected(std::move(written.error()));
    }
    circuit::touch_circuit(*manager.circuits, circuit_id);
    co_return StepOutcome{};
}

}  // namespace

rt::Task<std::expected<platform::text::SharedText, RouteError>> await_route_to_target(
    std::shared_ptr<NetworkManager> manager, std::string key, std::string peer, std::uint64_t packet_bytes) {
    rt::Clock& clock = *manager->clock;
    const rt::Instant deadline = clock.now() + route_wait_limit(*manager);
    for (;;) {
        // Armed before the attempt, so a change during it is not lost: one of
        // the circuits, or one of the route graph (such as the peer's
        // attachment, learned from a relay's notice after the first miss).
        const auto change = circuit::circuit_change_subscription(*manager->circuits);
        const auto graph_change = manager->circuits->route_change_notify.subscribe();
        auto route = route_to_target(*manager, key, peer, packet_bytes);
        if (route) co_return std::move(*route);
        RouteError kept = std::move(route.error());
        request_target_circuits(*manager, key);
        // One wait on the three, no task for each: a change that comes
        // first ends the wait without a cancelled sleep's exception.
        const std::size_t woken =
            co_await rt::first_of(change.source(), graph_change.source(), clock.alarm_source(deadline));
        if (woken != 2) continue;
        auto last = route_to_target(*manager, key, peer, packet_bytes);
        if (last) co_return std::move(*last);
        co_return std::unexpected(std::move(kept));
    }
}

rt::Task<SendOutcome> send_peer_session_control(std::shared_ptr<NetworkManager> manager, std::string key,
                                                std::string peer, std::vector<std::uint8_t> control, bool exchange) {
    if (!registered_identity(*manager, key))
        co_return std::unexpected(PeerSessionError{PeerSessionError::StateUnavailable{}});
    const std::uint64_t route_bytes = control.size() + kControlRouteOverheadBytes;
    auto route = co_await await_route_to_target(manager, key, peer, route_bytes);
    if (!route) co_return std::unexpected(transport_failed(to_string(route.error())));
    const circuit::CircuitId circuit_id = route->str();
    auto view = first_hop_identity_view(*manager, circuit_id, key);
    if (!view) co_return std::unexpected(transport_failed(text_of(view.error())));

    KLOG_DEBUG(kPeerSessionsTarget, "peer session control route selected", logging::field("target", peer),
               logging::field("exchange", exchange),
               logging::field("first_hop", circuit::circuit_first_hop(*manager->circuits, circuit_id).value_or("")));

    std::optional<RouteEvidenceRecord> evidence;
    if (!exchange) evidence = record_peer_route_evidence(*manager, key, peer, circuit_id);
    auto sent = co_await send_over_route(*manager, *view, circuit_id, peer, std::move(control));
    if (!sent) {
        if (evidence) release_peer_route_evidence(*manager, *evidence);
        co_return std::unexpected(transport_failed(std::move(sent.error())));
    }
    co_return SendOutcome{};
}

rt::Task<SendOutcome> NetworkControlSender::send_control(std::vector<std::uint8_t> control) {
    auto manager = manager_.lock();
    if (!manager) co_return std::unexpected(PeerSessionError{PeerSessionError::Cancelled{}});
    co_return co_await send_peer_session_control(std::move(manager), key_, peer_, std::move(control), false);
}

}  // namespace korvane::corvat::network::peer_sessions
