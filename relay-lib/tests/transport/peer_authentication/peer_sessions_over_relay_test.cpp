// Peer authentication end to end over UDP loopback: two clients of ours,
// each on its own QUIC connection to the level-2 test relay, complete the
// relay's channel handshake; A then authenticates towards B with every
// control carried as a signed command-37 envelope that the relay forwards by
// its `target`, each client's receive task handing the controls it gets to
// its peer-session manager and sending the replies back the same way. A
// second request reuses the session without another control.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "relay/api/channel_handshake.hpp"
#include "relay/api/connection_binding.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/transport/peer_authentication/peer_authentication.hpp"
#include "relay/transport/quic_client/connect_race.hpp"
#include "relay/transport/quic_client/quic_config.hpp"
#include "relay/transport/quic_client/request_senders.hpp"
#include "relay/wire/wire_envelope.hpp"
#include "support/peer_session_pair.hpp"
#include "support/quic_client_peers.hpp"
#include "testbed/relay_node/quic_relay.hpp"

namespace korvane::relay::transport {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// What one client's receive task saw.
struct Inbox {
    std::mutex lock;
    std::size_t handshake_answers = 0;
    std::size_t controls = 0;
    std::vector<std::string> refusals;
};

// Reads every stream the relay opens towards a client: a control goes to
// the client's manager and its reply back through the relay.
rt::Task<void> receive_from_relay(quic::driver::QuicConnectionHandle connection,
                                  std::shared_ptr<const RelayQuicClient> client, test::PeerEnd end,
                                  std::shared_ptr<Inbox> inbox) {
    for (;;) {
        auto stream = co_await connection.accept_uni_stream();
        if (!stream) co_return;
        auto message = co_await stream->read_stream_to_end(protocol::kMaxStreamBytes);
        if (!message) continue;
        const auto view = wire::read_envelope_view(*message);
        if (!view || view->cmd != protocol::kPeerSessionControlCommand) {
            const std::lock_guard guard(inbox->lock);
            if (view && view->cmd == protocol::kChannelHandshakeCommand) ++inbox->handshake_answers;
            continue;
        }
        // Counted before it is handed over: delivering the confirmation
        // wakes the authenticating task, which then reads this count.
        {
            const std::lock_guard guard(inbox->lock);
            ++inbox->controls;
        }
        auto reply = test::deliver(end, *message);
        if (!reply) {
            const std::lock_guard guard(inbox->lock);
            inbox->refusals.push_back(reply.error());
        }
        if (reply && *reply) {
            if (auto sent = co_await send_message_uni(*client, **reply); !sent) {
                const std::lock_guard guard(inbox->lock);
                inbox->refusals.push_back(sent.error().message());
            }
        }
    }
}

// A's control sender: each control in an envelope to the peer, through the
// relay.
class RelaySender final : public PeerControlSender {
public:
    RelaySender(std::shared_ptr<const RelayQuicClient> client, std::shared_ptr<const crypto::IdentityKey> identity,
                std::string peer)
        : client_(std::move(client)), identity_(std::move(identity)), peer_(std::move(peer)) {}

    rt::Task<std::expected<void, session::PeerSessionError>> send_control(std::vector<std::uint8_t> control) override {
        const auto envelope = test::carry_control(*identity_, std::move(control), peer_);
        auto sent = co_await send_message_uni(*client_, envelope);
        if (!sent) {
            co_return std::unexpected(
                session::PeerSessionError{session::PeerSessionError::Transport{sent.error().message()}});
        }
        ++sent_;
        co_return std::expected<void, session::PeerSessionError>{};
    }
    std::size_t sent() const { return sent_.load(); }

private:
    std::shared_ptr<const RelayQuicClient> client_;
    std::shared_ptr<const crypto::IdentityKey> identity_;
    std::string peer_;
    std::atomic<std::size_t> sent_{0};
};

rt::Task<std::string> connect_client(std::shared_ptr<RelayQuicClient>* out, asio::ip::udp::endpoint relay) {
    auto client = create_relay_quic_client(builtin_default_quic_settings());
    if (!client) co_return client.error().message();
    *out = std::make_shared<RelayQuicClient>(std::move(*client));
    std::vector<asio::ip::udp::endpoint> addresses(1, relay);
    auto connected = co_await connect_relay_addresses(**out, std::move(addresses));
    co_return connected ? std::string() : connected.error().message();
}

// The client's channel handshake opening for its connection.
std::vector<std::uint8_t> opening(const crypto::IdentityKey& identity, const RelayQuicClient& client) {
    api::ChannelHandshakeRecord record;
    record.identity = identity.text();
    const auto binding = api::channel_exporter_binding(*client.connection);
    EXPECT_TRUE(binding);
    if (binding) record.exporter_binding = *binding;
    record.challenge.fill(0x42);
    record.client_max_bytes_per_second = 1'000'000;
    auto data = api::encode_channel_handshake(record);
    EXPECT_TRUE(data);
    auto envelope =
        testbed::relay_node::signed_block_envelope(identity, data.value_or(std::vector<std::uint8_t>{}),
                                                   test::kCheapProof, protocol::kChannelHandshakeCommand, std::nullopt);
    EXPECT_TRUE(envelope);
    return envelope.value_or(std::vector<std::uint8_t>{});
}

// One client of the relay: its identity and manager, its QUIC client and
// its receive task, which ends with it.
struct RelayPeer {
    test::PeerEnd end;
    std::shared_ptr<RelayQuicClient> client;
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::optional<rt::JoinHandle<void>> receiver;

    explicit RelayPeer(std::uint8_t seed) : end(seed, rt::system_clock()) {}
    ~RelayPeer() {
        if (receiver) receiver->abort();
    }
    RelayPeer(const RelayPeer&) = delete;
    RelayPeer& operator=(const RelayPeer&) = delete;

    // Connects, starts the receive task and completes the handshake.
    bool attach(rt::Runtime& runtime, asio::ip::udp::endpoint relay) {
        const auto connected = runtime.block_on(connect_client(&client, relay));
        if (!connected || !connected->empty()) {
            ADD_FAILURE() << (connected ? *connected : connected.error().message());
            return false;
        }
        receiver.emplace(runtime.spawn(receive_from_relay(*client->connection, client, end, inbox)));
        const auto sent = runtime.block_on(send_message_uni(*client, opening(*end.identity, *client)));
        EXPECT_TRUE(sent && *sent);
        return test::eventually([&] {
            const std::lock_guard guard(inbox->lock);
            return inbox->handshake_answers == 1;
        });
    }
};

TEST(PeerSessionsOverRelay, AAuthenticatesTowardsBThroughTheRelayAndReusesTheSession) {
    testbed::relay_node::QuicRelayOptions options;
    options.node.seed.fill(131);
    options.node.assignment = testbed::relay_node::test_bandwidth_assignment();
    options.node.difficulty = test::kCheapProof;
    auto relay = testbed::relay_node::QuicRelay::start(std::move(options));
    ASSERT_TRUE(relay) << testbed::relay::message(relay.error());

    rt::Runtime runtime(rt::Runtime::multi_thread(2, "peer-sessions-test"));
    RelayPeer a(132);
    RelayPeer b(133);
    const auto address = test::udp_address((*relay)->address());
    ASSERT_TRUE(a.attach(runtime, address));
    ASSERT_TRUE(b.attach(runtime, address));
    EXPECT_EQ((*relay)->node().attached_clients().size(), 2u);

    const auto sender = std::make_shared<RelaySender>(a.client, a.end.identity, b.end.text());
    const auto first = runtime.block_on(authenticate_peer_session(a.end.manager, b.end.text(), sender));
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first) << session::to_string(first->error());
    const auto session = **first;
    EXPECT_EQ(sender->sent(), 2u) << "a challenge request and an establishment";
    EXPECT_TRUE(circuit::require_active_session(*b.end.manager, session->session_id()));
    {
        const std::lock_guard guard(b.inbox->lock);
        EXPECT_EQ(b.inbox->controls, 2u);
        EXPECT_TRUE(b.inbox->refusals.empty()) << b.inbox->refusals.front();
    }
    {
        const std::lock_guard guard(a.inbox->lock);
        EXPECT_EQ(a.inbox->controls, 2u) << "the challenge and the confirmation";
        EXPECT_TRUE(a.inbox->refusals.empty()) << a.inbox->refusals.front();
    }

    const auto second = runtime.block_on(authenticate_peer_session(a.end.manager, b.end.text(), sender));
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, session);
    EXPECT_EQ(sender->sent(), 2u);
    EXPECT_TRUE((*relay)->node().refusals().empty());

    for (RelayPeer* peer : {&a, &b}) {
        peer->receiver->abort();
        (void)runtime.block_on(peer->receiver->join());
    }
}

}  // namespace
}  // namespace korvane::relay::transport
