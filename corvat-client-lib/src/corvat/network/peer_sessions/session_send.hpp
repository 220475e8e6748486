// The network and session layers as the relay transport's direct sender of
// session packets needs them (`NetworkSessionSend`): the registered
// identity, the control sender of a peer-session set-up, the route wait,
// the first hop's view and its check, and the paced preparation and
// admission of one packet. `send_session_packet_direct` over it is how a
// registered identity sends one payload to a peer: the session set up or
// reused, then the packet prepared, admitted and written on a stream of
// its own to the first-hop relay.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/runtime/task.hpp"
#include "relay/transport/direct_sender/session_send_network.hpp"
#include "relay/transport/send_errors.hpp"

namespace korvane::corvat::network {

struct NetworkManager;

namespace peer_sessions {

class NetworkSessionSend final : public relay::transport::SessionSendNetwork {
public:
    explicit NetworkSessionSend(std::shared_ptr<NetworkManager> manager) : manager_(std::move(manager)) {}

    std::optional<relay::transport::SessionSendIdentity> registered_identity_entry(
        std::span<const std::uint8_t> identity) override;
    std::shared_ptr<relay::transport::PeerControlSender> peer_control_sender(
        const relay::transport::SessionSendIdentity& identity, std::string_view peer) override;
    platform::runtime::Task<std::expected<relay::transport::SessionSendRoute, std::string>> await_route_to_target(
        const relay::transport::SessionSendIdentity& identity, std::string_view target) override;
    std::expected<relay::transport::FirstHopView, std::string> first_hop_identity_view(
        const relay::transport::SessionSendIdentity& identity,
        const relay::transport::SessionSendRoute& route) override;
    std::expected<void, std::string> session_first_hop_matches(
        const relay::transport::FirstHopView& view, const relay::transport::SessionSendRoute& route) override;
    platform::runtime::Task<std::expected<relay::transport::PreparedSessionPacket, relay::AnyError>>
    send_session_packet(const relay::transport::SessionSendIdentity& identity,
                        const relay::transport::SessionSendRoute& route,
                        std::shared_ptr<relay::session::AuthenticatedSession> session,
                        relay::transport::SessionPayload payload) override;
    platform::runtime::Task<std::expected<void, relay::AnyError>> admit_managed_payload(
        const relay::transport::SessionSendIdentity& identity, const relay::transport::FirstHopView& view,
        relay::transport::PreparedSessionPacket& packet) override;

private:
    std::shared_ptr<NetworkManager> manager_;
};

// One payload from the registered identity `local_identity` (public-key
// bytes) to `target` (identity text) over their peer session; the direct
// sender's failure texts. The payload and the target are borrowed until the
// send ends.
platform::runtime::Task<std::expected<void, relay::transport::SessionSendError>> send_session_payload(
    std::shared_ptr<NetworkManager> manager, std::span<const std::uint8_t> local_identity, std::string_view target,
    std::span<const std::uint8_t> payload);
// The same for a payload handed over with its shared owner, which a seal
// run on a blocking thread keeps instead of a copy.
platform::runtime::Task<std::expected<void, relay::transport::SessionSendError>> send_session_payload(
    std::shared_ptr<NetworkManager> manager, std::span<const std::uint8_t> local_identity, std::string_view target,
    std::shared_ptr<const std::vector<std::uint8_t>> payload);

}  // namespace peer_sessions
}  // namespace korvane::corvat::network
