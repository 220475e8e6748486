#include "mesh_vpn/mesh/mesh_send.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "corvat/client/session/owned_send/owned_send.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/peer_sessions/session_send.hpp"
#include "corvat/network/service/service_operations.hpp"
#include "mesh_vpn/mesh/mesh_context.hpp"
#include "mesh_vpn/mesh/mesh_race.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::mesh {

namespace rt = platform::runtime;
namespace network = corvat::network;
using relay::transport::SessionSendError;

namespace {

ServiceError state(std::string_view text) {
    return ServiceError{ServiceError::State{std::string(text)}};
}

rt::Task<std::monostate> cancelled(rt::CancellationToken token) {
    co_await token.cancelled();
    co_return std::monostate{};
}

// The relay client's peer-session send of `payload`, which the caller
// keeps alive until this ends.
rt::Task<std::expected<void, SessionSendError>> relay_send(std::shared_ptr<network::NetworkManager> manager,
                                                           relay::crypto::PublicKeyBytes local, std::string target,
                                                           const std::vector<std::uint8_t>& payload) {
    rt::Task<std::expected<void, SessionSendError>> send =
        network::peer_sessions::send_session_payload(std::move(manager), local, target, payload);
    co_return co_await std::move(send);
}

// `send` unless the engine's token fires first, the token looked at first
// on every wake-up: a send that finished as it fired counts as cancelled
// (none).
template <class T>
rt::Task<std::optional<T>> unless_cancelled(rt::CancellationToken token, rt::Task<T> send) {
    if (token.is_cancelled()) co_return std::nullopt;
    rt::Task<std::monostate> stop = cancelled(token);
    auto raced = co_await rt::select(std::move(stop), std::move(send));
    if (raced.index() == 0 || token.is_cancelled()) co_return std::nullopt;
    co_return std::move(std::get<1>(raced));
}

rt::Task<std::monostate> relay_event(rt::Notify::Subscription subscription) {
    co_await subscription.wait();
    co_return std::monostate{};
}

rt::Task<std::expected<void, ServiceError>> connected_relay(MeshContext context) {
    for (;;) {
        auto subscription = context.relay_change->relay_connections.subscribe();
        if (network::connected_relay_count(*context.network) > 0) co_return std::expected<void, ServiceError>{};
        rt::Task<std::monostate> stop = cancelled(context.cancellation);
        rt::Task<std::monostate> changed = relay_event(std::move(subscription));
        auto woken = co_await rt::select(std::move(stop), std::move(changed));
        if (woken.index() == 0) co_return std::unexpected(state(kRefreshCancelledText));
    }
}

}  // namespace

ServiceError delivery_failed(std::string_view relay_client_text) {
    return ServiceError{ServiceError::Mesh{std::string(kDeliveryFailedPrefix) + std::string(relay_client_text)}};
}

MeshContext mesh_context(const MeshEngine& engine) {
    return MeshContext{
        .local_identity = engine.local_identity,
        .local_key = engine.local_key,
        .network = engine.network,
        .cancellation = engine.cancellation,
        .relay_change = engine.relay_signal,
        .admission_evidence = engine.admission_evidence,
        .evidence_recorder = engine.evidence_recorder,
        .host_route_ready = engine.relay_availability,
    };
}

rt::Task<rt::TimeoutResult<std::expected<void, ServiceError>>> await_connected_relay(MeshContext context,
                                                                                     rt::Duration limit) {
    std::shared_ptr<rt::Clock> clock = context.network->clock;
    rt::Task<std::expected<void, ServiceError>> wait = connected_relay(std::move(context));
    co_return co_await rt::timeout(*clock, limit, std::move(wait));
}

rt::Task<std::expected<DeliveryReceipt, ServiceError>> send_circuit_only(std::shared_ptr<MeshEngine> engine,
                                                                         PeerIdentity peer,
                                                                         std::vector<std::uint8_t> payload) {
    rt::Task<std::expected<DeliveryReceipt, ServiceError>> send =
        send_lent_circuit_only(std::move(engine), peer, payload);
    co_return co_await std::move(send);
}

rt::Task<std::expected<DeliveryReceipt, ServiceError>> send_lent_circuit_only(
    std::shared_ptr<MeshEngine> engine, PeerIdentity peer, const std::vector<std::uint8_t>& payload) {
    rt::Task<std::monostate> stop = cancelled(engine->cancellation);
    rt::Task<std::expected<void, SessionSendError>> send =
        relay_send(engine->network, engine->local_key, relay::crypto::identity_text(peer), payload);
    auto raced = co_await race_unordered(std::move(stop), std::move(send));
    if (raced.index() == 0) co_return std::unexpected(state(kSendCancelledText));
    auto& sent = std::get<1>(raced);
    if (!sent) co_return std::unexpected(delivery_failed(sent.error().text));
    co_return DeliveryReceipt{};
}

rt::Task<std::expected<DeliveryReceipt, ServiceError>> send_to_peer(std::shared_ptr<MeshEngine> engine,
                                                                    PeerIdentity peer,
                                                                    std::vector<std::uint8_t> payload) {
    return send_circuit_only(std::move(engine), peer, std::move(payload));
}

rt::Task<PeerSessionOutcome> send_over_peer_session(std::shared_ptr<MeshEngine> engine, PeerIdentity peer,
                                                    std::vector<std::uint8_t> payload) {
    using Sent = std::expected<DeliveryReceipt, ServiceError>;
    rt::Task<std::expected<void, SessionSendError>> send =
        relay_send(engine->network, engine->local_key, relay::crypto::identity_text(peer), payload);
    rt::Task<std::optional<std::expected<void, SessionSendError>>> guarded =
        unless_cancelled(engine->cancellation, std::move(send));
    auto sent = co_await std::move(guarded);
    if (!sent) co_return Sent(std::unexpected(state(kSendCancelledText)));
    if (*sent) co_return Sent(DeliveryReceipt{});
    ServiceError error = delivery_failed(sent->error().text);
    if (sent->error().nothing_written) co_return ReturnedPayload{std::move(payload), std::move(error)};
    co_return Sent(std::unexpected(std::move(error)));
}

rt::Task<std::expected<DeliveryReceipt, ServiceError>> send_owned(std::shared_ptr<MeshEngine> engine, PeerIdentity peer,
                                                                  std::vector<std::uint8_t> payload) {
    using Road = std::expected<corvat::client::OwnedSendRoad, relay::AnyError>;
    rt::Task<Road> send = corvat::client::send_owned_payload(engine->network, engine->local_key,
                                                             relay::crypto::identity_text(peer), std::move(payload));
    rt::Task<std::optional<Road>> guarded = unless_cancelled(engine->cancellation, std::move(send));
    auto sent = co_await std::move(guarded);
    if (!sent) co_return std::unexpected(state(kSendCancelledText));
    if (!*sent) co_return std::unexpected(delivery_failed((*sent).error().message()));
    co_return DeliveryReceipt{};
}

rt::Task<std::expected<DeliveryReceipt, ServiceError>> deliver_admission_request(std::shared_ptr<MeshEngine> engine,
                                                                                 PeerIdentity peer,
                                                                                 std::vector<std::uint8_t> payload,
                                                                                 bool ledger) {
    const rt::Instant started = engine->network->clock->now();
    rt::Task<std::expected<DeliveryReceipt, ServiceError>> send = send_circuit_only(engine, peer, std::move(payload));
    auto sent = co_await std::move(send);
    if (!sent) co_return sent;
    note_admission_attempt(*engine->admission_evidence, relay::crypto::identity_text(peer), *sent, started, ledger);
    co_return sent;
}

rt::Task<std::expected<void, ServiceError>> refresh_relays(std::shared_ptr<MeshEngine> engine) {
    engine->relay_availability->send_replace(false);
    network::request_relay_refresh(engine->network);
    rt::Task<rt::TimeoutResult<std::expected<void, ServiceError>>> wait =
        await_connected_relay(mesh_context(*engine), kRelayRecoveryLimit);
    auto recovered = co_await std::move(wait);
    if (recovered) co_return std::move(*recovered);
    co_return std::unexpected(ServiceError{ServiceError::Mesh{fmt::format(
        "no relay recovered within {} seconds: {}",
        std::chrono::duration_cast<std::chrono::seconds>(kRelayRecoveryLimit).count(), rt::Elapsed::message())}});
}

}  // namespace korvane::mesh_vpn::mesh
