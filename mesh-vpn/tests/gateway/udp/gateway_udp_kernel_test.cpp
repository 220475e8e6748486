// The gateway's UDP sessions and its DNS answers against the kernel: a
// client namespace whose routes lead into a TUN device read by a gateway
// stack in the host namespace; the host reaches a home network namespace
// ("router", 192.0.2.1) over a veth. Peers are kernel sockets, iperf3,
// dig, unbound and dnsmasq.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mesh_vpn/gateway/dns/gateway_dns.hpp"
#include "mesh_vpn/gateway/dns_upstreams.hpp"
#include "mesh_vpn/gateway/egress/egress_sockets.hpp"
#include "mesh_vpn/gateway/tcp/tcp_capacity.hpp"
#include "mesh_vpn/gateway/udp/gateway_udp.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/gateway_client_namespace.hpp"
#include "support/temp_folder.hpp"
#include "support/test_unbound.hpp"

namespace korvane::mesh_vpn::gateway::udp {
namespace {

namespace runtime = platform::runtime;
using namespace std::chrono_literals;
using test_support::ip;
using test_support::readable;
using test_support::run_program;
using test_support::sh;
using test_support::socket_in;

constexpr std::uint16_t kMtu = 1500;

class ScriptedAdmission final : public tcp::GatewayAdmission {
public:
    std::shared_ptr<const void> admit_flow(const asio::ip::address&, bool public_destination) override {
        (public_destination ? asked_public : asked_private)++;
        return admitted ? std::make_shared<int>(1) : nullptr;
    }
    std::atomic<bool> admitted{true};
    std::atomic<int> asked_public{0};
    std::atomic<int> asked_private{0};
};

sockaddr_in v4(const char* address, std::uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &out.sin_addr);
    return out;
}

using test_support::eventually;

// The gateway: the client namespace, the UDP task and (for DNS over TCP
// and iperf3's control connection) the TCP capacity task.
class UdpGateway {
public:
    explicit UdpGateway(GatewayUdpSettings settings)
        : runtime_(runtime::Runtime::multi_thread(2, "udp-gw-test")), tunnel_(runtime_, kMtu, 4096) {
        tcp::TcpCapacitySettings tcp_settings{4096, 1ull << 30, settings.dns_servers};
        tcp_ = runtime_.spawn(tcp::manage_tcp_capacity(std::move(*tunnel_.listener), std::move(tcp_settings), admission,
                                                       cancel, runtime::system_clock()));
        udp_ = runtime_.spawn(run_gateway_udp(std::move(*tunnel_.udp_socket), std::move(settings), admission, cancel));
    }
    ~UdpGateway() {
        cancel.cancel();
        (void)runtime_.block_on(udp_->join());
        (void)runtime_.block_on(tcp_->join());
    }
    std::shared_ptr<ScriptedAdmission> admission = std::make_shared<ScriptedAdmission>();
    runtime::CancellationToken cancel;
    void hold_output(bool held) { tunnel_.hold_output = held; }

private:
    runtime::Runtime runtime_;
    test_support::GatewayClientNamespace tunnel_;
    std::optional<runtime::JoinHandle<void>> tcp_;
    std::optional<runtime::JoinHandle<void>> udp_;
};

// A UDP socket of the home network at 192.0.2.1:`port` that returns every
// datagram to its sender, and records the senders it saw.
class HomeEcho {
public:
    explicit HomeEcho(std::uint16_t port) : fd_(socket_in("router", AF_INET, SOCK_DGRAM)) {
        const auto address = v4("192.0.2.1", port);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        thread_ = std::thread([this] {
            char buffer[65536];
            while (!stop_) {
                if (!readable(fd_, 20ms)) continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n =
                    ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0) continue;
                {
                    std::lock_guard lock(mutex_);
                    senders_.push_back(ntohs(from.sin_port));
                }
                if (answer)
                    ::sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        });
    }
    ~HomeEcho() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::vector<std::uint16_t> senders() {
        std::lock_guard lock(mutex_);
        return senders_;
    }
    std::atomic<bool> answer{true};

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::uint16_t> senders_;
    std::thread thread_;
};

int client_udp() {
    return socket_in("client", AF_INET, SOCK_DGRAM);
}

void send_to(int fd, const char* address, std::uint16_t port, const std::string& payload) {
    const auto to = v4(address, port);
    ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()));
}

// The next datagram and where it came from ("address:port"), or nothing.
std::optional<std::pair<std::string, std::string>> receive_from(int fd, std::chrono::milliseconds limit = 5s) {
    if (!readable(fd, limit)) return std::nullopt;
    char buffer[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return std::pair{std::string(buffer, static_cast<std::size_t>(n)),
                     std::string(text) + ":" + std::to_string(ntohs(from.sin_port))};
}

TEST(KernelPeerGatewayUdp, SessionsCarryDatagramsBothWays) {
    test_support::run_isolated([] {
        platform::logging::TestSink sink;
        UdpGateway gateway(GatewayUdpSettings{});
        HomeEcho echo(7000);

        const int client = client_udp();
        send_to(client, "192.0.2.1", 7000, "hello");
        auto back = receive_from(client);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->first, "hello");
        EXPECT_EQ(back->second, "192.0.2.1:7000");
        // 192.0.2.1 is outside the home network ranges.
        EXPECT_GT(gateway.admission->asked_public.load(), 0);

        // The session's socket is connected: a third address that learns
        // its port reaches nobody.
        const std::uint16_t session_port = echo.senders().back();
        {
            const int stranger = socket_in("router", AF_INET, SOCK_DGRAM);
            const auto from = v4("192.0.2.1", 7001);
            ASSERT_EQ(::bind(stranger, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
            send_to(stranger, "192.0.2.2", session_port, "spoofed");
            EXPECT_FALSE(receive_from(client, 500ms));
            ::close(stranger);
        }
        send_to(client, "192.0.2.1", 7000, "again");
        back = receive_from(client);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->first, "again");
        EXPECT_EQ(echo.senders().back(), session_port);

        // A client whose admission is gone is dropped without a word.
        gateway.admission->admitted = false;
        send_to(client, "192.0.2.1", 7000, "refused");
        EXPECT_FALSE(receive_from(client, 500ms));
        gateway.admission->admitted = true;
        ::close(client);

        // iperf3's UDP test: its TCP control connection and its datagrams
        // both go through the gateway. At a rate the gateway keeps up with
        // on a loaded machine too (at 20 Mbit/s a starved run lost a fifth),
        // at most one datagram in twenty is lost.
        sh("ip netns exec router iperf3 -s -1 -B 192.0.2.1 -D --logfile /dev/null");
        sh("for i in $(seq 100); do ip netns exec router ss -ltn | grep -q 192.0.2.1:5201 && exit 0; sleep 0.1; "
           "done; exit 1");
        const std::string report =
            sh("ip netns exec client iperf3 -u -c 192.0.2.1 -b 5M -t 2 -l 1200 -J | python3 -c \"import json,sys; "
               "e=json.load(sys.stdin)['end']['sum']; print(e['packets'], e['lost_packets'])\"");
        unsigned long packets = 0, lost = 0;
        ASSERT_EQ(std::sscanf(report.c_str(), "%lu %lu", &packets, &lost), 2) << report;
        EXPECT_GT(packets, 500u);
        EXPECT_LT(lost * 20, packets) << report;

        // socat as the client: one request, one echoed answer.
        EXPECT_EQ(sh("echo ping | ip netns exec client socat -t 2 - UDP4:192.0.2.1:7000"), "ping\n");
        EXPECT_EQ(sink.count(kLogTarget, kEgressConnectFailedEvent), 0u);
    });
}

TEST(KernelPeerGatewayUdp, CapsAndIdleExpiry) {
    test_support::run_isolated([] {
        platform::logging::TestSink sink;
        const auto clock = runtime::ManualClock::create();
        GatewayUdpSettings settings;
        settings.clock = clock;
        // Nothing answers there: DNS queries wait for their 5 seconds.
        settings.dns_servers = {asio::ip::make_address("198.51.100.53")};
        ip({"-n", "router", "route", "add", "blackhole", "198.51.100.0/24"});
        UdpGateway gateway(settings);
        HomeEcho echo(7000);

        // One session idles out after 60 seconds; the next datagram of its
        // key opens a new one (a new host socket).
        const int client = client_udp();
        send_to(client, "192.0.2.1", 7000, "one");
        ASSERT_TRUE(receive_from(client));
        const std::uint16_t first_port = echo.senders().back();
        clock->advance(kUdpSessionIdleLimit - 1s);
        send_to(client, "192.0.2.1", 7000, "two");
        ASSERT_TRUE(receive_from(client));
        EXPECT_EQ(echo.senders().back(), first_port);
        // The last datagram moved the limit on.
        clock->advance(kUdpSessionIdleLimit - 1s);
        send_to(client, "192.0.2.1", 7000, "three");
        ASSERT_TRUE(receive_from(client));
        EXPECT_EQ(echo.senders().back(), first_port);
        clock->advance(kUdpSessionIdleLimit);
        std::this_thread::sleep_for(200ms);
        send_to(client, "192.0.2.1", 7000, "four");
        ASSERT_TRUE(receive_from(client));
        EXPECT_NE(echo.senders().back(), first_port);
        clock->advance(kUdpSessionIdleLimit);
        ::close(client);

        // 512 sessions at once; the 513th flow is refused.
        echo.answer = false;
        const std::size_t before = echo.senders().size();
        std::vector<int> clients;
        for (std::size_t i = 0; i < kMaxUdpSessions; ++i) {
            clients.push_back(client_udp());
            send_to(clients.back(), "192.0.2.1", 7000, "x");
        }
        ASSERT_TRUE(eventually([&] { return echo.senders().size() == before + kMaxUdpSessions; }))
            << echo.senders().size() - before;
        EXPECT_EQ(sink.count(kLogTarget, kSessionCapacityEvent), 0u);
        const int extra = client_udp();
        send_to(extra, "192.0.2.1", 7000, "x");
        ASSERT_TRUE(eventually([&] { return sink.count(kLogTarget, kSessionCapacityEvent) == 1; }));
        // Once they idle out there is room again.
        clock->advance(kUdpSessionIdleLimit);
        std::this_thread::sleep_for(300ms);
        send_to(extra, "192.0.2.1", 7000, "x");
        EXPECT_TRUE(eventually([&] { return echo.senders().size() == before + kMaxUdpSessions + 1; }));
        EXPECT_EQ(sink.count(kLogTarget, kSessionCapacityEvent), 1u);
        for (const int fd : clients)
            ::close(fd);
        ::close(extra);
        clock->advance(kUdpSessionIdleLimit);

        // 32 DNS queries wait for the silent server; the 33rd is refused.
        const std::vector<std::uint8_t> query{0x12, 0x34, 0x01, 0x00, 0,   1, 0,   0,   0,   0,   0,
                                              0,    3,    'n',  'a',  's', 4, 'h', 'o', 'm', 'e', 4,
                                              't',  'e',  's',  't',  0,   0, 1,   0,   1};
        const std::string text(query.begin(), query.end());
        std::vector<int> askers;
        for (std::size_t i = 0; i < kMaxGatewayDnsQueries; ++i) {
            askers.push_back(client_udp());
            send_to(askers.back(), "10.77.0.1", 53, text);
        }
        ASSERT_TRUE(eventually([&] { return clock->sleepers() >= kMaxGatewayDnsQueries; }));
        EXPECT_EQ(sink.count(kLogTarget, kDnsCapacityEvent), 0u);
        askers.push_back(client_udp());
        send_to(askers.back(), "10.77.0.1", 53, text);
        ASSERT_TRUE(eventually([&] { return sink.count(kLogTarget, kDnsCapacityEvent) == 1; }));
        clock->advance(6s);
        for (const int fd : askers) {
            EXPECT_FALSE(readable(fd, 10ms));
            ::close(fd);
        }
    });
}

TEST(KernelPeerGatewayUdp, FullSessionQueueDropsDatagrams) {
    test_support::run_isolated([] {
        platform::logging::TestSink sink;
        UdpGateway gateway(GatewayUdpSettings{});
        HomeEcho echo(7000);
        const int client = client_udp();
        send_to(client, "192.0.2.1", 7000, "warm");
        ASSERT_TRUE(receive_from(client));
        // The stack's output stays unread: its queue, then the response
        // channel fill, the session waits with its answer and its queue
        // fills behind it.
        gateway.hold_output(true);
        for (int i = 0; i < 5000 && sink.count(kLogTarget, kSessionQueueFullEvent) == 0; ++i) {
            send_to(client, "192.0.2.1", 7000, std::string(100, 'f'));
            if (i % 100 == 99) std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(eventually([&] { return sink.count(kLogTarget, kSessionQueueFullEvent) > 0; }));
        for (const auto& event : sink.events()) {
            if (event.message != kSessionQueueFullEvent) continue;
            EXPECT_EQ(event.field("destination"), "192.0.2.1:7000");
            EXPECT_TRUE(event.field("source")->starts_with("10.77.0.2:"));
            break;
        }
        gateway.hold_output(false);
        ::close(client);
    });
}

// A resolver of the home network that answers every query with a server
// failure.
class FailingResolver {
public:
    explicit FailingResolver(const char* address) : fd_(socket_in("router", AF_INET, SOCK_DGRAM)) {
        const auto local = v4(address, 53);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        thread_ = std::thread([this] {
            std::uint8_t buffer[4096];
            while (!stop_) {
                if (!readable(fd_, 20ms)) continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n =
                    ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 12) continue;
                buffer[2] |= 0x80;
                buffer[3] = static_cast<std::uint8_t>(0x80 | 2);
                ::sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        });
    }
    ~FailingResolver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::unique_ptr<test_support::TestUnbound> home_unbound(std::string& why) {
    return test_support::start_home_unbound(why, 10);
}

// dnsmasq at 192.0.2.3 in the home network: no such name for
// nas.home.test, the rest of home.test asked of unbound.
pid_t home_dnsmasq(const std::string& folder) {
    const std::string config = folder + "/dnsmasq.conf";
    std::ofstream(config) << "no-resolv\nno-hosts\nbind-interfaces\nlisten-address=192.0.2.3\nport=53\n"
                             "address=/nas.home.test/\nserver=/home.test/192.0.2.1\nuser=root\npid-file=\n";
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/ip", "ip", "netns", "exec", "router", "/usr/sbin/dnsmasq", "--keep-in-foreground",
                ("--conf-file=" + config).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    sh("for i in $(seq 100); do ip netns exec router ss -lun | grep -q 192.0.2.3:53 && exit 0; sleep 0.1; "
       "done; exit 1");
    return child;
}

std::string dig(const std::string& arguments) {
    return sh("ip netns exec client dig @10.77.0.1 +tries=1 +time=8 " + arguments);
}

TEST(KernelPeerGatewayDns, DigIsAnsweredAtTheVirtualEndpoint) {
    test_support::run_isolated([] {
        if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is missing (Debian dnsmasq-base)";
        platform::logging::TestSink sink;
        test_support::TempFolder folder;
        ip({"-n", "router", "addr", "add", "192.0.2.3/24", "dev", "kv1"});
        ip({"-n", "router", "addr", "add", "192.0.2.4/24", "dev", "kv1"});
        std::string why;
        auto unbound = home_unbound(why);
        ASSERT_TRUE(unbound) << why;
        const pid_t dnsmasq = home_dnsmasq(folder.path().string());
        FailingResolver failing("192.0.2.4");
        // No IPv6 default route: no IPv6 egress (the egress watch's probe
        // address lies in this test's own 2001:db8::/64, so the flag is set
        // as the watch would set it on such a host).
        ip({"-6", "route", "del", "default"});
        GatewayUdpSettings settings;
        settings.dns_servers = {asio::ip::make_address("192.0.2.1"), asio::ip::make_address("192.0.2.3"),
                                asio::ip::make_address("192.0.2.4")};
        settings.ipv6_egress->store(false);
        // A test hosts file for the host's own resolver.
        folder.write("hosts",
                     "127.0.0.1 localhost\n192.168.1.30 printer.local\n192.168.1.9 printer.local\n"
                     "fe80::1 printer.local\n");
        ASSERT_EQ(::mount((folder.path() / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
        UdpGateway gateway(settings);

        // The positive answer wins over the other server's NXDOMAIN and the
        // third's SERVFAIL.
        EXPECT_EQ(dig("+short nas.home.test"), "192.0.2.20\n");
        EXPECT_GT(gateway.admission->asked_public.load(), 0);
        // NXDOMAIN wins over SERVFAIL.
        EXPECT_NE(dig("gone.home.test").find("status: NXDOMAIN"), std::string::npos);
        // AAAA is answered here, with no records.
        const std::string aaaa = dig("AAAA nas.home.test");
        EXPECT_NE(aaaa.find("status: NOERROR"), std::string::npos) << aaaa;
        EXPECT_NE(aaaa.find("ANSWER: 0"), std::string::npos) << aaaa;

        // Local names through the host's resolver.
        const auto found = dns::resolve_local_name_blocking("PRINTER.LOCAL");
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, (std::vector{asio::ip::make_address("192.168.1.9"), asio::ip::make_address("192.168.1.30"),
                                       asio::ip::make_address("fe80::1")}));
        EXPECT_FALSE(dns::resolve_local_name_blocking("missing.local"));
        const std::string printer = dig("printer.local");
        EXPECT_NE(printer.find("printer.local.\t\t120\tIN\tA\t192.168.1.9"), std::string::npos) << printer;
        EXPECT_NE(printer.find("printer.local.\t\t120\tIN\tA\t192.168.1.30"), std::string::npos) << printer;
        EXPECT_EQ(dig("+short AAAA printer.local"), "fe80::1\n");
        EXPECT_EQ(dig("+short MX printer.local"), "");
        // Unknown to the host: asked of the servers instead (whose answer
        // is not waited for here).
        (void)run_program("/bin/sh", {"-c", "ip netns exec client dig @10.77.0.1 +tries=1 +time=1 missing.local"},
                          {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
        EXPECT_TRUE(eventually([&] { return sink.count(dns::kLogTarget, dns::kLocalResolutionFailedEvent) == 1; }));

        // A client without admission gets no answer.
        gateway.admission->admitted = false;
        EXPECT_EQ(run_program("/bin/sh", {"-c", "ip netns exec client dig @10.77.0.1 +tries=1 +time=2 nas.home.test"},
                              {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}})
                      .status,
                  9);
        ::kill(dnsmasq, SIGTERM);
        ::waitpid(dnsmasq, nullptr, 0);
    });
}

// Too large for one packet: truncated over UDP, whole over TCP. Unbound
// alone is asked: with a server that fails beside it, SERVFAIL and TC rank
// alike and whichever came first would decide.
TEST(KernelPeerGatewayDns, AnAnswerTooLargeForOnePacketIsTruncatedOverUdpAndWholeOverTcp) {
    test_support::run_isolated([] {
        std::string why;
        auto unbound = home_unbound(why);
        ASSERT_TRUE(unbound) << why;
        GatewayUdpSettings settings;
        settings.dns_servers = {asio::ip::make_address("192.0.2.1")};
        UdpGateway gateway(settings);
        const std::string udp = dig("+ignore +bufsize=8192 TXT big.home.test");
        EXPECT_NE(udp.find(" tc"), std::string::npos) << udp;
        const std::string tcp = dig("+tcp +short TXT big.home.test");
        EXPECT_NE(tcp.find(std::string(200, 'j')), std::string::npos) << tcp;
    });
}

}  // namespace
}  // namespace korvane::mesh_vpn::gateway::udp
