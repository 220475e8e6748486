#include "corvat/network/peer_sessions/session_send.hpp"

#include <string>
#include <utility>

#include "corvat/client/session/paced_send.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/peer_sessions/control_send.hpp"
#include "corvat/network/relay_routes.hpp"
#include "relay/circuit/circuit_sessions.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/transport/direct_sender/session_packet_direct.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::network::peer_sessions {

namespace {

namespace rt = platform::runtime;
namespace transport = relay::transport;
using relay::AnyError;

// The key text the network layer's tables know the identity by: its
// identity text, kept in the key itself.
std::string_view key_of(const transport::SessionSendIdentity& identity) {
    return identity.identity ? identity.identity->text_view() : std::string_view{};
}

// The identity's current view on the connection of `relay`.
std::optional<connection::RelayIdentityView> view_on(const NetworkManager& manager, std::string_view relay,
                                                     std::string_view key) {
    std::shared_ptr<connection::RelayConnection> found;
    manager.relay_connections->visit(relay,
                                     [&](const std::shared_ptr<connection::RelayConnection>& entry) { found = entry; });
    if (!found) return std::nullopt;
    return relay_identity_view(manager, *found, key);
}

transport::FirstHopView first_hop_view(const NetworkManager& manager, FirstHop hop) {
    transport::DirectRelayConnection relay{std::nullopt, nullptr, manager.clock};
    if (hop.view.transport) {
        relay.connection = hop.view.transport->connection();
        relay.observer = hop.view.transport->completion_observer();
    }
    return transport::FirstHopView{std::move(hop.relay), std::move(relay)};
}

template <class E>
std::string text_of(E error) {
    return AnyError(std::move(error)).message();
}

AnyError step_error(std::string text) {
    return AnyError(transport::SessionSendError{std::move(text)});
}

}  // namespace

std::optional<transport::SessionSendIdentity> NetworkSessionSend::registered_identity_entry(
    std::span<const std::uint8_t> identity) {
    if (identity.size() != 32) return std::nullopt;
    const relay::crypto::IdentityText text = relay::crypto::identity_text_chars(identity.first<32>());
    std::optional<transport::SessionSendIdentity> found;
    manager_->identities.visit(std::string_view(text.data(), text.size()), [&](const LocalIdentityEntry& entry) {
        found.emplace(transport::SessionSendIdentity{entry.identity, entry.peer_sessions});
    });
    return found;
}

std::shared_ptr<transport::PeerControlSender> NetworkSessionSend::peer_control_sender(
    const transport::SessionSendIdentity& identity, std::string_view peer) {
    return std::make_shared<NetworkControlSender>(std::weak_ptr<NetworkManager>(manager_),
                                                  std::string(key_of(identity)), std::string(peer));
}

rt::Task<std::expected<transport::SessionSendRoute, std::string>> NetworkSessionSend::await_route_to_target(
    const transport::SessionSendIdentity& identity, std::string_view target) {
    // A route that exists is taken at once; only a miss waits for one, with
    // copies of both texts that the wait keeps.
    auto route = route_to_target(*manager_, key_of(identity), target, 0);
    if (!route) {
        route = co_await peer_sessions::await_route_to_target(manager_, std::string(key_of(identity)),
                                                              std::string(target), 0);
    }
    if (!route) co_return std::unexpected(to_string(route.error()));
    auto first_hop = relay::circuit::circuit_first_hop(*manager_->circuits, *route);
    co_return transport::SessionSendRoute{manager_->circuits, std::move(*route), std::move(first_hop)};
}

std::expected<transport::FirstHopView, std::string> NetworkSessionSend::first_hop_identity_view(
    const transport::SessionSendIdentity& identity, const transport::SessionSendRoute& route) {
    auto hop = first_hop_connection(*manager_, route.circuit_id, key_of(identity));
    if (!hop) return std::unexpected(text_of(hop.error()));
    return first_hop_view(*manager_, std::move(*hop));
}

std::expected<void, std::string> NetworkSessionSend::session_first_hop_matches(
    const transport::FirstHopView& view, const transport::SessionSendRoute& route) {
    std::shared_ptr<connection::RelayConnection> found;
    manager_->relay_connections->visit(
        view.relay_identity, [&](const std::shared_ptr<connection::RelayConnection>& entry) { found = entry; });
    if (!found) {
        return std::unexpected(
            text_of(relay::circuit::SessionRouteError{relay::circuit::SessionRouteError::Kind::FirstHopUnknown, {}}));
    }
    if (auto matches = connection::session_first_hop_matches(found->channel_view, route.circuit_id); !matches) {
        return std::unexpected(text_of(matches.error()));
    }
    return {};
}

rt::Task<std::expected<transport::PreparedSessionPacket, AnyError>> NetworkSessionSend::send_session_packet(
    const transport::SessionSendIdentity& identity, const transport::SessionSendRoute& route,
    std::shared_ptr<relay::session::AuthenticatedSession> session, transport::SessionPayload payload) {
    auto hop = network::first_hop_identity_view(*manager_, route.circuit_id, key_of(identity));
    if (!hop) co_return std::unexpected(step_error(text_of(hop.error())));
    const relay::crypto::IdentityText recipient = relay::crypto::identity_text_chars(session->binding().recipient);
    const std::shared_ptr<relay::circuit::CircuitManager> circuits = hop->circuits;
    // Made before the co_await, so that no temporary of the call stays in
    // this frame; the preparation borrows the view, the circuit id and the
    // recipient, all of which outlive it here.
    auto preparing =
        client::send_session_packet(*hop, route.circuit_id, std::string_view(recipient.data(), recipient.size()),
                                    payload, std::move(session), client::SendPhaseScope::ReservedLiveSession);
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // The transport's packet carries the signed deadline rather than the
    // timestamp the seal handed on: taken here, on the clock the admission
    // judges it on, so that the admission need not decode the envelope
    // again. A timestamp already out of its window leaves it to the
    // admission, which refuses it as before.
    std::optional<relay::circuit::Deadline> deadline;
    if (circuits) {
        if (auto signed_deadline = client::signed_packet_deadline(*circuits->clock, prepared->signed_timestamp))
            deadline = *signed_deadline;
    }
    co_return transport::PreparedSessionPacket{std::move(prepared->packet), std::move(prepared->permit), deadline};
}

rt::Task<std::expected<void, AnyError>> NetworkSessionSend::admit_managed_payload(
    const transport::SessionSendIdentity& identity, const transport::FirstHopView& view,
    transport::PreparedSessionPacket& packet) {
    const auto client = view_on(*manager_, view.relay_identity, key_of(identity));
    if (!client) {
        co_return std::unexpected(step_error(text_of(
            relay::circuit::SessionRouteError{relay::circuit::SessionRouteError::Kind::FirstHopDisconnected, {}})));
    }
    constexpr auto scope = client::SendPhaseScope::ReservedLiveSession;
    // The admission is chosen first and awaited once: g++ 12 destroys the
    // result of a conditional expression with a `co_await` in each branch
    // twice, and a refusal's error then points at freed memory.
    auto admission = packet.deadline
                         ? client::admit_managed_payload(*client, packet.envelope.bytes(), *packet.deadline,
                                                         packet.reservation, scope)
                         : client::admit_managed_payload(*client, packet.envelope.bytes(), packet.reservation, scope);
    auto admitted = co_await std::move(admission);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    packet.deadline = *admitted;
    co_return std::expected<void, AnyError>{};
}

namespace {

rt::Task<std::expected<void, transport::SessionSendError>> send_payload(std::shared_ptr<NetworkManager> manager,
                                                                        std::span<const std::uint8_t> local_identity,
                                                                        std::string_view target,
                                                                        transport::SessionPayload payload) {
    NetworkSessionSend network(std::move(manager));
    co_return co_await transport::send_session_packet_direct(network, local_identity, target, std::move(payload));
}

}  // namespace

rt::Task<std::expected<void, transport::SessionSendError>> send_session_payload(
    std::shared_ptr<NetworkManager> manager, std::span<const std::uint8_t> local_identity, std::string_view target,
    std::span<const std::uint8_t> payload) {
    return send_payload(std::move(manager), local_identity, target, transport::SessionPayload(payload));
}

rt::Task<std::expected<void, transport::SessionSendError>> send_session_payload(
    std::shared_ptr<NetworkManager> manager, std::span<const std::uint8_t> local_identity, std::string_view target,
    std::shared_ptr<const std::vector<std::uint8_t>> payload) {
    return send_payload(std::move(manager), local_identity, target, transport::SessionPayload(std::move(payload)));
}

}  // namespace korvane::corvat::network::peer_sessions
