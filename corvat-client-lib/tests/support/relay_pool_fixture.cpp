/*
 * Lets a test hold or fail the step before a connection, while the connection itself is real QUIC
 * with the settings of the given config. A preparation is counted before it waits, so a test can
 * watch prepared() and then release it.
 */
#include "support/relay_pool_fixture.hpp"

#include "testbed/net/udp_socket.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::test {

rt::Task<std::expected<void, std::string>> CommandedConnector::prepare_underlay(std::string relay) {
    ++prepared_;
    {
        // The inner scope frees the mutex before the coroutine can suspend.
        std::lock_guard guard(lock_);
        relays_.push_back(relay);
    }
    if (hold_) co_await release_.notified();
    // Checked after the wait, so a held preparation can still end in an error.
    if (failure_) co_return std::unexpected(*failure_);
    co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<relay::transport::RelayQuicClient, std::string>> CommandedConnector::connect(
    std::string relay, std::shared_ptr<const relay::config::NetworkConfig> config) {
    auto client = co_await relay::transport::connect_relay(config->quic, std::move(relay));
    if (!client) co_return std::unexpected(client.error().message());
    co_return std::move(*client);
}

std::string unused_loopback_address() {
    auto socket = testbed::net::UdpSocket::bind(testbed::net::SocketAddress::loopback_v4());
    EXPECT_TRUE(socket);
    return socket ? socket->local_address().to_string() : std::string("127.0.0.1:9");
}

}  // namespace korvane::corvat::test
