// What the user-space gateway benchmarks share: three namespaces of their
// own (a client namespace whose default route leads into a TUN device kc0,
// 10.77.0.2/24; the gateway namespace; a home network namespace joined to
// the gateway's by a veth pair, 10.202.0.1 and 10.202.0.2, MTU 1,500) and
// the gateway's stack on the TUN: a runtime whose workers live in the
// gateway namespace (so every egress socket the gateway opens is made
// there), the stack's TCP runner, one thread moving the kernel's packets
// into the stack and one moving the stack's output back. The benchmark
// spawns its own gateway tasks on the stack's listener and UDP socket; they
// are cancelled and joined before the stack goes. Needs root. Header only.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mesh_vpn/gateway/egress/gateway_capacity.hpp"
#include "mesh_vpn/gateway/tcp/tcp_capacity.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "tcpip/stack/stack_builder.hpp"
#include "tcpip/stack/stack_port.hpp"
#include "testbed/net/network_namespace.hpp"

namespace korvane::bench {

inline constexpr std::size_t kGatewayMtu = 1500;

// Runs `work` on this thread inside `ns`, then returns to where it was.
template <typename F>
auto inside(const testbed::net::NetworkNamespace& ns, F&& work) {
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
    ::setns(target, CLONE_NEWNET);
    auto result = work();
    ::setns(home, CLONE_NEWNET);
    ::close(target);
    ::close(home);
    return result;
}

inline int socket_in(const testbed::net::NetworkNamespace& ns, int type = SOCK_STREAM) {
    return inside(ns, [type] { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); });
}

inline sockaddr_in address_of(const char* ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

inline double process_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

inline bool gateway_network_allowed() {
    return ::geteuid() == 0 && testbed::net::can_make_network_namespaces() &&
           ::access("/dev/net/tun", R_OK | W_OK) == 0;
}

// The three namespaces with the veth between gateway and home network.
struct GatewayNetwork {
    testbed::net::NetworkNamespace client;
    testbed::net::NetworkNamespace gw;
    testbed::net::NetworkNamespace home;
    int tun = -1;
};

inline std::optional<GatewayNetwork> make_gateway_network() {
    auto client = testbed::net::NetworkNamespace::create("client");
    auto gw = testbed::net::NetworkNamespace::create("gw");
    auto home = testbed::net::NetworkNamespace::create("home");
    if (!client || !gw || !home) return std::nullopt;
    GatewayNetwork n{std::move(*client), std::move(*gw), std::move(*home), -1};
    n.tun = inside(n.client, [] {
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, "kc0", IFNAMSIZ - 1);
        if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &request) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
    const bool ok = n.tun >= 0 && n.client.ip({"link", "set", "kc0", "mtu", std::to_string(kGatewayMtu), "up"}) &&
                    n.client.ip({"addr", "add", "10.77.0.2/24", "dev", "kc0"}) &&
                    n.client.ip({"route", "add", "default", "dev", "kc0"}) &&
                    n.gw.ip({"link", "add", "gv0", "type", "veth", "peer", "name", "hv0", "netns", n.home.name()}) &&
                    n.gw.ip({"addr", "add", "10.202.0.1/24", "dev", "gv0"}) && n.gw.ip({"link", "set", "gv0", "up"}) &&
                    n.home.ip({"addr", "add", "10.202.0.2/24", "dev", "hv0"}) &&
                    n.home.ip({"link", "set", "hv0", "up"});
    if (!ok) return std::nullopt;
    return n;
}

// A fresh network for one run of a benchmark, or nothing with the run
// skipped and why.
inline std::optional<GatewayNetwork> gateway_network_or_skip(benchmark::State& state) {
    if (!gateway_network_allowed()) {
        state.SkipWithError("needs root, network namespaces and /dev/net/tun");
        return std::nullopt;
    }
    auto network = make_gateway_network();
    if (!network) state.SkipWithError("namespace set-up failed");
    return network;
}

// The gateway stack on the network's TUN (which it closes when it goes).
class GatewayStack {
public:
    GatewayStack(const GatewayNetwork& network, std::uint64_t tcp_ceiling) : tun_(network.tun) {
        inside(network.gw, [&] {
            rt_.emplace(platform::runtime::Runtime::multi_thread(2, "gateway-bench"));
            auto built = tcpip::stack::build_user_space_stack(
                mesh_vpn::gateway::egress::gateway_stack_settings(kGatewayMtu, tcp_ceiling));
            port_.emplace(std::move(built->port));
            runner_.emplace(rt_->spawn(std::move(*built->tcp_runner)));
            listener.emplace(std::move(*built->tcp_listener));
            udp_socket.emplace(std::move(*built->udp_socket));
            in_ = std::thread([this] { pump_in(); });
            out_ = std::thread([this] { pump_out(); });
            return 0;
        });
    }
    ~GatewayStack() {
        cancel.cancel();
        stop_ = true;
        in_.join();
        for (auto& task : tasks_)
            (void)rt_->block_on(task.join());
        // The stack's output ends only once no socket of the stack is left.
        listener.reset();
        udp_socket.reset();
        runner_->abort();
        (void)rt_->block_on(runner_->join());
        out_.join();
        port_.reset();
        ::close(tun_);
    }
    GatewayStack(const GatewayStack&) = delete;
    GatewayStack& operator=(const GatewayStack&) = delete;

    // Runs a gateway task on the stack's runtime until `cancel` fires.
    void spawn(platform::runtime::Task<void> task) { tasks_.push_back(rt_->spawn(std::move(task))); }

    platform::runtime::CancellationToken cancel;
    std::optional<tcpip::tcp::StackTcpListener> listener;
    std::optional<tcpip::udp::StackUdpSocket> udp_socket;

private:
    void pump_in() {
        std::vector<std::uint8_t> buffer(65535);
        while (!stop_) {
            const ssize_t n = ::read(tun_, buffer.data(), buffer.size());
            if (n <= 0) {
                pollfd wait{tun_, POLLIN, 0};
                ::poll(&wait, 1, 10);
                continue;
            }
            std::vector<std::uint8_t> packet = port_->packet_buffer(static_cast<std::size_t>(n));
            std::copy_n(buffer.begin(), n, packet.begin());
            (void)port_->port_start_send(std::move(packet));
            while (!stop_) {
                const auto flushed = port_->port_flush();
                if (!flushed || *flushed == tcpip::stack::FlushOutcome::Done) break;
                std::this_thread::yield();
            }
        }
    }
    void pump_out() {
        platform::runtime::Runtime local(platform::runtime::Runtime::current_thread("gateway-bench-out"));
        (void)local.block_on([](tcpip::stack::StackPort& port, int tun) -> platform::runtime::Task<void> {
            while (auto packet = co_await port.next()) {
                (void)::write(tun, packet->data(), packet->size());
                port.recycle(std::move(*packet));
            }
        }(*port_, tun_));
    }

    int tun_;
    std::optional<platform::runtime::Runtime> rt_;
    std::optional<tcpip::stack::StackPort> port_;
    std::optional<platform::runtime::JoinHandle<std::expected<void, tcpip::stack_error::StackIoError>>> runner_;
    std::vector<platform::runtime::JoinHandle<void>> tasks_;
    std::atomic<bool> stop_{false};
    std::thread in_;
    std::thread out_;
};

// Admits every client's flow.
class AdmitAllFlows final : public mesh_vpn::gateway::tcp::GatewayAdmission {
public:
    std::shared_ptr<const void> admit_flow(const asio::ip::address&, bool) override { return handle_; }

private:
    std::shared_ptr<const void> handle_ = std::make_shared<int>(0);
};

// The gateway's TCP forwarding: its stack on the TUN with the capacity task
// (ceiling `ceiling`) and its egress flows.
class GatewayTcp {
public:
    explicit GatewayTcp(const GatewayNetwork& network, std::uint64_t ceiling = 1024) : stack_(network, ceiling) {
        mesh_vpn::gateway::tcp::TcpCapacitySettings settings{ceiling, 1ull << 32, {}};
        stack_.spawn(mesh_vpn::gateway::tcp::manage_tcp_capacity(std::move(*stack_.listener), std::move(settings),
                                                                 std::make_shared<AdmitAllFlows>(), stack_.cancel,
                                                                 platform::runtime::system_clock()));
    }

private:
    GatewayStack stack_;
};

// One bulk transfer's figures: bytes moved, wall seconds, CPU seconds of
// this process.
inline constexpr auto kBulkTime = std::chrono::seconds(3);
inline constexpr double kGB = 1e9;
inline constexpr std::size_t kChunk = 1 << 20;

struct Transfer {
    std::uint64_t bytes = 0;
    double seconds = 0;
    double cpu = 0;
};

inline void kernel_send(int fd, std::chrono::steady_clock::time_point until) {
    static const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
    while (std::chrono::steady_clock::now() < until) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    }
    ::shutdown(fd, SHUT_WR);
}

inline std::uint64_t kernel_receive(int fd) {
    std::vector<std::uint8_t> chunk(kChunk);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) return total;
        total += static_cast<std::uint64_t>(n);
    }
}

// Sender on one socket, receiver on the other, for kBulkTime.
inline Transfer bulk(int sender_fd, int receiver_fd) {
    Transfer t;
    const double cpu = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] { kernel_send(sender_fd, start + kBulkTime); });
    t.bytes = kernel_receive(receiver_fd);
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.cpu = process_cpu_seconds() - cpu;
    sender.join();
    return t;
}

inline void report(benchmark::State& state, const Transfer& t, const std::optional<Transfer>& anchor) {
    const double gbits = static_cast<double>(t.bytes) * 8 / t.seconds / 1e9;
    state.SetIterationTime(t.seconds);
    state.counters["Gbit/s"] = gbits;
    state.counters["cpu_s/GB"] = t.cpu / (static_cast<double>(t.bytes) / kGB);
    if (anchor && anchor->seconds > 0)
        state.counters["of_veth"] = gbits / (static_cast<double>(anchor->bytes) * 8 / anchor->seconds / 1e9);
}

}  // namespace korvane::bench
