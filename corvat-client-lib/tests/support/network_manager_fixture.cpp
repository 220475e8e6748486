#include "support/network_manager_fixture.hpp"

#include "relay/transport/quic_client/connect_race.hpp"
#include "relay/transport/quic_client/quic_config.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::test {
namespace {

rt::Task<std::optional<relay::transport::RelayQuicClient>> connect_client(std::string host) {
    auto client =
        co_await relay::transport::connect_relay(relay::transport::builtin_default_quic_settings(), std::move(host));
    if (!client) {
        ADD_FAILURE() << client.error().message();
        co_return std::nullopt;
    }
    co_return std::move(*client);
}

}  // namespace

std::shared_ptr<network::connection::RelayConnection> LoopbackRelays::connect(std::uint64_t latency_ms) {
    auto relay = testbed::relay::TestRelay::start({});
    if (!relay) {
        ADD_FAILURE() << "test relay did not start";
        return nullptr;
    }
    const std::string address = (*relay)->address().to_string();
    relays_.push_back(std::move(*relay));
    auto client = network_.block_on(connect_client(address));
    if (!client || !*client) return nullptr;
    auto connection = std::make_shared<network::connection::RelayConnection>();
    connection->channel_view.connection = address;
    connection->channel_view.transport = std::make_shared<network::connection::RelayTransport>(std::move(**client));
    connection->connect_latency_ms = latency_ms;
    clients_.push_back(connection->channel_view.transport);
    return connection;
}

}  // namespace korvane::corvat::test
