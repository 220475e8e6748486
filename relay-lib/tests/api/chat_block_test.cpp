/*
 * Builds chat blocks through a real client and opens them with the recipient's identity, with a
 * fake route source in place of the network. The client works on the fixture's two key caches, so
 * a test can fill them beforehand or count their entries afterwards. Each build or refresh asks
 * the fake for a block over its current route, and a test steers the answer by changing that route
 * between calls. The fake also notes the difficulty and the original route of a request, which
 * shows what the client passed on.
 */
#include "relay/api/chat_block.hpp"

#include <gtest/gtest.h>

#include "crypto/test_peers.hpp"
#include "relay/crypto/sealed_payload.hpp"

namespace korvane::relay::api {
namespace {

// Stands in for the circuit pool: builds an unmined block on a route it
// chooses, and records what it was asked for.
class FakeCircuits : public api::RouteBlockSource {
public:
    std::vector<std::uint8_t> route{1, 2, 3};
    int calls = 0;
    // A call without an original route leaves the earlier value here, so read it straight after
    // the call it belongs to.
    std::optional<std::vector<std::uint8_t>> last_original_route;
    pow::Difficulty last_difficulty;

    std::expected<api::RouteBlock, std::string> create_route_block(
        std::string_view, std::vector<std::uint8_t> payload, const pow::Difficulty& difficulty,
        const crypto::IdentityKey& identity, std::optional<std::span<const std::uint8_t>> original_route) override {
        ++calls;
        last_difficulty = difficulty;
        // The span borrows the caller's bytes, so they are copied to stay readable after the call
        // returns.
        if (original_route) last_original_route.emplace(original_route->begin(), original_route->end());
        // The route is copied into the block and again into the result, which keeps the member
        // intact for the next call and lets the caller compare routes.
        auto block = wire::Block::create(0, {}, difficulty, {route}, std::move(payload), identity.text());
        return api::RouteBlock{std::move(block), route};
    }
};

class ChatBlockTest : public ::testing::Test {
protected:
    const crypto::IdentityKey local = crypto::testing::seeded_identity(1);
    const crypto::IdentityKey peer = crypto::testing::seeded_identity(2);
    const crypto::X25519Secret local_secret = crypto::ed25519_secret_to_x25519(local);
    const crypto::X25519PublicKey local_public = crypto::x25519_public_key(local_secret);
    SessionKeyCache session_keys;
    X25519KeyCache x25519_keys;
    FakeCircuits circuits;
    // Built from the members above, which must stay declared before it because members are
    // initialised in declaration order.
    ChatBlockClient client{session_keys, x25519_keys, local_secret, local_public, circuits};

    ChatMessage message() const {
        return ChatMessage{.id = "m1", .sender = local.text(), .body = std::string("hello")};
    }
};

TEST_F(ChatBlockTest, PeerOpensTheMessageWithTheAcknowledgementRequest) {
    // The bytes print in this order as the hyphenated text expected below: 0f 8f ad 5b becomes
    // "0f8fad5b".
    const AckToken token{0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f,
                         0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e};
    // Differs from the fake's route {1, 2, 3}. A build accepts that and just hands the original
    // route on, whereas a refresh refuses a changed route.
    const std::vector<std::uint8_t> original{9, 9};
    auto built = build_chat_block(client, peer.text(), message(), token, local, original);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(circuits.last_difficulty, kRefreshDifficulty);
    EXPECT_EQ(circuits.last_original_route, original);

    auto opened = crypto::open_as_identity(peer, built->block.data);
    ASSERT_TRUE(opened);
    auto payload = parse_message_payload(*opened);
    ASSERT_TRUE(payload);
    EXPECT_TRUE(payload->rack);
    EXPECT_EQ(payload->ack, "0f8fad5b-d9cb-469f-a165-70867728950e");
    auto chat = decode_chat_message(*payload->msg);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->body, ChatBody(std::string("hello")));

    // Without a token the payload neither asks for an acknowledgement nor carries an id for one.
    auto plain = build_chat_block(client, peer.text(), message(), std::nullopt, local, std::nullopt);
    ASSERT_TRUE(plain);
    // The view borrows the opened bytes, which therefore outlive it.
    const auto bytes = *crypto::open_as_identity(peer, plain->block.data);
    auto unacked = parse_message_payload(bytes);
    ASSERT_TRUE(unacked);
    EXPECT_FALSE(unacked->rack);
    EXPECT_FALSE(unacked->ack);
}

TEST_F(ChatBlockTest, KeyCachesFillOnceAndAreUsedFirst) {
    // The first build for a target leaves one entry in each cache, filed under the target's text.
    ASSERT_TRUE(build_chat_block(client, peer.text(), message(), std::nullopt, local, std::nullopt));
    EXPECT_EQ(session_keys.size(), 1u);
    EXPECT_EQ(x25519_keys.size(), 1u);

    // A target that does not parse is refused and caches nothing.
    auto refused = build_chat_block(client, "not an identity", message(), std::nullopt, local, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to parse target public key for encryption");
    EXPECT_EQ(session_keys.size(), 1u);
    EXPECT_EQ(x25519_keys.size(), 1u);

    // A cached session key is used without parsing the target text.
    session_keys.insert("alias", *session_keys.find(peer.text()));
    auto by_session = build_chat_block(client, "alias", message(), std::nullopt, local, std::nullopt);
    ASSERT_TRUE(by_session);
    // "alias" is no identity text, so the peer can open this block only because the session key
    // came from the cache.
    EXPECT_TRUE(crypto::open_as_identity(peer, by_session->block.data));

    // A cached X25519 key gives a session key without parsing either.
    x25519_keys.insert("x-only", crypto::ed25519_public_to_x25519(peer.public_key()));
    auto by_x25519 = build_chat_block(client, "x-only", message(), std::nullopt, local, std::nullopt);
    ASSERT_TRUE(by_x25519);
    // The session key made from the cached X25519 key is itself stored under the same target text.
    EXPECT_TRUE(session_keys.find("x-only"));
    EXPECT_TRUE(crypto::open_as_identity(peer, by_x25519->block.data));
}

TEST_F(ChatBlockTest, RefreshKeepsThePayloadAndTheRoute) {
    auto built = build_chat_block(client, peer.text(), message(), std::nullopt, local, std::nullopt);
    ASSERT_TRUE(built);
    const auto data = built->block.data;
    // The fake still answers with the route the block was built on, so the refresh goes through.
    auto refreshed = refresh_block_timestamp(client, built->block, peer.text(), circuits.route, local);
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(refreshed->data, data);
    EXPECT_EQ(circuits.last_original_route, circuits.route);

    // Copied before the fake moves on. The refresh then asks for {1, 2, 3}, is given {4, 5, 6} and
    // must fail rather than return a block on another route.
    const std::vector<std::uint8_t> old_route = circuits.route;
    circuits.route = {4, 5, 6};
    auto moved = refresh_block_timestamp(client, built->block, peer.text(), old_route, local);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "routed block changed circuits while refreshing its timestamp");
}

}  // namespace
}  // namespace korvane::relay::api
