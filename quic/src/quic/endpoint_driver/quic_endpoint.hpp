// The client endpoint over real UDP: one socket shared by every connection,
// and the endpoint driver, the task that reads datagrams from the socket
// (32 messages per call, bounded per pass by the work limiter), routes them
// to their connections' drivers, answers the rest statelessly and hands the
// engine endpoint the events connections send back. The relay transport
// creates it, stores its client configuration and starts connections on it.
//
// Endpoint references: every QuicEndpoint counts one. The driver runs while
// a reference or a connection remains; once it ends (both gone, or a socket
// error) connecting fails with EndpointStopping and every connection ends
// with "endpoint driver future was dropped".
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>

#include "platform/runtime/notify.hpp"
#include "quic/coding/packet_buffer_pool.hpp"
#include "quic/config/endpoint_settings.hpp"
#include "quic/driver/connection_driver.hpp"
#include "quic/endpoint/client_settings.hpp"
#include "quic/endpoint/endpoint.hpp"
#include "quic/endpoint_driver/work_limiter.hpp"
#include "quic/errors/connect_error.hpp"
#include "quic/runtime/runtime_binding.hpp"

namespace korvane::quic::endpoint_driver {

inline constexpr std::string_view kEndpointTarget = "vaskel::endpoint";
// Endpoint events handled per pass at most.
inline constexpr std::size_t kEndpointEventsPerPass = 160;
// Messages per receive call; the receive buffer holds this many chunks.
inline constexpr std::size_t kReceiveChunks = 32;
// The largest datagram a receive chunk is sized for.
inline constexpr std::size_t kMaxReceiveDatagram = 65'536;
// Pooled receive areas at most (each one chunk: with coalescing, up to 64
// datagrams); datagrams stay where the socket put them while viewed.
inline constexpr std::size_t kReceiveAreas = 2 * kReceiveChunks;

struct EndpointState {
    std::shared_ptr<runtime::UdpSocket> socket;
    std::unique_ptr<Endpoint> engine;
    bool ipv6 = false;
    std::optional<runtime::Waker> driver_waker;
    bool driver_lost = false;
    std::optional<platform::runtime::mpsc::Receiver<driver::EndpointEventMessage>> endpoint_events;
    std::optional<driver::EndpointOutbox> endpoint_event_sender;
    std::unordered_map<std::size_t, driver::InboxSender> connection_senders;
    // The connections this endpoint started, by index: after a receive
    // call the endpoint runs a pass of each one that took datagrams
    // itself (drive_connection_after_batch) rather than waking its task.
    std::unordered_map<std::size_t, std::weak_ptr<driver::ConnectionShared>> connection_drivers;
    // The connections that took datagrams of the receive call at hand, with
    // those datagrams, each driven once after the call's last datagram. The
    // first `batch_receiver_count` entries are in use; the others keep their
    // room for the next call.
    struct BatchReceiver {
        std::size_t index = 0;
        std::vector<ConnectionInput> inputs;
    };
    std::vector<BatchReceiver> batch_receivers;
    std::size_t batch_receiver_count = 0;
    // The socket receives into pooled areas, one per message, and the
    // engine takes each datagram as a view of its area. Only while every
    // pooled area is still viewed does a message go to its chunk of
    // `receive_buffer`, and its datagrams are copied into `receive_pool`.
    PacketBufferPool receive_area_pool{kReceiveAreas};
    std::array<std::shared_ptr<std::vector<std::uint8_t>>, kReceiveChunks> receive_areas;
    std::vector<std::uint8_t> receive_buffer;
    PacketBufferPool receive_pool;
    WorkLimiter receive_limiter;
    std::shared_ptr<runtime::RuntimeBinding> runtime;
};

struct EndpointShared {
    std::mutex mutex;
    EndpointState state;
    std::atomic<std::uint64_t> reference_count{1};
    platform::runtime::Notify driver_notify;
    runtime::Waker driver_self_waker = runtime::Waker::for_notify(driver_notify);
};

class QuicEndpoint {
public:
    // Takes ownership of `socket_fd` (a bound UDP socket of either family;
    // closed on failure) and starts the endpoint driver on the binding's
    // runtime.
    static runtime::IoResult<QuicEndpoint> create_endpoint(
        std::shared_ptr<const EndpointSettings> settings, int socket_fd,
        std::shared_ptr<runtime::RuntimeBinding> runtime,
        std::shared_ptr<udp::SocketOps> ops = udp::system_socket_ops());

    QuicEndpoint(const QuicEndpoint& other);
    QuicEndpoint(QuicEndpoint&& other) noexcept = default;
    QuicEndpoint& operator=(const QuicEndpoint&) = delete;
    QuicEndpoint& operator=(QuicEndpoint&&) = delete;
    // release_endpoint_reference.
    ~QuicEndpoint();

    // Replaces any earlier default client configuration.
    void set_default_client_config(ClientSettings config) { default_client_config_ = std::move(config); }
    const std::optional<ClientSettings>& default_client_config() const { return default_client_config_; }
    // Starts a connection with the default client configuration. An IPv4
    // address on an IPv6 socket is reached as ::ffff:a.b.c.d.
    std::expected<driver::ConnectingFuture, QuicConnectError> connect_with_config(const asio::ip::udp::endpoint& remote,
                                                                                  std::string_view server_name) const;
    runtime::IoResult<asio::ip::udp::endpoint> endpoint_local_address() const;

    // For tests.
    EndpointShared& shared() const { return *shared_; }

private:
    QuicEndpoint(std::shared_ptr<EndpointShared> shared, std::shared_ptr<runtime::RuntimeBinding> runtime)
        : shared_(std::move(shared)), runtime_(std::move(runtime)) {}

    std::shared_ptr<EndpointShared> shared_;
    std::shared_ptr<runtime::RuntimeBinding> runtime_;
    std::optional<ClientSettings> default_client_config_;
};

// What one pass of the endpoint driver ended with.
struct EndpointDriveOutcome {
    enum class Kind : std::uint8_t { Pending, MoreWork, Finished };
    Kind kind = Kind::Pending;
    std::error_code io_error;
};
EndpointDriveOutcome drive_endpoint(EndpointShared& shared);
platform::runtime::Task<void> run_endpoint_driver(std::shared_ptr<EndpointShared> shared);
// The driver task is gone: connecting now fails and every connection's
// inbox closes.
void stop_endpoint_driver(EndpointShared& shared);
void release_endpoint_reference(EndpointShared& shared);

}  // namespace korvane::quic::endpoint_driver
