// Connecting a relay client to a relay: the host text is resolved, and
// handshakes to its addresses race with a fixed stagger. Addresses of the
// endpoint's own family go first (the resolver's order kept within each
// family); an attempt starts 250 ms after the previous one while others
// still run, or at once when none does; the first handshake to complete wins
// and every other attempt is aborted. Abandoning the call aborts every
// attempt it started and leaves the client as it was.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"
#include "relay/config/quic_settings.hpp"
#include "relay/errors/any_error.hpp"
#include "relay/transport/quic_client/relay_quic_client.hpp"

namespace korvane::relay::transport {

// Between the starts of two attempts while the earlier one still runs.
inline constexpr std::chrono::milliseconds kConnectAttemptStagger{250};

// One address to try, with the endpoint to try it from.
struct ConnectAttempt {
    quic::endpoint_driver::QuicEndpoint endpoint;
    asio::ip::udp::endpoint remote;
};

// A copy of the client's endpoint for an address of its family, else a new
// endpoint of the address's family.
std::expected<ConnectAttempt, AnyError> prepare_connect_attempt(const RelayQuicClient& client,
                                                                const asio::ip::udp::endpoint& remote);

// Races handshakes to `addresses` and installs the winner in `client`, which
// then also keeps the winner's endpoint. Fails with the newest failure, or
// "Could not connect to any address" for an empty list. `clock` times the
// stagger.
platform::runtime::Task<std::expected<void, AnyError>> connect_relay_addresses(
    RelayQuicClient& client, std::vector<asio::ip::udp::endpoint> addresses,
    std::shared_ptr<platform::runtime::Clock> clock);
// The same on the system clock. (No default arguments on coroutines: g++ 12
// destroys such an argument twice.)
inline platform::runtime::Task<std::expected<void, AnyError>> connect_relay_addresses(
    RelayQuicClient& client, std::vector<asio::ip::udp::endpoint> addresses) {
    return connect_relay_addresses(client, std::move(addresses), platform::runtime::system_clock());
}

// The addresses of a host text: a socket address as written, else a host
// name and a port after the last colon, resolved on the blocking pool in the
// resolver's order.
platform::runtime::Task<std::expected<std::vector<asio::ip::udp::endpoint>, AnyError>> resolve_relay_host(
    std::string host);

// A new client from `settings`, connected to `host` (a host name or address,
// a colon and a port).
platform::runtime::Task<std::expected<RelayQuicClient, AnyError>> connect_relay(
    config::QuicConfig settings, std::string host, ClientEnvironment environment,
    std::shared_ptr<platform::runtime::Clock> clock);
inline platform::runtime::Task<std::expected<RelayQuicClient, AnyError>> connect_relay(config::QuicConfig settings,
                                                                                       std::string host) {
    return connect_relay(std::move(settings), std::move(host), ClientEnvironment{}, platform::runtime::system_clock());
}

}  // namespace korvane::relay::transport
