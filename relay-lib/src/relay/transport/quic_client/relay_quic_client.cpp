#include "relay/transport/quic_client/relay_quic_client.hpp"

#include "platform/logging/logger.hpp"
#include "quic/udp/datagrams.hpp"
#include "relay/transport/batched_uni_sender/batched_uni_sender.hpp"
#include "relay/transport/quic_client/client_errors.hpp"
#include "relay/transport/quic_client/quic_config.hpp"

namespace korvane::relay::transport {

namespace {

using platform::logging::field;
using quic::endpoint_driver::QuicEndpoint;

std::atomic<std::uint64_t> live_connections{0};
std::atomic<std::uint64_t> installed_connections{0};

// The application close of an orderly shutdown.
constexpr std::uint64_t kClosedCode = 0;
constexpr std::string_view kClosedReason = "closed";

asio::ip::udp::endpoint wildcard(bool ipv6) {
    return {ipv6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0};
}

std::expected<QuicEndpoint, AnyError> create_dual_family_endpoint(const ClientEnvironment& environment) {
    auto v4 = create_client_udp_socket(wildcard(false), environment);
    if (v4) return std::move(*v4);
    KLOG_DEBUG(kQuicClientTarget, "IPv4 QUIC client endpoint creation failed; trying IPv6",
               field("error", v4.error().message()));
    return create_client_udp_socket(wildcard(true), environment);
}

}  // namespace

RelayConnectionGuard::RelayConnectionGuard() {
    live_connections.fetch_add(1, std::memory_order_relaxed);
    installed_connections.fetch_add(1, std::memory_order_relaxed);
}

RelayConnectionGuard::~RelayConnectionGuard() {
    live_connections.fetch_sub(1, std::memory_order_relaxed);
}

std::uint64_t live_relay_connections() {
    return live_connections.load(std::memory_order_relaxed);
}

std::uint64_t relay_connections_installed() {
    return installed_connections.load(std::memory_order_relaxed);
}

std::expected<RelayQuicClient, AnyError> create_client_endpoint(quic::ClientSettings client_config,
                                                                ClientEnvironment environment) {
    auto endpoint = create_dual_family_endpoint(environment);
    if (!endpoint) return std::unexpected(endpoint.error());
    endpoint->set_default_client_config(client_config);
    RelayQuicClient client{
        .endpoint = std::nullopt,
        .observer_cell = std::make_shared<CompletionObserverCell>(),
        .client_config = std::move(client_config),
        .connection = std::nullopt,
        .completion_observer = nullptr,
        .batched_sender = nullptr,
        .attached_guard = nullptr,
        .connection_guard = nullptr,
        .environment = std::move(environment),
    };
    client.endpoint.emplace(std::move(*endpoint));
    return client;
}

std::expected<RelayQuicClient, AnyError> create_relay_quic_client(const config::QuicConfig& settings,
                                                                  ClientEnvironment environment) {
    if (auto checked = config::validate_quic_config(settings); !checked) {
        return std::unexpected(AnyError(InvalidQuicSettings{std::move(checked.error())}));
    }
    auto transport = new_quic_transport_config(settings, settings.flow_control.connection_receive_window_bytes,
                                               settings.send_window);
    return create_client_endpoint(build_quic_client_config(std::move(transport)), std::move(environment));
}

std::expected<QuicEndpoint, AnyError> endpoint_for_address_family(const QuicEndpoint& endpoint,
                                                                  const asio::ip::udp::endpoint& remote,
                                                                  const ClientEnvironment& environment) {
    const auto local = endpoint.endpoint_local_address();
    const bool remote_v6 = remote.address().is_v6();
    if (!local || local->address().is_v6() == remote_v6) return QuicEndpoint(endpoint);
    auto fresh = create_client_udp_socket(wildcard(remote_v6), environment);
    if (!fresh) return std::unexpected(fresh.error());
    fresh->set_default_client_config(endpoint.default_client_config() ? *endpoint.default_client_config()
                                                                      : default_relay_client_config());
    return std::move(*fresh);
}

platform::runtime::Task<AttemptOutcome> connect_relay_address(QuicEndpoint endpoint, asio::ip::udp::endpoint remote) {
    auto connecting = endpoint.connect_with_config(remote, kRelayServerName);
    if (!connecting) co_return std::unexpected(AnyError(connecting.error()));
    auto connected = co_await std::move(*connecting).connected();
    if (!connected) co_return std::unexpected(AnyError(connected.error()));
    ConnectedRelay relay;
    relay.connection.emplace(std::move(*connected));
    relay.endpoint.emplace(std::move(endpoint));
    relay.remote = remote;
    co_return relay;
}

void spawn_connect_attempt(platform::runtime::TaskSet<AttemptOutcome>& attempts, QuicEndpoint endpoint,
                           asio::ip::udp::endpoint remote) {
    attempts.spawn(connect_relay_address(std::move(endpoint), remote));
}

void install_relay_connection(RelayQuicClient& client, quic::driver::QuicConnectionHandle connection) {
    client.observer_cell = std::make_shared<CompletionObserverCell>();
    client.completion_observer.reset();
    client.batched_sender.reset();
    // Only the session batch protocol gets an observer, and with it a sender.
    if (auto observer = new_send_completion_observer(connection, client.observer_cell)) {
        client.completion_observer = std::make_shared<const SendCompletionObserver>(std::move(*observer));
        client.batched_sender = new_batched_uni_sender(connection, client.completion_observer);
    }
    client.connection = std::move(connection);
    client.attached_guard.reset();
    client.connection_guard = std::make_shared<RelayConnectionGuard>();
}

bool relay_connection_is_open(const RelayQuicClient& client) {
    return client.connection && !client.connection->connection_close_reason();
}

std::optional<quic::QuicConnectionError> relay_connection_close_reason(const RelayQuicClient& client) {
    if (!client.connection) return std::nullopt;
    return client.connection->connection_close_reason();
}

void close_quic_transport(RelayQuicClient& client) {
    if (!client.connection) return;
    const quic::driver::QuicConnectionHandle& connection = *client.connection;
    if (!connection.connection_close_reason()) {
        const quic::ConnectionCounters stats = connection.connection_stats();
        KLOG_INFO(kQuicClientTarget, "QUIC transport closing",
                  field("stable_connection_id", connection.stable_connection_id()),
                  field("remote_address", quic::udp::socket_address_text(connection.connection_remote_address())),
                  field("round_trip_micros", stats.path.rtt.as_micros()),
                  field("congestion_window_bytes", stats.path.congestion_window),
                  field("congestion_events", stats.path.congestion_events),
                  field("sent_packets", stats.path.sent_packets), field("lost_packets", stats.path.lost_packets),
                  field("sent_bytes", stats.udp_tx.bytes), field("received_bytes", stats.udp_rx.bytes));
    }
    const auto* reason = reinterpret_cast<const std::uint8_t*>(kClosedReason.data());
    connection.close_connection(quic::VarInt::from_u32(kClosedCode), std::span(reason, kClosedReason.size()));
}

}  // namespace korvane::relay::transport
