// The relay client's QUIC transport to one relay (`RelayQuicClient`): made
// from the QUIC settings with its own client endpoint, given a connection
// once an attempt has won (`install_relay_connection`), and closed in order
// (`close_quic_transport`). The relay connection pool keeps one per relay;
// one owner uses it at a time, while the endpoint, the connection and the
// observer cell are shared handles other tasks may hold.
//
// Also here: one connection attempt to one address, and the endpoint an
// address of the other family needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "platform/runtime/task.hpp"
#include "platform/runtime/task_set.hpp"
#include "quic/driver/connection_handle.hpp"
#include "quic/endpoint/client_settings.hpp"
#include "quic/endpoint_driver/quic_endpoint.hpp"
#include "relay/config/quic_settings.hpp"
#include "relay/errors/any_error.hpp"
#include "relay/transport/completion_observer/completion_observer.hpp"
#include "relay/transport/quic_client/client_socket.hpp"

namespace korvane::relay::transport {

inline constexpr std::string_view kQuicClientTarget = "relay_lib::transport::quic_client";

// Held while a relay connection is installed somewhere: the process-wide
// count of live relay connections goes down when the last holder lets go.
class RelayConnectionGuard {
public:
    RelayConnectionGuard();
    ~RelayConnectionGuard();
    RelayConnectionGuard(const RelayConnectionGuard&) = delete;
    RelayConnectionGuard& operator=(const RelayConnectionGuard&) = delete;
};

// Relay connections installed and not yet let go, and installed ever.
std::uint64_t live_relay_connections();
std::uint64_t relay_connections_installed();

// The batched sender of a connection that negotiated the session batch
// protocol.
class BatchedUniSender;

struct RelayQuicClient {
    // Always set: bound to a wildcard address with an ephemeral port, with
    // `client_config` as its default; replaced when an attempt on an
    // endpoint of the other family wins.
    std::optional<quic::endpoint_driver::QuicEndpoint> endpoint;
    // Handed to the connection's completion observer; a fresh one with
    // every installed connection.
    std::shared_ptr<CompletionObserverCell> observer_cell;
    quic::ClientSettings client_config;
    std::optional<quic::driver::QuicConnectionHandle> connection;
    // None unless the relay negotiated the session batch protocol. Shared
    // with the batched sender, which offers it the streams it writes.
    std::shared_ptr<const SendCompletionObserver> completion_observer;
    // The connection's batched sender: made with every installed connection
    // that negotiated the session batch protocol, none otherwise.
    std::shared_ptr<BatchedUniSender> batched_sender;
    // Attached to the current connection by the connection's users; emptied
    // with every installed connection.
    std::shared_ptr<void> attached_guard;
    std::shared_ptr<RelayConnectionGuard> connection_guard;
    // How new sockets for this client are made.
    ClientEnvironment environment;
};

// A client endpoint on 0.0.0.0:0, else (with a debug event) on [::]:0, with
// `client_config` as its default; no connection yet.
std::expected<RelayQuicClient, AnyError> create_client_endpoint(quic::ClientSettings client_config,
                                                                ClientEnvironment environment = {});

// Checks the settings (their text is the error; no socket is opened), then
// builds the transport and client configurations and the client endpoint.
std::expected<RelayQuicClient, AnyError> create_relay_quic_client(const config::QuicConfig& settings,
                                                                  ClientEnvironment environment = {});

// `endpoint` itself when its local address is of `remote`'s family or cannot
// be read; otherwise a new endpoint on the wildcard address of that family
// with a copy of `endpoint`'s default client configuration (the built-in
// one when it has none).
std::expected<quic::endpoint_driver::QuicEndpoint, AnyError> endpoint_for_address_family(
    const quic::endpoint_driver::QuicEndpoint& endpoint, const asio::ip::udp::endpoint& remote,
    const ClientEnvironment& environment = {});

// A finished handshake: the connection, the endpoint it runs on and the
// address it reached. Both handles are always set; they are optional only
// because a task's result must have an empty state.
struct ConnectedRelay {
    std::optional<quic::driver::QuicConnectionHandle> connection;
    std::optional<quic::endpoint_driver::QuicEndpoint> endpoint;
    asio::ip::udp::endpoint remote;
};
using AttemptOutcome = std::expected<ConnectedRelay, AnyError>;

// Connects `endpoint` to `remote` as server "relay" with the endpoint's
// default client configuration and waits for the handshake. A start or
// handshake failure is the engine's error.
platform::runtime::Task<AttemptOutcome> connect_relay_address(quic::endpoint_driver::QuicEndpoint endpoint,
                                                              asio::ip::udp::endpoint remote);

// Starts `connect_relay_address` as a task of `attempts`.
void spawn_connect_attempt(platform::runtime::TaskSet<AttemptOutcome>& attempts,
                           quic::endpoint_driver::QuicEndpoint endpoint, asio::ip::udp::endpoint remote);

// Makes a freshly connected connection the client's current one, releasing
// the previous connection with its observer, batched sender and guards. A
// connection that negotiated the session batch protocol gets an observer
// and a batched sender that offers it its streams.
void install_relay_connection(RelayQuicClient& client, quic::driver::QuicConnectionHandle connection);

bool relay_connection_is_open(const RelayQuicClient& client);
// The terminal error; none without a connection or while it is open.
std::optional<quic::QuicConnectionError> relay_connection_close_reason(const RelayQuicClient& client);

// Closes the current connection with code 0 and reason "closed", logging
// "QUIC transport closing" with its statistics when it was still open. The
// handle stays, so the client reads as not open afterwards.
void close_quic_transport(RelayQuicClient& client);

}  // namespace korvane::relay::transport
