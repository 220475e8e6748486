// What the DNS-over-TCP tests share: a kernel TCP connection on loopback
// whose one end the test drives by hand (blocking, 5 s read limit) and
// whose other end a task adopts as an Asio socket; a Home budget with room
// for every query; DNS query bytes; and a pump that runs the runtime until
// something the kernel delivers has happened.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "admission/home_authorization/authorization_fixture.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/dns_stream.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp::testing {

namespace rt = platform::runtime;
using Bytes = std::vector<std::uint8_t>;

// Two connected TCP sockets on 127.0.0.1; `test_end` stays with the test.
class LoopbackConnection {
public:
    LoopbackConnection() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        test_end_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(test_end_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        service_end_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        timeval limit{5, 0};
        ::setsockopt(test_end_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~LoopbackConnection() {
        if (test_end_ >= 0) ::close(test_end_);
        if (service_end_ >= 0) ::close(service_end_);
    }
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    int test_end() const { return test_end_; }
    // Handed over once, to `adopt`.
    int take_service_end() { return std::exchange(service_end_, -1); }

    void send(const Bytes& bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(test_end_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            sent += static_cast<std::size_t>(n);
        }
    }
    void close_sending() const { ::shutdown(test_end_, SHUT_WR); }
    void close() {
        ::close(test_end_);
        test_end_ = -1;
    }
    // Exactly `count` bytes, or what came before the end or the 5 s limit.
    Bytes receive(std::size_t count) const {
        Bytes bytes(count);
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::recv(test_end_, bytes.data() + got, count - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }
    // Bytes the service end has not read yet.
    int unread_by_service(int service_fd) const {
        int pending = 0;
        ::ioctl(service_fd, FIONREAD, &pending);
        return pending;
    }
    // Whether the service end has closed (end of stream or reset, after
    // whatever it still sends).
    bool nothing_more() const {
        std::uint8_t byte = 0;
        return ::recv(test_end_, &byte, 1, 0) <= 0;
    }

private:
    int test_end_ = -1;
    int service_end_ = -1;
};

// The service end as a stream of the running task's runtime.
inline rt::Task<HomeDnsReadBuffer> adopt(int fd) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    socket.assign(asio::ip::tcp::v4(), fd);
    co_return HomeDnsReadBuffer(std::make_shared<AsioTcpDnsStream>(std::move(socket)));
}

inline Bytes framed(const Bytes& message) {
    Bytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// A recursive A query for `name` (dotted) with `id`.
inline Bytes dns_query(std::uint16_t id, std::string_view name, std::uint16_t type = 1) {
    Bytes q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    q.push_back(0);
    q.insert(q.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
    return q;
}

// A budget with room for every DNS-over-TCP query the host allows.
inline std::shared_ptr<home_budget::HomeBudget> roomy_budget() {
    auto budget = home_budget::new_home_budget(home_budget::kGatewayPacketBuffers, home_budget::kGatewayFixedBytes,
                                               std::uint64_t{64} << 30);
    EXPECT_TRUE(budget.has_value());
    return budget ? *budget : nullptr;
}

inline std::uint64_t dns_tcp_queries(const home_budget::HomeBudget& budget,
                                     const home_budget::HomeDeviceShare& device) {
    return budget.device_counts(device)[static_cast<std::size_t>(home_budget::HomeReservationKind::DnsTcpQuery)];
}

// Runs the runtime until `done` holds; false after 10 s of real time.
inline bool pump_until(rt::Runtime& runtime, const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        if (runtime.run_until_idle() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp::testing
