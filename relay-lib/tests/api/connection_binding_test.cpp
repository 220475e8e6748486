// The channel binding of a live relay connection, against the testbed's
// relay on loopback, which computes its own exporters for both session
// versions when its handshake completes: the four session protocols, two
// connections, a relay that negotiates another protocol, and a connection
// without one.
#include "relay/api/connection_binding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/relay_client.hpp"

namespace korvane::relay::api {
namespace {

using test::start_relay;

std::vector<std::uint8_t> bytes_of(const ChannelBinding& binding) {
    return {binding.begin(), binding.end()};
}

testbed::server::Scenario choosing(std::vector<std::string> alpn) {
    testbed::server::Scenario scenario;
    scenario.alpn = std::move(alpn);
    return scenario;
}

// The binding of a connection still in its handshake.
platform::runtime::Task<std::expected<ChannelBinding, ChannelBindingError>> bind_while_connecting(
    transport::RelayQuicClient* client, asio::ip::udp::endpoint remote) {
    auto connecting = client->endpoint->connect_with_config(remote, "relay");
    if (!connecting) {
        ADD_FAILURE() << connecting.error().to_string();
        co_return std::unexpected(ChannelBindingError::Exporter);
    }
    co_return channel_exporter_binding(connecting->handle());
}

class ConnectionBindingTest : public test::RelayClientTest {
protected:
    // The binding of a new connection to `relay`, and the relay's record of it.
    std::pair<std::expected<ChannelBinding, ChannelBindingError>, testbed::server::ConnectionRecord> bind(
        const testbed::relay::TestRelay& relay, std::size_t ordinal) {
        if (!connect(relay)) return {std::unexpected(ChannelBindingError::Exporter), {}};
        const auto record = relay.wait_handshake(ordinal);
        EXPECT_TRUE(record && record->handshake_completed);
        return {channel_exporter_binding(*client_->connection), record.value_or(testbed::server::ConnectionRecord{})};
    }
};

TEST_F(ConnectionBindingTest, EqualsTheRelaysValueForEachSessionProtocol) {
    const struct {
        const char* alpn;
        bool version_168;
    } rows[] = {
        {"pirvola-session-batch-v1", false},
        {"pirvola-session-v2", false},
        {"pirvola-session-v2-0.1.169", false},
        {"pirvola-session-v2-0.1.168", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.alpn);
        auto relay = start_relay(choosing({row.alpn}));
        ASSERT_TRUE(relay);
        const auto [binding, record] = bind(*relay, 0);
        EXPECT_EQ(record.alpn, row.alpn);
        ASSERT_TRUE(binding);
        ASSERT_TRUE(record.exporters);
        // Context 00 01 A8 for the 0.1.168 protocol, 00 01 A9 for the others.
        const auto& chosen = row.version_168 ? record.exporters->version_168 : record.exporters->version_169;
        const auto& other = row.version_168 ? record.exporters->version_169 : record.exporters->version_168;
        EXPECT_EQ(bytes_of(*binding), chosen);
        EXPECT_NE(bytes_of(*binding), other);
    }
}

TEST_F(ConnectionBindingTest, DiffersBetweenTwoConnections) {
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    const auto [first, first_record] = bind(*relay, 0);
    const auto [second, second_record] = bind(*relay, 1);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    ASSERT_TRUE(first_record.exporters && second_record.exporters);
    EXPECT_EQ(bytes_of(*first), first_record.exporters->version_169);
    EXPECT_EQ(bytes_of(*second), second_record.exporters->version_169);
}

TEST_F(ConnectionBindingTest, AnotherProtocolIsNotASessionProtocol) {
    auto relay = start_relay(choosing({"hq-29"}));
    ASSERT_TRUE(relay);
    const auto [binding, record] = bind(*relay, 0);
    EXPECT_EQ(record.alpn, "hq-29");
    ASSERT_FALSE(binding);
    EXPECT_EQ(binding.error(), ChannelBindingError::SessionProtocolNotNegotiated);
}

TEST_F(ConnectionBindingTest, WithoutANegotiatedProtocolThereIsNoBinding) {
    // Before the handshake has chosen a protocol.
    auto silent = test::silent_relay();
    ASSERT_TRUE(silent);
    ASSERT_EQ(make(transport::builtin_default_quic_settings()), "");
    auto early = runtime_.block_on(bind_while_connecting(&*client_, test::udp_address(silent->address())));
    ASSERT_TRUE(early);
    ASSERT_FALSE(*early);
    EXPECT_EQ(early->error(), ChannelBindingError::SessionProtocolNotNegotiated);

    // A relay that chooses none never becomes a connection to bind.
    auto relay = start_relay(choosing({}));
    ASSERT_TRUE(relay);
    auto connected = runtime_.block_on(test::connect_to(&*client_, test::udp_address(relay->address())));
    ASSERT_TRUE(connected);
    EXPECT_EQ(*connected, "the cryptographic handshake failed: error 120: no application protocol negotiated");
}

}  // namespace
}  // namespace korvane::relay::api
