// The level-2 relay over real QUIC on loopback, with libngtcp2 clients: the
// channel handshake bound to each connection's own TLS exporter, the
// peer-joined notices, a message from one client to the other, and a relay
// that withholds stream credit.

#include <gtest/gtest.h>

#include "relay_node/node_clients.hpp"
#include "testbed/client/ngtcp2_client.hpp"
#include "testbed/relay_node/quic_relay.hpp"

namespace korvane::testbed::relay_node {
namespace {

using namespace test;
using namespace std::chrono_literals;

// The client's side of a connection's channel binding.
class ClientBinding final : public api::ChannelBindingSource {
public:
    // Keeps a reference only, so the client must outlive each use of the binding. QuicClient holds
    // the connection on the heap, which keeps its address fixed even if the QuicClient is moved.
    explicit ClientBinding(const client::Ngtcp2Client& client) : client_(client) {}
    std::optional<std::string> negotiated_alpn() const override { return client_.alpn(); }
    bool export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                std::span<std::uint8_t> out) const override {
        // Asks for exactly as many bytes as `out` holds and treats any other length as failure,
        // leaving `out` untouched in that case.
        const auto exported = client_.export_keying_material(label, context, out.size());
        if (!exported || exported->size() != out.size()) return false;
        std::copy(exported->begin(), exported->end(), out.begin());
        return true;
    }

private:
    const client::Ngtcp2Client& client_;
};

struct QuicClient {
    crypto::IdentityKey identity;
    std::unique_ptr<client::Ngtcp2Client> connection;
    std::shared_ptr<ClientBinding> binding;
    api::Challenge challenge{};

    QuicClient(std::uint8_t n, const QuicRelay& relay) : identity(crypto::IdentityKey::from_seed(seed(n))) {
        client::ClientOptions options;
        options.server = relay.address();
        auto connected = client::Ngtcp2Client::connect(options);
        EXPECT_TRUE(connected);
        if (connected) connection = std::move(*connected);
        binding = std::make_shared<ClientBinding>(*connection);
        challenge.fill(n);
    }

    // The messages of the relay's streams so far, notices left out.
    std::vector<std::vector<std::uint8_t>> messages() const {
        // Built afresh from the connection on each call, in the order of its incoming streams. A
        // stream counts only once its end has arrived, so a partly received message is never
        // returned; finished bytes that are no readable envelope do count.
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& stream : connection->incoming()) {
            const auto view = wire::read_envelope_view(stream.bytes);
            if (stream.fin && !(view && view->cmd == kPeerJoined)) out.push_back(stream.bytes);
        }
        return out;
    }

    // Counts whatever `messages()` leaves out, which includes a stream whose end has not arrived
    // yet.
    std::size_t notices() const { return connection->incoming().size() - messages().size(); }

    bool wait_messages(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (messages().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Waits for one stream more than there is now, but for 100 ms at most: the end of a
            // stream already counted adds no new stream, so the loop has to look again by itself.
            // The whole wait gives up after 10 s.
            connection->wait_incoming(connection->incoming().size() + 1, 100ms);
        }
        return true;
    }

    std::optional<api::VerifiedChannelHandshake> handshake() {
        EXPECT_TRUE(connection->send_uni(opening_envelope(identity, *binding, challenge)));
        // Takes the first message on the connection as the answer, so this must be the first
        // exchange on it. Notices may arrive before or after without being mistaken for the
        // answer.
        if (!wait_messages(1)) return std::nullopt;
        return check_answer(messages().front(), binding, identity.text(), challenge);
    }
};

TEST(QuicRelayNode, ClientsHandshakeOverQuicAndReachEachOther) {
    QuicRelayOptions options;
    options.node = relay_options(1);
    auto relay = QuicRelay::start(std::move(options));
    ASSERT_TRUE(relay) << relay::message(relay.error());
    QuicClient a(61, **relay);
    QuicClient b(62, **relay);
    const auto answer = a.handshake();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->relay_announcement);
    EXPECT_EQ(answer->relay_announcement->listening_port, (*relay)->address().port());
    ASSERT_TRUE(b.handshake());

    // Kept in a named string because the target is passed as a view of it.
    const std::string b_text = b.identity.text();
    const auto control = signed_block_envelope(a.identity, {1, 2, 3}, kCheap, 37, std::string_view(b_text));
    ASSERT_TRUE(a.connection->send_uni(*control));
    // The handshake answer is b's first message, so the forwarded one is the second, at index 1.
    // It must match what a sent byte for byte.
    ASSERT_TRUE(b.wait_messages(2));
    EXPECT_EQ(b.messages()[1], *control);
    // A lower bound, as only the notices about the relay and about b are expected by name here.
    EXPECT_GE(a.notices(), 2u) << "the relay itself and the other client";
}

TEST(QuicRelayNode, AnOpeningWithAnotherConnectionsBindingIsRefused) {
    QuicRelayOptions options;
    options.node = relay_options(1);
    auto relay = QuicRelay::start(std::move(options));
    ASSERT_TRUE(relay);
    QuicClient a(63, **relay);
    QuicClient b(64, **relay);
    a.binding = b.binding;  // a's opening names b's connection
    // Taken before the opening is sent, so the last check can show that the refused opening
    // brought neither an answer nor a notice.
    const auto sent = a.connection->incoming().size();
    const auto opening = opening_envelope(a.identity, *a.binding, a.challenge);
    ASSERT_TRUE(a.connection->send_uni(opening));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The relay handles the opening in its own time, so the test polls for the refusal, for up to
    // 5 s. Only once it is recorded does an unchanged stream count say anything.
    while ((*relay)->node().refusals().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ((*relay)->node().refusals().size(), 1u);
    EXPECT_EQ((*relay)->node().refusals()[0].kind, RefusalKind::Handshake);
    EXPECT_EQ(a.connection->incoming().size(), sent);
}

}  // namespace
}  // namespace korvane::testbed::relay_node
