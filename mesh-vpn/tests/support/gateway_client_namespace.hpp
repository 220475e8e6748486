// Test helper for the gateway's kernel tests: a client namespace "client"
// whose only link is a TUN device (kc0: 10.77.0.2/24, fd77:a4c1:5e29::2/64,
// default routes into it) read by a gateway stack in the calling namespace,
// with one thread moving the kernel's packets into the stack's port and one
// moving the stack's output back. Run it inside `in_isolated_host`, whose
// router namespace plays the home network. The caller takes the stack's
// listener and UDP socket and runs its own tasks on them; dropping the
// helper stops the pumps, the port and the TCP runner.
#pragma once

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mesh_vpn/gateway/egress/gateway_capacity.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/isolated_host.hpp"
#include "tcpip/stack/stack_builder.hpp"

namespace korvane::test_support {

inline int open_client_tun(const std::string& name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket made inside a named namespace (it stays there).
inline int socket_in(const std::string& netns, int family, int type) {
    int made = -1;
    std::thread([&] {
        const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
        ::close(ns);
        made = ::socket(family, type | SOCK_CLOEXEC, 0);
    }).join();
    return made;
}

inline bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// `command` under /bin/sh; its output, with a failure recorded when it
// does not succeed.
inline std::string sh(const std::string& command) {
    const auto result = run_program("/bin/sh", {"-c", command}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    EXPECT_EQ(result.status, 0) << command << ": " << result.err;
    return result.out;
}

inline void run_isolated(const std::function<void()>& body) {
    const std::string unavailable = in_isolated_host(body);
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

class GatewayClientNamespace {
public:
    // The stack is sized for `tcp_ceiling` flows.
    GatewayClientNamespace(platform::runtime::Runtime& runtime, std::uint16_t mtu, std::uint64_t tcp_ceiling)
        : runtime_(runtime) {
        ip({"netns", "add", "client"});
        tun_ = open_client_tun("kc0");
        EXPECT_GE(tun_, 0);
        ip({"link", "set", "kc0", "netns", "client"});
        ip({"-n", "client", "link", "set", "lo", "up"});
        ip({"-n", "client", "link", "set", "kc0", "up", "mtu", std::to_string(mtu)});
        ip({"-n", "client", "addr", "add", "10.77.0.2/24", "dev", "kc0"});
        ip({"-n", "client", "-6", "addr", "add", "fd77:a4c1:5e29::2/64", "dev", "kc0", "nodad"});
        ip({"-n", "client", "route", "add", "default", "dev", "kc0"});
        ::fcntl(tun_, F_SETFL, O_NONBLOCK);

        auto built =
            tcpip::stack::build_user_space_stack(mesh_vpn::gateway::egress::gateway_stack_settings(mtu, tcp_ceiling));
        EXPECT_TRUE(built);
        port_.emplace(std::move(built->port));
        runner_.emplace(runtime_.spawn(std::move(*built->tcp_runner)));
        listener.emplace(std::move(*built->tcp_listener));
        udp_socket.emplace(std::move(*built->udp_socket));
        in_ = std::thread([this] { pump_in(); });
        out_ = std::thread([this] { pump_out(); });
    }
    ~GatewayClientNamespace() {
        stop_ = true;
        in_.join();
        out_.join();
        port_.reset();
        (void)runtime_.block_on(runner_->join());
        ::close(tun_);
    }
    GatewayClientNamespace(const GatewayClientNamespace&) = delete;
    GatewayClientNamespace& operator=(const GatewayClientNamespace&) = delete;

    std::optional<tcpip::tcp::StackTcpListener> listener;
    std::optional<tcpip::udp::StackUdpSocket> udp_socket;
    // While set, the stack's output is left unread, so its queue fills and
    // whatever writes into the stack waits.
    std::atomic<bool> hold_output{false};

private:
    void pump_in() {
        using namespace std::chrono_literals;
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            pollfd p{tun_, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            for (;;) {
                const ssize_t n = ::read(tun_, buffer.data(), buffer.size());
                if (n <= 0) break;
                while (!stop_) {
                    const auto flushed = port_->port_flush();
                    if (flushed && *flushed != tcpip::stack::FlushOutcome::Pending) break;
                    std::this_thread::sleep_for(20us);
                }
                (void)port_->port_start_send(
                    std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
                (void)port_->port_flush();
            }
        }
    }
    void pump_out() {
        using namespace std::chrono_literals;
        platform::runtime::Runtime local(platform::runtime::Runtime::current_thread("gateway-test-out"));
        const auto clock = platform::runtime::system_clock();
        while (!stop_) {
            if (hold_output) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            auto next = port_->next();
            auto tick = clock->sleep(5ms);
            auto woke = local.block_on(platform::runtime::select(std::move(next), std::move(tick)));
            if (!woke || woke->index() != 0) continue;
            auto& packet = std::get<0>(*woke);
            if (!packet) return;
            for (;;) {
                if (::write(tun_, packet->data(), packet->size()) >= 0 || errno != EAGAIN) break;
                std::this_thread::sleep_for(20us);
            }
        }
    }

    platform::runtime::Runtime& runtime_;
    int tun_ = -1;
    std::optional<tcpip::stack::StackPort> port_;
    std::optional<platform::runtime::JoinHandle<std::expected<void, tcpip::stack_error::StackIoError>>> runner_;
    std::atomic<bool> stop_{false};
    std::thread in_;
    std::thread out_;
};

}  // namespace korvane::test_support
