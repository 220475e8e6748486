#include "mesh_vpn/gateway/egress/egress_sockets.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mesh_vpn/errors/runtime_socket.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/runtime/detail/cancel_check.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_set.hpp"

namespace korvane::mesh_vpn::gateway::egress {

namespace {

using errors::register_socket;
using errors::wait_ready;
using platform::runtime::Task;

bool is_v4_mapped(const asio::ip::address& address) {
    return address.is_v6() && address.to_v6().is_v4_mapped();
}

std::unexpected<IoError> os_error(int number) {
    return std::unexpected(IoError::from_errno(number));
}

bool set_flag(int socket, int level, int option) {
    const int on = 1;
    return ::setsockopt(socket, level, option, &on, sizeof on) == 0;
}

// A non-blocking, close-on-exec socket of `family`; IPv6 sockets are
// IPv6-only.
std::expected<platform::io::OwnedFd, IoError> open_socket(bool ipv6, int type) {
    platform::io::OwnedFd socket(::socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return os_error(errno);
    if (ipv6 && !set_flag(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY)) return os_error(errno);
    return socket;
}

// Sends the query on the connected socket and takes one datagram into
// `buffer`; gives its length.
Task<std::expected<std::size_t, IoError>> exchange_datagram(asio::ip::udp::socket& socket,
                                                            std::span<const std::uint8_t> query,
                                                            std::span<std::uint8_t> buffer) {
    for (;;) {
        if (::send(socket.native_handle(), query.data(), query.size(), MSG_NOSIGNAL) >= 0) break;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return os_error(errno);
        if (auto ready = co_await wait_ready(socket, asio::socket_base::wait_write); !ready)
            co_return std::unexpected(std::move(ready.error()));
    }
    for (;;) {
        const ssize_t got = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
        if (got >= 0) co_return static_cast<std::size_t>(got);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return os_error(errno);
        if (auto ready = co_await wait_ready(socket, asio::socket_base::wait_read); !ready)
            co_return std::unexpected(std::move(ready.error()));
    }
}

}  // namespace

// One datagram's length, or the receive error; a longer datagram than
// `buffer` is skipped when `skip_longer` is set, else its length is given.
static Task<std::expected<std::size_t, IoError>> receive_from_connected(asio::ip::udp::socket& socket,
                                                                        std::span<std::uint8_t> buffer,
                                                                        bool skip_longer);

Task<std::expected<TcpEgressStream, IoError>> connect_tcp_egress(asio::ip::tcp::endpoint destination) {
    if (is_v4_mapped(destination.address()))
        co_return std::unexpected(IoError::invalid(std::string(kMappedDestinationText)));
    auto descriptor = open_socket(destination.address().is_v6(), SOCK_STREAM);
    if (!descriptor) co_return std::unexpected(std::move(descriptor.error()));
    const int fd = descriptor->get();
    if (!set_flag(fd, SOL_SOCKET, SO_OOBINLINE)) co_return os_error(errno);
    const bool pending = ::connect(fd, destination.data(), static_cast<socklen_t>(destination.size())) != 0;
    if (pending && errno != EINPROGRESS) co_return os_error(errno);
    auto socket = register_socket<asio::ip::tcp::socket>(std::move(*descriptor), destination.protocol());
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    if (pending) {
        std::error_code error;
        co_await socket->async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return std::unexpected(IoError{error, {}});
        int result = 0;
        socklen_t length = sizeof result;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0) co_return os_error(errno);
        if (result != 0) co_return os_error(result);
    }
    if (!set_flag(fd, IPPROTO_TCP, TCP_NODELAY)) co_return os_error(errno);
    co_return std::make_unique<asio::ip::tcp::socket>(std::move(*socket));
}

Task<std::expected<TcpEgressStream, IoError>> connect_first_tcp_egress(
    std::span<const asio::ip::tcp::endpoint> destinations) {
    if (destinations.empty()) co_return std::unexpected(IoError::invalid(std::string(kNoTcpDestinationsText)));
    // Dropping the set at the end aborts the attempts still under way,
    // which closes their sockets.
    platform::runtime::TaskSet<std::expected<TcpEgressStream, IoError>> attempts;
    for (const auto& destination : destinations)
        attempts.spawn(connect_tcp_egress(destination));
    std::optional<IoError> last_error;
    while (auto ended = co_await attempts.join_next()) {
        if (!*ended) {
            last_error = IoError{std::make_error_code(std::errc::operation_canceled), {}};
            continue;
        }
        if (**ended) co_return std::move(**ended);
        last_error = std::move((*ended)->error());
    }
    co_return std::unexpected(std::move(*last_error));
}

std::expected<asio::ip::udp::socket, IoError> bind_udp_socket(const asio::ip::udp::endpoint& local) {
    auto descriptor = open_socket(local.address().is_v6(), SOCK_DGRAM);
    if (!descriptor) return std::unexpected(std::move(descriptor.error()));
    if (::bind(descriptor->get(), local.data(), static_cast<socklen_t>(local.size())) != 0) return os_error(errno);
    return register_socket<asio::ip::udp::socket>(std::move(*descriptor), local.protocol());
}

std::expected<asio::ip::udp::socket, IoError> connect_udp_socket(const asio::ip::udp::endpoint& target) {
    if (is_v4_mapped(target.address())) return std::unexpected(IoError::invalid(std::string(kMappedDestinationText)));
    const asio::ip::udp::endpoint local(target.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0);
    auto socket = bind_udp_socket(local);
    if (!socket) return socket;
    if (::connect(socket->native_handle(), target.data(), static_cast<socklen_t>(target.size())) != 0)
        return os_error(errno);
    return socket;
}

Task<std::expected<std::size_t, IoError>> receive_connected_datagram(asio::ip::udp::socket& socket,
                                                                     std::span<std::uint8_t> buffer) {
    return receive_from_connected(socket, buffer, true);
}

Task<std::expected<std::size_t, IoError>> receive_connected_datagram_length(asio::ip::udp::socket& socket,
                                                                            std::span<std::uint8_t> buffer) {
    return receive_from_connected(socket, buffer, false);
}

static Task<std::expected<std::size_t, IoError>> receive_from_connected(asio::ip::udp::socket& socket,
                                                                        std::span<std::uint8_t> buffer,
                                                                        bool skip_longer) {
    for (;;) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (platform::runtime::detail::stop_requested(state)) platform::runtime::detail::throw_cancelled();
        const ssize_t got = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_TRUNC);
        if (got >= 0) {
            if (skip_longer && static_cast<std::size_t>(got) > buffer.size()) continue;
            co_return static_cast<std::size_t>(got);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return os_error(errno);
        std::error_code error;
        co_await socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted) platform::runtime::detail::throw_cancelled();
        if (error) co_return std::unexpected(IoError{error, {}});
    }
}

Task<std::expected<void, IoError>> send_connected_datagram(asio::ip::udp::socket& socket,
                                                           std::span<const std::uint8_t> datagram) {
    for (;;) {
        if (::send(socket.native_handle(), datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return os_error(errno);
        std::error_code error;
        co_await socket.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return std::unexpected(IoError{error, {}});
    }
    co_return std::expected<void, IoError>{};
}

std::size_t upstream_dns_buffer_size(std::uint16_t size_limit) {
    return std::max(static_cast<std::size_t>(size_limit), kUpstreamDnsHeadroom + kUpstreamDnsSmallestBuffer) -
           kUpstreamDnsHeadroom;
}

Task<std::optional<std::vector<std::uint8_t>>> query_dns_upstream_udp(platform::runtime::Clock& clock,
                                                                      asio::ip::udp::endpoint local,
                                                                      asio::ip::udp::endpoint target,
                                                                      std::span<const std::uint8_t> query,
                                                                      std::uint16_t size_limit) {
    if (is_v4_mapped(target.address())) co_return std::nullopt;
    auto socket = bind_udp_socket(local);
    if (!socket) co_return std::nullopt;
    if (::connect(socket->native_handle(), target.data(), static_cast<socklen_t>(target.size())) != 0)
        co_return std::nullopt;
    std::vector<std::uint8_t> buffer(upstream_dns_buffer_size(size_limit));
    const auto deadline = clock.now() + kUpstreamDnsDeadline;
    auto received = co_await platform::runtime::deadline(clock, deadline, exchange_datagram(*socket, query, buffer));
    if (!received || !*received) co_return std::nullopt;
    buffer.resize(**received);
    co_return buffer;
}

std::optional<DnsUpstreamAnswerClass> match_dns_response(const dns::ParsedDnsMessage& query,
                                                         std::span<const std::uint8_t> answer) {
    const auto parsed = dns::parse_dns_message(answer);
    if (!parsed || !dns::answer_matches_query(query, *parsed)) return std::nullopt;
    if ((parsed->flags & dns::kDnsFlagTc) != 0) return DnsUpstreamAnswerClass::Other;
    const dns::DnsAnswerClassification classified = dns::classify_dns_answer(*parsed);
    if (classified.failed) return DnsUpstreamAnswerClass::Other;
    if (classified.response_code != 0) return DnsUpstreamAnswerClass::Negative;  // name error
    if (parsed->answer_count != 0) return DnsUpstreamAnswerClass::Positive;
    const bool recursive = (query.flags & dns::kDnsFlagRd) != 0 && (parsed->flags & dns::kDnsFlagRa) != 0;
    if ((parsed->flags & dns::kDnsFlagAa) != 0 || parsed->authority_has_soa || recursive)
        return DnsUpstreamAnswerClass::Negative;
    return DnsUpstreamAnswerClass::Other;
}

bool dns_answer_matches_query(const dns::ParsedDnsMessage& query, std::span<const std::uint8_t> answer) {
    return match_dns_response(query, answer).has_value();
}

std::optional<dns::DnsQuestionKey> decode_dns_message_checked(std::span<const std::uint8_t> answer) {
    return dns::parse_dns_message_single_question(answer, true);
}

}  // namespace korvane::mesh_vpn::gateway::egress
