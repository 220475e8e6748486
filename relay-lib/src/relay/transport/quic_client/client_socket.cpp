#include "relay/transport/quic_client/client_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/logging/logger.hpp"
#include "quic/config/endpoint_settings.hpp"
#include "quic/runtime/runtime_binding.hpp"
#include "relay/transport/quic_client/client_errors.hpp"

namespace korvane::relay::transport {

namespace {

using platform::logging::field;

std::error_code last_error() {
    return {errno, std::system_category()};
}

std::unexpected<AnyError> socket_failure(std::error_code code) {
    return std::unexpected(AnyError(SocketIoError{code}));
}

// Closes the descriptor unless released.
class OwnedSocket {
public:
    explicit OwnedSocket(int fd) : fd_(fd) {}
    ~OwnedSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Raises the receive buffer when it is smaller than requested and reports
// what the system granted.
std::expected<void, std::error_code> tune_receive_buffer(ClientSocketOps& ops, int fd) {
    const auto before = ops.get_int_option(fd, SOL_SOCKET, SO_RCVBUF);
    if (!before) return std::unexpected(before.error());
    const bool raised = *before < kRequestedReceiveBufferBytes;
    if (raised) {
        if (auto set = ops.set_int_option(fd, SOL_SOCKET, SO_RCVBUF, kRequestedReceiveBufferBytes); !set) {
            return std::unexpected(set.error());
        }
    }
    const auto effective = ops.get_int_option(fd, SOL_SOCKET, SO_RCVBUF);
    if (!effective) return std::unexpected(effective.error());
    if (raised && *effective < kGrantedReceiveBufferBytes) {
        KLOG_WARN(kClientSocketTarget, "Operating system limited QUIC client UDP receive capacity",
                  field("receive_buffer_before_bytes", *before),
                  field("receive_buffer_requested_bytes", kRequestedReceiveBufferBytes),
                  field("receive_buffer_effective_bytes", *effective));
    } else {
        KLOG_INFO(kClientSocketTarget, "QUIC client UDP receive capacity configured",
                  field("receive_buffer_before_bytes", *before),
                  field("receive_buffer_requested_bytes", kRequestedReceiveBufferBytes),
                  field("receive_buffer_effective_bytes", *effective));
    }
    return {};
}

}  // namespace

std::expected<int, std::error_code> ClientSocketOps::open_udp_socket(int family) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
}

std::expected<int, std::error_code> ClientSocketOps::get_int_option(int fd, int level, int name) {
    int value = 0;
    socklen_t size = sizeof(value);
    if (::getsockopt(fd, level, name, &value, &size) != 0) return std::unexpected(last_error());
    return value;
}

std::expected<void, std::error_code> ClientSocketOps::set_int_option(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) return std::unexpected(last_error());
    return {};
}

std::shared_ptr<ClientSocketOps> system_client_socket_ops() {
    static const auto ops = std::make_shared<ClientSocketOps>();
    return ops;
}

std::expected<quic::endpoint_driver::QuicEndpoint, AnyError> create_client_udp_socket(
    const asio::ip::udp::endpoint& bind, const ClientEnvironment& environment) {
    ClientSocketOps& ops = *environment.ops;
    const bool ipv6 = bind.address().is_v6();
    auto opened = ops.open_udp_socket(ipv6 ? AF_INET6 : AF_INET);
    if (!opened) return socket_failure(opened.error());
    OwnedSocket socket(*opened);

    if (ipv6) {
        if (auto dual = ops.set_int_option(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0); !dual) {
            KLOG_DEBUG(kClientSocketTarget, "Unable to make QUIC client socket dual-stack",
                       field("error", dual.error().message()));
        }
    }
    if (::bind(socket.get(), bind.data(), static_cast<socklen_t>(bind.size())) != 0) {
        return socket_failure(last_error());
    }
    if (auto tuned = tune_receive_buffer(ops, socket.get()); !tuned) return socket_failure(tuned.error());

    auto binding = quic::runtime::RuntimeBinding::current_runtime_binding(environment.clock);
    if (!binding) return std::unexpected(AnyError(QuicClientError{QuicClientError::Kind::no_async_runtime, {}}));
    // The endpoint owns the descriptor from here on, also when it fails.
    auto endpoint = quic::endpoint_driver::QuicEndpoint::create_endpoint(quic::default_endpoint_config(),
                                                                         socket.release(), std::move(binding));
    if (!endpoint) return socket_failure(endpoint.error());
    return std::move(*endpoint);
}

}  // namespace korvane::relay::transport
