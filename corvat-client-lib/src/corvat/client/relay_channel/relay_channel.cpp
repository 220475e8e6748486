// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete; the frames are
// those of the runtime's headers, so this comes before them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "corvat/client/relay_channel/relay_channel.hpp"

#include <mutex>
#include <utility>

#include "corvat/client/relay_channel/relay_handshake.hpp"
#include "relay/circuit/bandwidth_update.hpp"
#include "relay/crypto/key_exchange.hpp"

namespace korvane::corvat::client::relay_channel {

namespace {

namespace rt = platform::runtime;
namespace circuit = relay::circuit;
namespace crypto = relay::crypto;
using network::connection::IdentityChannel;
using network::connection::IdentityChannelTable;
using network::connection::RelayIdentityCell;
using network::connection::RelayIdentityView;
using network::connection::ViewSecrets;
using Kind = RelayChannelError::Kind;

std::unexpected<RelayChannelError> refuse(Kind kind, std::string text = {}) {
    return std::unexpected(RelayChannelError{kind, std::move(text)});
}

// Each call draws a fresh ephemeral key pair, while the static secret is derived from the identity
// key and so belongs to the identity. The struct is filled in first and handed out as const, so
// copies of a view share one set that none of them changes.
std::shared_ptr<const ViewSecrets> new_view_secrets(const crypto::IdentityKey& identity) {
    auto secrets = std::make_shared<ViewSecrets>();
    secrets->ephemeral_secret = crypto::generate_x25519_secret();
    secrets->ephemeral_public = crypto::x25519_public_key(secrets->ephemeral_secret);
    secrets->static_secret = crypto::ed25519_secret_to_x25519(identity);
    return secrets;
}

// The identity policy as the bandwidth installer checks updates against it.
std::expected<relay::pow::DifficultyPolicy, relay::pow::PowPolicyError> channel_pow_policy(
    const circuit::CircuitManager& circuits) {
    // A policy error is passed on as a value, so a channel can still be built; the bandwidth
    // object receives the error in place of the policy.
    const auto& policy = circuits.identity_difficulty_policy;
    if (!policy) return std::unexpected(relay::pow::PowPolicyError::invalid_policy(policy.error()));
    return *policy;
}

// Both pacing pointers of the owner, its key and the connection's circuit manager are dereferenced
// here, so the caller must have them set.
std::shared_ptr<IdentityChannel> new_identity_channel(const RelayIdentityView& connection, const std::string& text,
                                                      const ChannelIdentity& owner,
                                                      quic::driver::QuicConnectionHandle handle) {
    auto channel = std::make_shared<IdentityChannel>();
    channel->identity = text;
    channel->download_pacing = owner.download_pacing;
    channel->upload_pacing = owner.upload_pacing;
    channel->circuits = connection.circuits;
    channel->identity_channels = connection.identity_channels;
    // Relaxed order is enough because only the uniqueness of the number matters, not the order of
    // other memory. A counter at 7 gives this channel 7 and leaves 8 for the next, so a
    // replacement channel does not reuse the source key of the one it replaces.
    channel->sequence = connection.circuits->channel_sequence.fetch_add(1, std::memory_order_relaxed);
    channel->difficulty_table = std::make_shared<circuit::RelayDifficultyPolicy>();
    // The channel's sequence is both the epoch of its assignments and the
    // source key of its policies in the identity's pacers.
    channel->bandwidth = std::make_unique<circuit::RelayChannelBandwidth>(
        owner.identity->public_key().bytes(), text, channel->sequence, channel->sequence, *channel->difficulty_table,
        connection.circuits->relay_assignments, *channel->upload_pacing, *channel->download_pacing,
        channel_pow_policy(*connection.circuits));
    channel->bandwidth->relay_identity = connection.relay_identity;
    channel->connection = std::move(handle);
    return channel;
}

// Under the lock of the identity's shard: the live channel made for these
// very pacing objects, or a new one in place of whatever was there.
std::shared_ptr<IdentityChannel> find_or_create_identity_channel(const RelayIdentityView& connection,
                                                                 const std::string& text, const ChannelIdentity& owner,
                                                                 const quic::driver::QuicConnectionHandle& handle) {
    // The table holds weak pointers, so an entry may outlive its channel and then locks to null.
    // Pacing objects are compared by address: a new registration with new objects gets a new
    // channel even for the same identity text, and views of the former channel keep that one
    // alive.
    return connection.identity_channels->upsert(text, [&](std::weak_ptr<IdentityChannel>& entry) {
        auto channel = entry.lock();
        if (channel && channel->download_pacing == owner.download_pacing &&
            channel->upload_pacing == owner.upload_pacing) {
            return channel;
        }
        channel = new_identity_channel(connection, text, owner, handle);
        // The entry takes only a weak reference; the returned strong pointer keeps the channel
        // alive until a view holds it.
        entry = channel;
        return channel;
    });
}

// Mixes the connection-wide parts with those of one identity. The shared parts are copied as
// pointers, so a relay identity stored through one view is seen by each view of the connection.
RelayIdentityView identity_view(const RelayIdentityView& connection, std::string text, const ChannelIdentity& owner,
                                std::shared_ptr<IdentityChannel> channel, std::shared_ptr<const ViewSecrets> secrets) {
    return RelayIdentityView{
        .connection = connection.connection,
        .channel_identity = std::move(text),
        .transport = connection.transport,
        .identity = owner.identity,
        .circuits = connection.circuits,
        .relay_identity = connection.relay_identity,
        .identity_channels = connection.identity_channels,
        .channel = std::move(channel),
        .peer_sessions = owner.peer_sessions,
        .secrets = std::move(secrets),
        .client_max_bytes_per_second = connection.client_max_bytes_per_second,
    };
}

void store_relay_identity(RelayIdentityCell& cell, std::optional<std::string> identity) {
    const std::unique_lock guard(cell.lock);
    cell.identity = std::move(identity);
}

// A set-up that failed leaves nothing behind: no relay identity, no
// channel in the table and none of its policies in the pacers.
void tear_down_channel(const RelayIdentityView& view) {
    if (const auto& channel = view.channel) {
        if (const auto relay = network::connection::read_relay_identity(*view.relay_identity);
            relay && channel->bandwidth) {
            auto& bandwidth = *channel->bandwidth;
            // Held for the reset and the release together, and dropped before the pacers are
            // called below.
            const std::lock_guard guard(bandwidth.state_lock);
            bandwidth.installed.reset();
            bandwidth.assignments.release_identity_assignment(*relay, bandwidth.local_key, bandwidth.epoch);
        }
        if (channel->bandwidth) {
            channel->bandwidth->upload.apply_bandwidth_policy(channel->bandwidth->budget_id, std::nullopt);
            channel->bandwidth->download.apply_bandwidth_policy(channel->bandwidth->budget_id, std::nullopt);
        }
        // Removes the entry only while it still refers to this very channel, so a newer channel
        // registered under the same identity text stays.
        view.identity_channels->remove_if(view.channel_identity, [&](const std::weak_ptr<IdentityChannel>& entry) {
            return entry.lock() == channel;
        });
    }
    store_relay_identity(*view.relay_identity, std::nullopt);
}

// False as well when there is no peer-session manager, so callers need no null check of their own.
bool owned_by(const ChannelIdentity& owner, const std::string& text) {
    return owner.peer_sessions && owner.peer_sessions->identity_text == text;
}

}  // namespace

std::expected<void, RelayChannelError> install_bandwidth_state(const RelayIdentityView& view,
                                                               const VerifiedRelayAnswer& answer) {
    if (!view.channel || !view.channel->bandwidth) return refuse(Kind::RelayIdentityUnavailable);
    auto& bandwidth = *view.channel->bandwidth;
    // An answer without an assignment is not a no-op: it clears what an earlier handshake had
    // installed on this channel.
    const auto installed =
        answer.assignment ? circuit::apply_relay_bandwidth_assignment(bandwidth, *answer.assignment, answer.carrier)
                          : circuit::clear_relay_bandwidth_assignment(bandwidth);
    if (!installed) return refuse(Kind::Bandwidth, installed.error().message());
    return {};
}

rt::Task<std::expected<RelayIdentityView, RelayChannelError>> run_relay_channel_handshake(ChannelSetup setup) {
    if (!setup.owner.identity) co_return refuse(Kind::ChannelIdentityMismatch);
    std::string text = setup.owner.identity->text();
    if (!owned_by(setup.owner, text)) co_return refuse(Kind::ChannelIdentityMismatch);
    if (!setup.transport || !setup.transport->is_alive()) co_return refuse(Kind::TransportNotConnected);
    // Asked for separately from is_alive, since a live transport may still have no connection to
    // hand out.
    auto handle = setup.transport->connection();
    if (!handle) co_return refuse(Kind::TransportUnavailable);

    // The connection-wide parts every view of the connection shares.
    RelayIdentityView connection;
    connection.connection = std::move(setup.connection);
    connection.transport = std::move(setup.transport);
    connection.circuits = std::move(setup.circuits);
    // Starts out empty, which marks the relay as unknown until an answer has been verified.
    connection.relay_identity = std::make_shared<RelayIdentityCell>();
    connection.identity_channels = std::make_shared<IdentityChannelTable>();
    connection.client_max_bytes_per_second = setup.client_max_bytes_per_second;
    auto secrets = new_view_secrets(*setup.owner.identity);
    auto channel = find_or_create_identity_channel(connection, text, setup.owner, *handle);
    RelayIdentityView view = identity_view(connection, std::move(text), setup.owner, std::move(channel), secrets);

    auto handshake = request_relay_handshake(view);
    auto answer = co_await std::move(handshake);
    if (!answer) {
        tear_down_channel(view);
        co_return std::unexpected(std::move(answer.error()));
    }
    // Stored before the installation, because on a refusal tear_down_channel needs this identity
    // to release the assignment.
    store_relay_identity(*view.relay_identity, answer->relay_identity);
    if (auto installed = install_bandwidth_state(view, *answer); !installed) {
        tear_down_channel(view);
        co_return std::unexpected(std::move(installed.error()));
    }
    co_return view;
}

// Failures return without tear_down_channel, which would also clear the relay identity that the
// other views of the connection rely on. The local view drops its reference instead, so a channel
// no other view holds expires in the table.
rt::Task<std::expected<RelayIdentityView, RelayChannelError>> authenticate_identity_view(RelayIdentityView channel_view,
                                                                                         ChannelIdentity identity) {
    if (!identity.identity) co_return refuse(Kind::ChannelIdentityMismatch);
    std::string text = identity.identity->text();
    if (!owned_by(identity, text)) co_return refuse(Kind::ChannelIdentityMismatch);
    auto secrets = new_view_secrets(*identity.identity);
    // A missing transport ends up as the same empty handle as one without a connection, so the
    // check below covers both.
    auto handle = channel_view.transport ? channel_view.transport->connection() : std::nullopt;
    if (!handle || !channel_view.identity_channels || !channel_view.relay_identity || !channel_view.circuits) {
        co_return refuse(Kind::TransportUnavailable);
    }
    auto channel = find_or_create_identity_channel(channel_view, text, identity, *handle);
    RelayIdentityView view =
        identity_view(channel_view, std::move(text), identity, std::move(channel), std::move(secrets));

    // Read before the await, so the answer is measured against the relay known when the request
    // went out.
    const auto expected_relay = network::connection::read_relay_identity(*view.relay_identity);
    if (!expected_relay) co_return refuse(Kind::RelayIdentityUnavailable);
    auto handshake = request_relay_handshake(view);
    auto answer = co_await std::move(handshake);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Compared before the installation, so an assignment from a different relay never reaches this
    // identity's bandwidth state.
    if (answer->relay_identity != *expected_relay) co_return refuse(Kind::DifferentRelay);
    if (auto installed = install_bandwidth_state(view, *answer); !installed) {
        co_return std::unexpected(std::move(installed.error()));
    }
    co_return view;
}

// Takes the view by value and moves it back in every verdict, failures included, so the caller
// gets it back either way.
rt::Task<LivenessVerdict> probe_relay_path_liveness(RelayIdentityView view) {
    if (!view.circuits || !view.relay_identity)
        co_return LivenessVerdict{std::move(view), refuse(Kind::ConnectionDisappeared)};
    rt::Clock& clock = *view.circuits->clock;
    auto bounded = rt::timeout(clock, kLivenessProbeTimeout, request_relay_handshake(view));
    auto done = co_await std::move(bounded);
    // The result has two layers: the outer one is empty when the time ran out, the inner one holds
    // the handshake's error or the verified answer.
    if (!done) co_return LivenessVerdict{std::move(view), refuse(Kind::ProbeTimedOut)};
    if (!*done) co_return LivenessVerdict{std::move(view), std::unexpected(std::move(done->error()))};
    // Read after the handshake, so a relay identity cleared or changed during the wait also fails
    // the probe.
    const auto known = network::connection::read_relay_identity(*view.relay_identity);
    if (!known || *known != (*done)->relay_identity) {
        co_return LivenessVerdict{std::move(view), refuse(Kind::ProbeIdentityChanged)};
    }
    // Must finish before the view is moved into the verdict. Its result becomes the verdict, so a
    // refused assignment fails the probe even though the relay answered.
    auto installed = install_bandwidth_state(view, **done);
    co_return LivenessVerdict{std::move(view), std::move(installed)};
}

}  // namespace korvane::corvat::client::relay_channel
