// The authenticated view of one local identity on one relay connection
// (`RelayIdentityView`) and that identity's state on the connection
// (`IdentityChannel`). A connection's views share its connection-wide
// parts: the transport, the circuit manager, the relay's identity once it
// announced it, and the table of the identity channels authenticated on it.
// A view is copied freely; every copy refers to the same connection, and it
// counts only for the registration whose peer-session manager it holds.
//
// The channel authentication fills these in; the network manager reads the
// connection, the registration and the bandwidth assignment of a view.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvat/client/download_pacing/download_pacing.hpp"
#include "corvat/client/upload_pacing/upload_pacing.hpp"
#include "corvat/network/connection/relay_transport.hpp"
#include "platform/collections/sharded_map.hpp"
#include "platform/text/shared_text.hpp"
#include "quic/driver/connection_handle.hpp"
#include "relay/circuit/bandwidth_update.hpp"
#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/circuit/session_route_error.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/crypto/key_exchange.hpp"

namespace korvane::corvat::network::connection {

// The relay's identity text, empty until its channel handshake answer
// verified; the bandwidth side of every channel of the connection shares it.
using relay::circuit::read_relay_identity;
using relay::circuit::RelayIdentityCell;

// A view's own X25519 keys: a fresh ephemeral pair and the static secret
// derived from the identity's Ed25519 seed. The copies of one view share
// them; the secrets are wiped when the last copy goes.
struct ViewSecrets {
    relay::crypto::X25519Secret ephemeral_secret;
    relay::crypto::X25519PublicKey ephemeral_public{};
    relay::crypto::X25519Secret static_secret;
};

struct IdentityChannel;

// Identity text -> its channel on the connection; the channel goes with its
// last view.
using IdentityChannelTable = platform::collections::ShardedMap<std::string, std::weak_ptr<IdentityChannel>>;

struct IdentityChannel {
    std::string identity;
    // The very pacing objects of the identity's registration.
    std::shared_ptr<client::DownloadPacing> download_pacing;
    std::shared_ptr<client::UploadPacing> upload_pacing;
    std::shared_ptr<relay::circuit::CircuitManager> circuits;
    std::weak_ptr<IdentityChannelTable> identity_channels;
    // The next value of the circuit manager's channel sequence when the
    // channel was made.
    std::uint64_t sequence = 0;
    // The relay's difficulty as this channel last installed it.
    std::shared_ptr<relay::circuit::RelayDifficultyPolicy> difficulty_table;
    // The relay's bandwidth assignment for the identity on this connection
    // (`installed`, none until one is applied) and the pacers it feeds,
    // sharing the connection's relay identity; declared after the pacing
    // and the table it refers to, so it goes first.
    std::unique_ptr<relay::circuit::RelayChannelBandwidth> bandwidth;
    std::optional<quic::driver::QuicConnectionHandle> connection;
};

struct RelayIdentityView {
    // The relay connection's name, as the channel handshake set it.
    platform::text::SharedText connection;
    // The local identity's text, shared by the view's copies.
    platform::text::SharedText channel_identity;
    std::shared_ptr<RelayTransport> transport;
    std::shared_ptr<const relay::crypto::IdentityKey> identity;
    std::shared_ptr<relay::circuit::CircuitManager> circuits;
    std::shared_ptr<RelayIdentityCell> relay_identity;
    std::shared_ptr<IdentityChannelTable> identity_channels;
    std::shared_ptr<IdentityChannel> channel;
    // The registration the view was made for.
    std::shared_ptr<relay::circuit::PeerSessionManager> peer_sessions;
    std::shared_ptr<const ViewSecrets> secrets;
    // The rate this client announces in every handshake request.
    std::uint64_t client_max_bytes_per_second = 0;
};

// Whether the session circuit `circuit_id` runs over the relay this view's
// connection is connected to: FirstHopUnknown when the circuit manager
// knows no first hop for it, ConnectedRelayNotFirstHop when no relay
// identity is known yet or another one is. The relay identity is read
// under its lock for the one comparison. Checked before a send or receive
// over a session circuit.
std::expected<void, relay::circuit::SessionRouteError> session_first_hop_matches(const RelayIdentityView& view,
                                                                                 std::string_view circuit_id);

}  // namespace korvane::corvat::network::connection
