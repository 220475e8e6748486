#include "corvat/network/peer_sessions/establishment.hpp"

#include <utility>

#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/peer_sessions/control_send.hpp"
#include "platform/runtime/select.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/session/replay_window.hpp"
#include "relay/transport/peer_authentication/flight_exchange.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::network::peer_sessions {

namespace rt = platform::runtime;
using relay::session::FlightOutcome;
using relay::session::PeerSessionError;

rt::Task<FlightOutcome> establish_peer_session(std::shared_ptr<NetworkManager> manager, std::string key,
                                               std::string peer,
                                               std::shared_ptr<relay::session::AuthenticationFlight> flight) {
    auto registration = identity_peer_sessions(*manager, key);
    if (!registration) co_return std::unexpected(PeerSessionError{PeerSessionError::StateUnavailable{}});
    auto peer_key = relay::crypto::parse_identity_public_key(peer);
    if (!peer_key || peer_key->text() != peer)
        co_return std::unexpected(PeerSessionError{PeerSessionError::InvalidPeer{}});
    auto sender = std::make_shared<NetworkControlSender>(std::weak_ptr<NetworkManager>(manager), key, peer);
    const auto context = relay::circuit::peer_session_context().second;
    co_return co_await relay::transport::handle_peer_authentication_flight(
        std::move(registration), std::move(flight), std::move(*peer_key), context, std::move(sender));
}

rt::Task<void> wait_peer_session_signal(LivePeerSessionHandle handle) {
    rt::watch::Receiver<bool> watch = handle.live;
    if (!watch.borrow()) co_return;
    auto changed = [](rt::watch::Receiver<bool> receiver) -> rt::Task<void> { (void)co_await receiver.changed(); };
    if (!handle.session) {
        co_await changed(std::move(watch));
        co_return;
    }
    (void)co_await rt::select(changed(std::move(watch)),
                              relay::session::await_session_replay_release(handle.session->replay_window()));
}

std::optional<rt::CancellationToken> peer_session_release_token(const LivePeerSessionHandle& handle) {
    if (!handle.session) return std::nullopt;
    return handle.session->replay_window().retirement();
}

}  // namespace korvane::corvat::network::peer_sessions
