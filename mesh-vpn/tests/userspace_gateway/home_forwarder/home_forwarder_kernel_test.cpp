// A Home forwarder against the kernel: a client namespace whose default
// routes lead into a TUN device; the test feeds what the kernel sends there
// into the forwarder's stack input and writes what the Home egress queue
// carries back into it. The host reaches the home network namespace
// ("router", 192.0.2.1) over a veth; python3's http.server and sockets,
// unbound as the Home resolver, avahi-daemon and iperf3 serve there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "support/dns_messages.hpp"
#include "support/gateway_client_namespace.hpp"
#include "support/temp_folder.hpp"
#include "support/test_avahi.hpp"
#include "support/test_unbound.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using test_support::ip;
using test_support::readable;
using test_support::sh;
using test_support::socket_in;

constexpr std::uint16_t kMtu = 1500;
constexpr std::uint64_t kGiB = 1ull << 30;

// How the client is admitted: its authorization's clock, the host's DNS
// policy for it and the selected home interface multicast DNS asks on
// (which a policy other than the current network's needs).
struct HomeClientOptions {
    std::shared_ptr<rt::Clock> clock = rt::system_clock();
    HomeHostDnsPolicy host_dns = HomeHostDnsPolicy{HomeHostDnsPolicy::Form::CurrentNetwork, std::nullopt, nullptr};
    std::optional<std::string> mdns_interface;
};

// The client namespace, its TUN pumped into one forwarder whose stack runs
// the Home UDP worker.
class HomeClientNamespace {
public:
    explicit HomeClientNamespace(std::shared_ptr<rt::Clock> clock = rt::system_clock())
        : HomeClientNamespace(HomeClientOptions{
              std::move(clock), HomeHostDnsPolicy{HomeHostDnsPolicy::Form::CurrentNetwork, std::nullopt, nullptr},
              std::nullopt}) {}
    explicit HomeClientNamespace(HomeClientOptions options)
        : runtime_(rt::Runtime::multi_thread(2, "home-forwarder-test")) {
        const std::shared_ptr<rt::Clock>& clock = options.clock;
        ip({"netns", "add", "client"});
        tun_ = test_support::open_client_tun("kc0");
        EXPECT_GE(tun_, 0);
        ip({"link", "set", "kc0", "netns", "client"});
        ip({"-n", "client", "link", "set", "lo", "up"});
        ip({"-n", "client", "link", "set", "kc0", "up", "mtu", std::to_string(kMtu)});
        ip({"-n", "client", "addr", "add", "10.77.0.2/24", "dev", "kc0"});
        ip({"-n", "client", "addr", "add", "10.77.0.3/24", "dev", "kc0"});
        ip({"-n", "client", "-6", "addr", "add", "fd77:a4c1:5e29::2/64", "dev", "kc0", "nodad"});
        ip({"-n", "client", "route", "add", "default", "dev", "kc0"});
        ::fcntl(tun_, F_SETFL, O_NONBLOCK);

        auto made = home_budget::new_home_budget(home_budget::kGatewayPacketBuffers, home_budget::kGatewayFixedBytes,
                                                 64 * kGiB);
        EXPECT_TRUE(made);
        HomeForwarderServices services;
        services.udp_worker = {};
        registry = new_home_forwarder_registry(kMtu, *made, gateway_token, std::move(services));
        admission::home_authorization::HomeLeaseRecord record;
        record.home_session_id.fill(5);
        admission::home_authorization::PeerSessionBinding binding;
        binding.session_expiry = clock->now() + 1h;
        authorization = admission::home_authorization::create_active_home_authorization(clock, record, binding);
        HomeForwardingSession session;
        if (options.mdns_interface) {
            session.selected_interface = options.mdns_interface;
            session.approved_networks = {{asio::ip::make_address("192.0.2.0"), 24},
                                         {asio::ip::make_address("2001:db8::"), 64}};
        }
        session.authorization = authorization;
        session.host_dns = options.host_dns;
        HomeAdmittedPolicy admitted;
        admitted.dns_kind = options.host_dns.kind();
        admitted.virtual_dns_endpoints = {IpAddress(Ipv4Address(10, 77, 0, 1)),
                                          IpAddress(Ipv6Address(0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, 1))};
        session.admitted = admitted;
        session.authorized_policy = admitted;
        lease = std::make_shared<const HomeForwardingLease>(
            Ipv4Address(10, 77, 0, 2), Ipv6Address(0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, 2),
            std::make_shared<const HomeForwardingSession>(std::move(session)));
        auto prepared = runtime_.block_on(prepare_gateway_home_admission(registry, lease));
        EXPECT_TRUE(prepared && *prepared);
        forwarder = registry->find(authorization.home_session_id());
        EXPECT_TRUE(forwarder);
        in_ = std::thread([this] { pump_in(); });
        out_ = std::thread([this] { pump_out(); });
    }
    ~HomeClientNamespace() {
        stop_ = true;
        in_.join();
        out_.join();
        (void)runtime_.block_on(retire_home_forwarder(*registry, lease));
        gateway_token.cancel();
        forwarder.reset();
        ::close(tun_);
    }

    // Waits (up to 10 s) until the forwarder has left the table.
    bool retired_within() const {
        for (int i = 0; i < 200; ++i) {
            if (registry->size() == 0) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    rt::CancellationToken gateway_token;
    std::shared_ptr<HomeForwarderRegistry> registry;
    HomeAuthorization authorization{nullptr};
    std::shared_ptr<const HomeForwardingLease> lease;
    HomeForwarderPtr forwarder;

private:
    void pump_in() {
        rt::Runtime local(rt::Runtime::current_thread("home-forwarder-in"));
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            pollfd p{tun_, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            for (;;) {
                const ssize_t n = ::read(tun_, buffer.data(), buffer.size());
                if (n <= 0) break;
                std::vector<std::uint8_t> packet(buffer.begin(), buffer.begin() + n);
                (void)local.block_on(forwarder->deliver_packet(std::move(packet)));
            }
        }
    }
    void pump_out() {
        rt::Runtime local(rt::Runtime::current_thread("home-forwarder-out"));
        const auto clock = rt::system_clock();
        auto& receiver = registry->egress_receiver()->receiver;
        while (!stop_) {
            auto next = receiver.receive();
            auto tick = clock->sleep(5ms);
            auto woke = local.block_on(rt::select(std::move(next), std::move(tick)));
            if (!woke || woke->index() != 0) continue;
            auto& message = std::get<0>(*woke);
            if (!message) return;
            for (;;) {
                if (::write(tun_, message->packet.data(), message->packet.size()) >= 0 || errno != EAGAIN) break;
                std::this_thread::sleep_for(20us);
            }
        }
    }

    rt::Runtime runtime_;
    int tun_ = -1;
    std::atomic<bool> stop_{false};
    std::thread in_;
    std::thread out_;
};

// Connects from the client namespace and waits for the connection's end:
// true when it was closed within 10 s. The forwarder may refuse before the
// handshake ends (the connect is reset) or just after it (the connection is
// closed); both are a refusal.
bool closed_at_once(int family, const char* address, std::uint16_t port) {
    const int fd = socket_in("client", family, SOCK_STREAM);
    sockaddr_storage to{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        ::inet_pton(AF_INET, address, &v4->sin_addr);
        length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &v6->sin6_addr);
        length = sizeof(sockaddr_in6);
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
        const bool reset = errno == ECONNREFUSED || errno == ECONNRESET;
        ::close(fd);
        return reset;
    }
    char byte = 0;
    const bool closed = readable(fd, 10s) && ::recv(fd, &byte, 1, 0) <= 0;
    ::close(fd);
    return closed;
}

// Whether a connect from `source` in the client namespace completes within
// `limit`.
bool connects_within(int family, const char* address, std::uint16_t port, const char* source,
                     std::chrono::milliseconds limit) {
    const int fd = socket_in("client", family, SOCK_STREAM);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLOUT, 0};
    bool connected = false;
    if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        connected = error == 0;
    }
    ::close(fd);
    return connected;
}

std::string without_port(const std::string& endpoint) {
    return endpoint.substr(0, endpoint.rfind(':'));
}

// One open connection from the client through the forwarder to a listener
// in the home network.
struct OpenFlow {
    int listener = -1;
    int client = -1;
    int served = -1;
    ~OpenFlow() {
        for (const int fd : {served, client, listener})
            if (fd >= 0) ::close(fd);
    }
    // Whether the home side saw the connection end within 10 s.
    bool ended() const {
        char byte = 0;
        return readable(served, 10s) && ::recv(served, &byte, 1, 0) <= 0;
    }
};

void open_flow(OpenFlow& flow, std::uint16_t port) {
    flow.listener = socket_in("router", AF_INET, SOCK_STREAM);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "192.0.2.1", &address.sin_addr);
    ASSERT_EQ(::bind(flow.listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(flow.listener, 4), 0);
    flow.client = socket_in("client", AF_INET, SOCK_STREAM);
    ASSERT_EQ(::connect(flow.client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(readable(flow.listener, 10s));
    flow.served = ::accept(flow.listener, nullptr, nullptr);
    ASSERT_GE(flow.served, 0);
}

std::vector<std::string> ended_errors(const platform::logging::TestSink& sink) {
    std::vector<std::string> out;
    for (const auto& event : sink.events())
        if (event.target == tcp::kLogTarget && event.message == tcp::kForwardingEndedEvent)
            out.push_back(without_port(event.field("source").value_or("")) + " " +
                          event.field("destination").value_or("") + " " + event.field("error").value_or(""));
    return out;
}

TEST(KernelPeerHomeForwarder, CurlDownloadsFromTheHomeNetworkAndTheGatewayAddressesAreRefused) {
    test_support::run_isolated([] {
        platform::logging::TestSink sink;
        test_support::TempFolder folder;
        const std::string dir = folder.path().string();
        sh("head -c 50000000 /dev/urandom > " + dir + "/big");
        const std::string expected = sh("sha256sum < " + dir + "/big");
        const pid_t server = ::fork();
        if (server == 0) {
            ::execl("/bin/ip", "ip", "netns", "exec", "router", "/usr/bin/python3", "-m", "http.server", "--bind",
                    "192.0.2.1", "--directory", dir.c_str(), "8000", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        HomeClientNamespace home;
        sh("for i in $(seq 100); do ip netns exec router ss -ltn | grep -q 192.0.2.1:8000 && exit 0; sleep 0.1; "
           "done; exit 1");
        EXPECT_EQ(sh("ip netns exec client curl -sS --max-time 120 http://192.0.2.1:8000/big | sha256sum"), expected);

        // The gateway's own addresses: the stack accepts, the forwarder
        // closes at once.
        EXPECT_TRUE(closed_at_once(AF_INET, "10.77.0.1", 22));
        EXPECT_TRUE(closed_at_once(AF_INET6, "fd77:a4c1:5e29::1", 80));
        // Another source address: the forwarder releases the connection
        // and logs nothing; the stack's answers to that address never
        // leave the forwarder, so the client's connect stays unanswered.
        EXPECT_FALSE(connects_within(AF_INET, "192.0.2.1", 8000, "10.77.0.3", 2s));
        for (int i = 0; i < 100 && ended_errors(sink).size() < 2; ++i)
            std::this_thread::sleep_for(50ms);
        const std::string refusal =
            "security validation failed: Home host access at the gateway tunnel address needs native host forwarding";
        EXPECT_EQ(ended_errors(sink),
                  (std::vector<std::string>{"10.77.0.2 10.77.0.1:22 " + refusal,
                                            "[fd77:a4c1:5e29::2] [fd77:a4c1:5e29::1]:80 " + refusal}));

        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
    });
}

TEST(KernelPeerHomeForwarder, CancellingTheAuthorizationEndsItsFlowsAndTheForwarder) {
    test_support::run_isolated([] {
        platform::logging::TestSink sink;
        HomeClientNamespace home;
        // Cancelling the authorization ends the open flow with the renewal
        // error; the stack task ends and the forwarder retires itself.
        OpenFlow flow;
        open_flow(flow, 9000);
        sink.clear();
        admission::home_authorization::cancel_home_authorization(home.authorization);
        EXPECT_TRUE(flow.ended());
        EXPECT_TRUE(home.retired_within());
        EXPECT_EQ(ended_errors(sink),
                  (std::vector<std::string>{"10.77.0.2 192.0.2.1:9000 Home authorization needs to be renewed"}));
    });
}

TEST(KernelPeerHomeForwarder, AnAuthorizationLeftToLapseEndsItsFlowsAndTheForwarder) {
    test_support::run_isolated([] {
        platform::logging::TestSink sink;
        const auto clock = rt::ManualClock::create();
        HomeClientNamespace home(clock);
        OpenFlow flow;
        open_flow(flow, 9000);
        ASSERT_EQ(::send(flow.client, "x", 1, 0), 1);
        char byte = 0;
        ASSERT_TRUE(readable(flow.served, 10s));
        ASSERT_EQ(::recv(flow.served, &byte, 1, 0), 1);

        clock->advance(std::chrono::seconds(59));
        ASSERT_TRUE(admission::home_authorization::renew_home_authorization(home.authorization));
        clock->advance(std::chrono::seconds(59));
        ASSERT_EQ(::send(flow.served, "y", 1, 0), 1);
        ASSERT_TRUE(readable(flow.client, 10s));
        ASSERT_EQ(::recv(flow.client, &byte, 1, 0), 1);
        EXPECT_TRUE(ended_errors(sink).empty());

        clock->advance(std::chrono::seconds(2));
        EXPECT_TRUE(flow.ended());
        EXPECT_EQ(ended_errors(sink),
                  (std::vector<std::string>{"10.77.0.2 192.0.2.1:9000 Home authorization needs to be renewed"}));
        // The stack's next packet meets the lapsed authorization in the
        // egress pump, which ends the stack; the forwarder retires itself.
        EXPECT_TRUE(home.retired_within());
    });
}

// unbound at 192.0.2.1 in the home network, logging every query it is
// asked: nas.home.test, a TXT record too large for 4,096 bytes, and no
// other name of home.test.
std::unique_ptr<test_support::TestUnbound> home_resolver(std::string& why) {
    return test_support::start_home_unbound(why, 25, "  log-queries: yes\n");
}

// The answer's bytes, in hex, to one query sent from `netns` (empty: this
// namespace) to `server` port 53.
std::string exchange_hex(const std::string& netns, const std::string& server, const std::string& query_hex) {
    const std::string prefix = netns.empty() ? "" : "ip netns exec " + netns + " ";
    return sh(prefix +
              "python3 -c \"import socket,sys; a=sys.argv[1]; "
              "s=socket.socket(socket.AF_INET6 if ':' in a else socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(8); "
              "s.sendto(bytes.fromhex(sys.argv[2]), (a, 53)); print(s.recv(65535).hex())\" " +
              server + " " + query_hex);
}

std::string dig(const std::string& arguments) {
    return sh("ip netns exec client dig +tries=1 +time=8 " + arguments);
}

TEST(KernelPeerHomeForwarder, DigIsAnsweredByTheHomeResolverAndLocalNamesByMulticastDns) {
    test_support::run_isolated([] {
        std::string why;
        auto unbound = home_resolver(why);
        ASSERT_TRUE(unbound) << why;
        const bool with_avahi = test_support::avahi_installed();
        const pid_t avahi = with_avahi ? test_support::start_avahi() : -1;
        HomeClientOptions options;
        options.host_dns = HomeHostDnsPolicy{HomeHostDnsPolicy::Form::StrictResolver,
                                             IpEndpoint{Ipv4Address(192, 0, 2, 1), 53}, nullptr};
        options.mdns_interface = "kv0";
        HomeClientNamespace home(options);

        // The resolver's answer, byte for byte, at both virtual addresses.
        const std::string query = test_support::dns::hex(test_support::dns::query(0x4321, "nas.home.test", 1));
        const std::string direct = exchange_hex("", "192.0.2.1", query);
        EXPECT_FALSE(direct.empty());
        EXPECT_EQ(exchange_hex("client", "10.77.0.1", query), direct);
        EXPECT_EQ(exchange_hex("client", "fd77:a4c1:5e29::1", query), direct);
        EXPECT_EQ(dig("@fd77:a4c1:5e29::1 +short AAAA nas.home.test"), "2001:db8::20\n");
        // A name error and a truncated answer pass as the resolver gave them.
        EXPECT_NE(dig("@10.77.0.1 gone.home.test").find("status: NXDOMAIN"), std::string::npos);
        const std::string big = dig("@10.77.0.1 +ignore +bufsize=8192 TXT big.home.test");
        EXPECT_NE(big.find(" tc"), std::string::npos) << big;

        if (with_avahi) {
            // avahi answers once it has claimed its host name.
            std::string printer;
            for (int attempt = 0; attempt < 15 && printer.empty(); ++attempt)
                printer = sh("ip netns exec client dig @10.77.0.1 +tries=1 +time=3 +short printer.local || true");
            EXPECT_EQ(printer, "192.0.2.1\n");
            test_support::stop_avahi(avahi);
        }
        const std::string& asked = unbound->read_log();
        EXPECT_NE(asked.find("nas.home.test. A IN"), std::string::npos) << asked;
        EXPECT_EQ(asked.find("printer.local"), std::string::npos) << asked;
        if (!with_avahi) GTEST_SKIP() << "avahi-daemon is not installed";
    });
}

// One DNS-over-TCP connection from `netns` to `server` port 53, the test
// playing the client with frames of its own.
class DnsTcpClient {
public:
    DnsTcpClient(const std::string& netns, const char* server) : fd_(socket_in(netns, AF_INET, SOCK_STREAM)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        ::inet_pton(AF_INET, server, &to.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    ~DnsTcpClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    void send(const std::vector<test_support::dns::Bytes>& queries) const {
        test_support::dns::Bytes out;
        for (const auto& query : queries) {
            out.push_back(static_cast<std::uint8_t>(query.size() >> 8));
            out.push_back(static_cast<std::uint8_t>(query.size()));
            out.insert(out.end(), query.begin(), query.end());
        }
        ASSERT_EQ(::send(fd_, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    }
    // The next answer's bytes; empty at the end of the stream or after 12 s.
    test_support::dns::Bytes receive() const {
        std::uint8_t prefix[2];
        if (!exactly(prefix, 2)) return {};
        test_support::dns::Bytes answer((std::size_t{prefix[0]} << 8) | prefix[1]);
        if (!exactly(answer.data(), answer.size())) return {};
        return answer;
    }
    // The answers to `count` queries, sorted (the resolver may answer in
    // any order).
    std::vector<std::string> receive_sorted(std::size_t count) const {
        std::vector<std::string> answers;
        for (std::size_t k = 0; k < count; ++k)
            answers.push_back(test_support::dns::hex(receive()));
        std::sort(answers.begin(), answers.end());
        return answers;
    }
    bool ended() const {
        char byte = 0;
        return readable(fd_, 12s) && ::recv(fd_, &byte, 1, 0) <= 0;
    }

private:
    bool exactly(std::uint8_t* into, std::size_t count) const {
        std::size_t got = 0;
        while (got < count) {
            if (!readable(fd_, 12s)) return false;
            const ssize_t n = ::recv(fd_, into + got, count - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd_;
    bool connected_ = false;
};

// The response code of an answer given in hex.
int rcode_of(const std::string& answer_hex) {
    return answer_hex.size() < 8 ? -1 : std::stoi(answer_hex.substr(7, 1), nullptr, 16);
}

TEST(KernelPeerHomeForwarder, DigOverTcpIsAnsweredByTheHomeResolverOverOneConnection) {
    test_support::run_isolated([] {
        std::string why;
        auto unbound = home_resolver(why);
        ASSERT_TRUE(unbound) << why;
        HomeClientOptions options;
        options.host_dns = HomeHostDnsPolicy{HomeHostDnsPolicy::Form::StrictResolver,
                                             IpEndpoint{Ipv4Address(192, 0, 2, 1), 53}, nullptr};
        options.mdns_interface = "kv0";
        HomeClientNamespace home(options);
        namespace dns = test_support::dns;

        // Several names on one kept-open connection, as dig pipelines them.
        const std::string answers =
            dig("+tcp +keepopen @10.77.0.1 nas.home.test A nas.home.test AAAA gone.home.test A");
        EXPECT_NE(answers.find("192.0.2.20"), std::string::npos) << answers;
        EXPECT_NE(answers.find("2001:db8::20"), std::string::npos) << answers;
        EXPECT_NE(answers.find("status: NXDOMAIN"), std::string::npos) << answers;
        EXPECT_EQ(answers.find("communications error"), std::string::npos) << answers;

        // Pipelined queries, answered byte for byte as the resolver answers
        // them over TCP itself: an address, a name error, a large record.
        const std::vector<dns::Bytes> queries{
            dns::query(0x0101, "nas.home.test", 1), dns::query(0x0202, "gone.home.test", 1),
            dns::query(0x0303, "big.home.test", 16), dns::query(0x0404, "nas.home.test", 28)};
        DnsTcpClient direct("router", "192.0.2.1");
        ASSERT_TRUE(direct.connected());
        direct.send(queries);
        const std::vector<std::string> expected = direct.receive_sorted(queries.size());
        DnsTcpClient client("client", "10.77.0.1");
        ASSERT_TRUE(client.connected());
        client.send(queries);
        EXPECT_EQ(client.receive_sorted(queries.size()), expected);
        // A name the resolver cannot resolve (no root is reachable from the
        // home network) passes as a server failure.
        client.send({dns::query(0x0505, "unreachable.example", 1)});
        EXPECT_EQ(rcode_of(dns::hex(client.receive())), 2);

        // The resolver stops with queries written to it: each is answered
        // with a server failure built from the query, and the connection
        // goes on.
        const pid_t resolver = unbound->pid();
        ASSERT_EQ(::kill(resolver, SIGSTOP), 0);
        const std::vector<dns::Bytes> pending{dns::query(0x0601, "nas.home.test", 1),
                                              dns::query(0x0602, "nas.home.test", 28)};
        client.send(pending);
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(::kill(resolver, SIGKILL), 0);
        for (const std::string& answer : client.receive_sorted(pending.size()))
            EXPECT_EQ(rcode_of(answer), 2) << answer;
        unbound.reset();
        // The client closes: the connection ends cleanly.
        ::shutdown(client.fd(), SHUT_WR);
        EXPECT_TRUE(client.ended());
    });
}

TEST(KernelPeerHomeForwarder, Iperf3UdpReachesTheHomeNetworkThroughSessions) {
    test_support::run_isolated([] {
        platform::logging::TestSink sink;
        HomeClientNamespace home;
        // Its TCP control connection through the Home TCP worker, its
        // datagrams through one Home UDP session. A Home stack's queues are
        // short (32 packets) and a session's 64 datagrams, and both drop
        // when full: the rate stays below what a burst would overrun.
        sh("ip netns exec router iperf3 -s -1 -B 192.0.2.1 -D --logfile /dev/null");
        sh("for i in $(seq 100); do ip netns exec router ss -ltn | grep -q 192.0.2.1:5201 && exit 0; sleep 0.1; "
           "done; exit 1");
        const std::string report =
            sh("ip netns exec client iperf3 -u -c 192.0.2.1 -b 4M -t 2 -l 1200 -J | python3 -c \"import json,sys; "
               "e=json.load(sys.stdin)['end']['sum']; print(e['packets'], e['lost_packets'])\"");
        unsigned long packets = 0, lost = 0;
        ASSERT_EQ(std::sscanf(report.c_str(), "%lu %lu", &packets, &lost), 2) << report;
        EXPECT_GT(packets, 500u);
        EXPECT_LT(lost * 10, packets) << report;
        EXPECT_EQ(sink.count(udp::kLogTarget, udp::kFlowRefusedEvent), 0u);
    });
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder
