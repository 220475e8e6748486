// The relay channel of a relay connection and of each local identity on it.
//
// `run_relay_channel_handshake` sets up a new connection's channel: it
// builds the connection-wide state (the relay's identity, still unknown;
// the table of identity channels) and the channel identity's view, runs one
// handshake, records the relay identity the answer proved and installs the
// bandwidth assignment the relay granted (or clears it). Every further view
// of the connection shares the connection-wide parts of this channel view.
//
// `authenticate_identity_view` makes the view of a further local identity
// (or of the same one under a new registration) on a connection whose
// relay is known: it finds or creates the identity's `IdentityChannel`,
// runs its own handshake, requires the same relay identity and installs the
// bandwidth state for that identity.
//
// `probe_relay_path_liveness` re-checks a connection after a network
// change: one handshake under the channel view within 3 s, proving the same
// relay, which refreshes the bandwidth state.
//
// Nothing a relay sends is stored before its answer verified. The views'
// secrets go with their last copy, wiped.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "corvat/client/download_pacing/download_pacing.hpp"
#include "corvat/client/relay_channel/handshake_answer.hpp"
#include "corvat/client/relay_channel/relay_channel_error.hpp"
#include "corvat/client/upload_pacing/upload_pacing.hpp"
#include "corvat/network/connection/relay_identity_view.hpp"
#include "corvat/network/connection/relay_transport.hpp"
#include "platform/runtime/task.hpp"
#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::corvat::client::relay_channel {

// The whole liveness probe, proof of work and checking included.
inline constexpr std::chrono::seconds kLivenessProbeTimeout{3};

// One local identity as its registration holds it: the key pair, the
// registration's peer-session manager and the very pacing objects of the
// registration.
struct ChannelIdentity {
    std::shared_ptr<const relay::crypto::IdentityKey> identity;
    std::shared_ptr<relay::circuit::PeerSessionManager> peer_sessions;
    std::shared_ptr<DownloadPacing> download_pacing;
    std::shared_ptr<UploadPacing> upload_pacing;
};

struct ChannelSetup {
    // The relay's name in the pool; every view of the connection carries it.
    std::string connection;
    std::shared_ptr<network::connection::RelayTransport> transport;
    ChannelIdentity owner;
    std::shared_ptr<relay::circuit::CircuitManager> circuits;
    // `client_max_bytes_per_second` of the relay network settings.
    std::uint64_t client_max_bytes_per_second = 1;
};

// Checks, in order: the owner's key is its peer-session manager's identity;
// the transport is connected; it hands out its connection. Then the
// handshake, the relay identity and the bandwidth state; on a failure from
// the handshake on, the connection's new state is torn down.
platform::runtime::Task<std::expected<network::connection::RelayIdentityView, RelayChannelError>>
run_relay_channel_handshake(ChannelSetup setup);

// A view of `identity` sharing `channel_view`'s connection, with its own
// handshake. Refused, in order: another identity than its peer-session
// manager's; a transport with no connection; a relay that never announced
// itself ("relay identity is unavailable", before any stream is opened); an
// answer proving another relay ("identity view authenticated a different
// relay"); the handshake's and the bandwidth installer's refusals.
platform::runtime::Task<std::expected<network::connection::RelayIdentityView, RelayChannelError>>
authenticate_identity_view(network::connection::RelayIdentityView channel_view, ChannelIdentity identity);

// The bandwidth state of the view's identity channel from a verified
// answer: its assignment installed, or, with none, the channel's cleared.
std::expected<void, RelayChannelError> install_bandwidth_state(const network::connection::RelayIdentityView& view,
                                                               const VerifiedRelayAnswer& answer);

struct LivenessVerdict {
    // The probed view, handed back unchanged.
    network::connection::RelayIdentityView view;
    std::expected<void, RelayChannelError> alive;
};

// Fails with "relay path liveness probe timed out" after 3 s on the clock
// of the view's circuit manager, with "relay path liveness identity
// changed" when the relay proves another identity than the connection's
// (or the connection never had one), or with the handshake's or the
// bandwidth installer's refusal. Closes nothing.
platform::runtime::Task<LivenessVerdict> probe_relay_path_liveness(network::connection::RelayIdentityView view);

}  // namespace korvane::corvat::client::relay_channel
