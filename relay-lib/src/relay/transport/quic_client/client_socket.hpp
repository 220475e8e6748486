// The client UDP socket of relay connections and the QUIC endpoint on it:
// IPv6 sockets are made dual-stack where the system allows, the receive
// buffer is raised to 512 KiB when smaller, and the endpoint runs on the
// calling thread's asynchronous runtime.
//
// The socket's creation and its option calls go through `ClientSocketOps`,
// so that tests can refuse IPv4 or cap the receive buffer without touching
// the host's settings.
#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <system_error>

#include <asio/ip/udp.hpp>

#include "platform/runtime/clock.hpp"
#include "quic/endpoint_driver/quic_endpoint.hpp"
#include "relay/errors/any_error.hpp"

namespace korvane::relay::transport {

inline constexpr std::string_view kClientSocketTarget = "relay_lib::transport::quic_client::client_socket";

// The receive buffer asked of the system for every client socket.
inline constexpr int kRequestedReceiveBufferBytes = 524'288;
// What Linux reports once it granted the request in full (it doubles the
// value for its own bookkeeping); less means the system capped it.
inline constexpr int kGrantedReceiveBufferBytes = 2 * kRequestedReceiveBufferBytes;

class ClientSocketOps {
public:
    virtual ~ClientSocketOps() = default;
    // A non-blocking, close-on-exec UDP socket of `family`.
    virtual std::expected<int, std::error_code> open_udp_socket(int family);
    // getsockopt and setsockopt with an int value.
    virtual std::expected<int, std::error_code> get_int_option(int fd, int level, int name);
    virtual std::expected<void, std::error_code> set_int_option(int fd, int level, int name, int value);
};

// The real system calls.
std::shared_ptr<ClientSocketOps> system_client_socket_ops();

// What client sockets and endpoints are made with: the system calls, and
// the clock the endpoint's QUIC timers run on.
struct ClientEnvironment {
    std::shared_ptr<ClientSocketOps> ops = system_client_socket_ops();
    std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::system_clock();
};

// A client-only QUIC endpoint on a new UDP socket bound to `bind`. Fails with
// the system's error (`SocketIoError`) or "No async runtime found" when the
// calling thread belongs to no runtime; the socket is closed on failure.
std::expected<quic::endpoint_driver::QuicEndpoint, AnyError> create_client_udp_socket(
    const asio::ip::udp::endpoint& bind, const ClientEnvironment& environment = {});

}  // namespace korvane::relay::transport
