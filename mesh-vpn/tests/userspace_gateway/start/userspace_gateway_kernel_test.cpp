// A prepared user-space gateway against the kernel, without the relay
// network: a client namespace whose default route leads into a TUN device;
// what the kernel sends there is written into the gateway as the packet
// loop writes a classic client's packets, and what the gateway's device
// read gives goes back into the TUN. The gateway's own tasks (TCP capacity,
// UDP with its DNS answers) reach the home network namespace ("router",
// 192.0.2.1), where python3's http.server and dnsmasq serve.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "mesh_vpn/gateway/dns_upstreams.hpp"
#include "mesh_vpn/userspace_gateway/device/gateway_device_read.hpp"
#include "mesh_vpn/userspace_gateway/packet_loop.hpp"
#include "mesh_vpn/userspace_gateway/start/userspace_gateway_start.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/admitted_clients.hpp"
#include "support/gateway_client_namespace.hpp"
#include "support/ip_values.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::userspace_gateway {
namespace {

namespace rt = platform::runtime;
using test_support::ip;
using test_support::sh;

constexpr std::uint16_t kMtu = 1500;

class GatewayOverTun {
public:
    GatewayOverTun() : runtime_(rt::Runtime::multi_thread(2, "gateway-kernel-test")) {
        config::AppConfig config;
        config.mode = config::VpnMode::gateway;
        auto clock = rt::system_clock();
        admission_ = admission::new_admission_context(
            config, true, admission::password_access::new_password_protection(clock), clock);
        auto entry = test_support::admit_classic_client(*admission_, 1);
        const auto address = entry->tunnel_ipv4().octets();
        const std::string client_address = std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                                           std::to_string(address[2]) + "." + std::to_string(address[3]);

        test_support::ip({"netns", "add", "client"});
        tun_ = test_support::open_client_tun("kc0");
        EXPECT_GE(tun_, 0);
        test_support::ip({"link", "set", "kc0", "netns", "client"});
        test_support::ip({"-n", "client", "link", "set", "lo", "up"});
        test_support::ip({"-n", "client", "link", "set", "kc0", "up", "mtu", std::to_string(kMtu)});
        test_support::ip({"-n", "client", "addr", "add", client_address + "/24", "dev", "kc0"});
        test_support::ip({"-n", "client", "route", "add", "default", "dev", "kc0"});
        ::fcntl(tun_, F_SETFL, O_NONBLOCK);

        UserspaceGatewayHost host;
        host.memory = [] { return home_budget::forwarding_memory_for(4ull << 30); };
        host.dns_servers = [](std::span<const platform::records::IpAddress> overrides) {
            return gateway::load_system_dns_servers(overrides, "/nonexistent/resolv.conf", gateway::PublicResolvers{});
        };
        host.ipv6_probe = [] { return false; };
        host.clock = clock;
        UserspaceGatewayInputs inputs{kMtu, {ip("192.0.2.1")}, admission_, shutdown_, hub, host};
        auto prepared = runtime_.block_on(prepare_userspace_gateway(std::move(inputs)));
        EXPECT_TRUE(prepared && *prepared);
        gateway_ = (*prepared)->gateway;
        run_end_ = (*prepared)->run_end;
        in_ = std::thread([this] { pump_in(); });
        out_ = std::thread([this] { pump_out(); });
    }
    ~GatewayOverTun() {
        stop_ = true;
        stop_reads_.cancel();
        in_.join();
        out_.join();
        shutdown_.cancel();
        gateway_.reset();
        ::close(tun_);
    }

    std::shared_ptr<telemetry::StatusHub> hub = telemetry::new_status_hub();
    std::atomic<std::uint64_t> write_failures{0};
    const std::shared_ptr<GatewayRunEnd>& run_end() const { return run_end_; }

private:
    // The kernel's packets, as the packet loop writes a classic client's.
    void pump_in() {
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            pollfd p{tun_, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            for (;;) {
                const ssize_t n = ::read(tun_, buffer.data(), buffer.size());
                if (n <= 0) break;
                const std::vector<std::uint8_t> packet(buffer.begin(), buffer.begin() + n);
                auto written = runtime_.block_on(write_gateway_packet(*gateway_, packet));
                if (!written || !*written) ++write_failures;
            }
        }
    }
    // The device read, as the device ingress takes it.
    void pump_out() {
        const GatewayDeviceReadLimits limits{kDevicePacketBuffer, kMtu, hub};
        while (!stop_) {
            auto read = runtime_.block_on(read_gateway_device_packet(gateway_, limits, stop_reads_, std::nullopt));
            if (!read || !*read || !**read) return;
            const auto& packet = (**read)->packet;
            EXPECT_FALSE((**read)->authorization);
            while (::write(tun_, packet.data(), packet.size()) < 0 && errno == EAGAIN)
                std::this_thread::yield();
        }
    }

    rt::Runtime runtime_;
    rt::CancellationToken shutdown_;
    rt::CancellationToken stop_reads_;
    admission::AdmissionContextPtr admission_;
    UserspaceGatewayPtr gateway_;
    std::shared_ptr<GatewayRunEnd> run_end_;
    int tun_ = -1;
    std::atomic<bool> stop_{false};
    std::thread in_;
    std::thread out_;
};

pid_t spawn_in_router(std::vector<std::string> argv) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> args;
        std::vector<std::string> full = {"ip", "netns", "exec", "router"};
        full.insert(full.end(), argv.begin(), argv.end());
        for (auto& a : full)
            args.push_back(a.data());
        args.push_back(nullptr);
        ::execv("/bin/ip", args.data());
        ::_exit(127);
    }
    return child;
}

TEST(KernelPeerUserspaceGateway, CurlAndDigThroughThePacketWriteAndTheDeviceRead) {
    test_support::run_isolated([] {
        if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is missing (Debian dnsmasq-base)";
        test_support::TempFolder folder;
        const std::string dir = folder.path().string();
        sh("head -c 20000000 /dev/urandom > " + dir + "/big");
        const std::string expected = sh("sha256sum < " + dir + "/big");
        std::ofstream(dir + "/dnsmasq.conf") << "no-resolv\nno-hosts\nbind-interfaces\nlisten-address=192.0.2.1\n"
                                                "port=53\naddress=/nas.home.test/192.0.2.20\nuser=root\npid-file=\n";
        const pid_t http = spawn_in_router(
            {"/usr/bin/python3", "-m", "http.server", "--bind", "192.0.2.1", "--directory", dir, "8000"});
        const pid_t dns =
            spawn_in_router({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=" + dir + "/dnsmasq.conf"});
        {
            GatewayOverTun gateway;
            sh("for i in $(seq 100); do ip netns exec router ss -ltn | grep -q 192.0.2.1:8000 && "
               "ip netns exec router ss -lun | grep -q 192.0.2.1:53 && exit 0; sleep 0.1; done; exit 1");
            EXPECT_EQ(sh("ip netns exec client curl -sS --max-time 60 http://192.0.2.1:8000/big | sha256sum"),
                      expected);
            EXPECT_EQ(sh("ip netns exec client dig @10.77.0.1 +short +tries=2 +time=5 nas.home.test A"),
                      "192.0.2.20\n");
            EXPECT_EQ(gateway.write_failures.load(), 0u);
            EXPECT_FALSE(gateway.run_end()->error());
        }
        ::kill(http, SIGTERM);
        ::kill(dns, SIGTERM);
        ::waitpid(http, nullptr, 0);
        ::waitpid(dns, nullptr, 0);
    });
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway
