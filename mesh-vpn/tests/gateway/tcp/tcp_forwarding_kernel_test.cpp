// The gateway's TCP forwarding against the kernel: a client namespace whose
// default routes lead into a TUN device read by a gateway stack in the host
// namespace; the host reaches a home network namespace ("router",
// 192.0.2.1) over a veth. Clients are curl and sockets opened in the client
// namespace, servers python3's http.server and sockets in the home network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/address.hpp>

#include "mesh_vpn/gateway/egress/gateway_capacity.hpp"
#include "mesh_vpn/gateway/tcp/tcp_capacity.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/gateway_client_namespace.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::gateway::tcp {
namespace {

namespace runtime = platform::runtime;
using namespace std::chrono_literals;
using test_support::ip;
using test_support::readable;
using test_support::sh;
using test_support::socket_in;

constexpr std::uint16_t kMtu = 1500;

// Admits every client until withdrawn.
class ScriptedAdmission final : public GatewayAdmission {
public:
    // A null pointer refuses the flow. The int behind the other result has no meaning; it only
    // makes the pointer non-null.
    std::shared_ptr<const void> admit_flow(const asio::ip::address&, bool) override {
        ++asked;
        return admitted ? std::make_shared<int>(1) : nullptr;
    }
    // Atomic because the test changes it while the gateway's runtime threads may be asking for
    // admission.
    std::atomic<bool> admitted{true};
    std::atomic<int> asked{0};
};

sockaddr_in v4(const char* address, std::uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &out.sin_addr);
    return out;
}

// Everything up to the peer's end (or `limit` of silence); -1 on an error.
std::pair<std::string, int> read_all(int fd, std::chrono::milliseconds limit) {
    // The second value tells how reading ended: 0 for an orderly end, errno for a failed read such
    // as a reset, and ETIMEDOUT for silence. Data received before the end is returned in each
    // case.
    std::string out;
    char buffer[65536];
    // The limit applies to each wait and starts again after every piece, so a long transfer may
    // take longer than the limit in total.
    while (readable(fd, limit)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) return {out, errno};
        if (n == 0) return {out, 0};
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return {out, ETIMEDOUT};
}

// The client namespace and a gateway stack with the capacity task on it,
// inside an isolated host.
class Gateway {
public:
    // The stack is sized for the largest ceiling, so that connections past
    // the capacity task's own ceiling wait in its accept queue.
    Gateway(std::uint64_t ceiling, std::shared_ptr<runtime::Clock> clock)
        : runtime_(runtime::Runtime::multi_thread(2, "gateway-test")), tunnel_(runtime_, kMtu, 50'000) {
        TcpCapacitySettings settings{ceiling, 1ull << 30, {}};
        // The listener is moved out of the tunnel object, so the task is its sole user from here
        // on. The cancellation token is shared with the task, which is how the destructor can stop
        // it.
        capacity_.emplace(runtime_.spawn(
            manage_tcp_capacity(std::move(*tunnel_.listener), std::move(settings), admission, cancel, clock)));
    }
    ~Gateway() {
        // The task has to be over before the members go away, since it works with the tunnel's
        // stack on this runtime. Joining without cancelling first could wait forever.
        cancel.cancel();
        (void)runtime_.block_on(capacity_->join());
    }

    std::shared_ptr<ScriptedAdmission> admission = std::make_shared<ScriptedAdmission>();
    runtime::CancellationToken cancel;

private:
    // The order of these members matters: the tunnel is built on the runtime and the task runs on
    // both. Destruction goes the other way round, so the runtime goes last of the three.
    runtime::Runtime runtime_;
    test_support::GatewayClientNamespace tunnel_;
    std::optional<runtime::JoinHandle<void>> capacity_;
};

// A listening socket of the home network.
int home_listener(std::uint16_t port) {
    // A socket belongs to the network namespace it was created in, whoever uses it later. The test
    // can therefore bind it to the router's address without entering that namespace itself.
    const int fd = socket_in("router", AF_INET, SOCK_STREAM);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const auto address = v4("192.0.2.1", port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    return fd;
}

// A client socket connected through the gateway (the stack answers the
// handshake itself, whatever happens to the flow).
// A flow the gateway ends at once may reset the connection before
// connect(2) has returned (`reset_allowed`).
int client_connection(const char* address, std::uint16_t port, bool reset_allowed = false) {
    const int fd = socket_in("client", AF_INET, SOCK_STREAM);
    const auto to = v4(address, port);
    const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // The descriptor is returned even after a reset, so the caller can read the end of the
    // connection and close it as usual.
    if (connected != 0 && reset_allowed && errno == ECONNRESET) return fd;
    EXPECT_EQ(connected, 0) << std::strerror(errno);
    return fd;
}

// Gives -1 when nothing arrives in time, so a caller never blocks in accept. Descriptors are
// closed on exec, because a copy in a child process would keep the connection open.
int accept_within(int listener, std::chrono::milliseconds limit) {
    if (!readable(listener, limit)) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

TEST(KernelPeerGatewayTcp, CurlDownloadsAndUploadsThroughTheGateway) {
    test_support::run_isolated([] {
        test_support::TempFolder folder;
        const std::string dir = folder.path().string();
        // Random data makes lost, repeated or swapped pieces show up in the digest, which a file
        // of equal bytes would hide.
        sh("head -c 100000000 /dev/urandom > " + dir + "/big");
        // Reading from standard input makes sha256sum print "-" as the file name. The server's PUT
        // handler builds its reply in the same form, so both directions can be compared with this
        // one string.
        const std::string expected = sh("sha256sum < " + dir + "/big");
        std::ofstream(dir + "/server.py") << R"(import hashlib, http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_PUT(self):
        left = int(self.headers['Content-Length'])
        digest = hashlib.sha256()
        while left > 0:
            chunk = self.rfile.read(min(left, 65536))
            if not chunk: break
            digest.update(chunk)
            left -= len(chunk)
        body = (digest.hexdigest() + '  -\n').encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args): pass
http.server.ThreadingHTTPServer(('192.0.2.1', 8000), lambda *a, **k: Handler(*a, directory=sys.argv[1], **k)).serve_forever()
)";
        // Forked before the gateway starts its threads, since a child gets a copy of the calling
        // thread only. The child leaves through _exit if exec fails, so it never runs on into the
        // test code.
        const pid_t server = ::fork();
        if (server == 0) {
            ::execl("/bin/ip", "ip", "netns", "exec", "router", "/usr/bin/python3", (dir + "/server.py").c_str(),
                    dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        Gateway gateway(50'000, runtime::system_clock());
        // The server needs a moment to start, so its port is looked for up to 100 times, 0.1 s
        // apart, before the first transfer.
        sh("for i in $(seq 100); do ip netns exec router ss -ltn | grep -q 192.0.2.1:8000 && exit 0; sleep 0.1; "
           "done; exit 1");
        EXPECT_EQ(sh("ip netns exec client curl -sS --max-time 120 http://192.0.2.1:8000/big | sha256sum"), expected);
        // The server hashes what it receives and sends the digest back, so curl's output proves
        // the upload.
        EXPECT_EQ(sh("ip netns exec client curl -sS --max-time 120 -T " + dir + "/big http://192.0.2.1:8000/up"),
                  expected);
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
    });
}

TEST(KernelPeerGatewayTcp, HalfCloseResetAndWithdrawnAdmission) {
    test_support::run_isolated([] {
        platform::logging::TestSink sink;
        Gateway gateway(50'000, runtime::system_clock());
        const int listener = home_listener(9000);

        // The client half-closes after its request; the reply still comes.
        {
            const int client = client_connection("192.0.2.1", 9000);
            const int served = accept_within(listener, 10s);
            ASSERT_GE(served, 0);
            ASSERT_EQ(::send(client, "request", 7, 0), 7);
            // Only the sending side closes. The server has to see an orderly end after "request",
            // while the way back must stay open for the reply.
            ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
            const auto [request, request_end] = read_all(served, 10s);
            EXPECT_EQ(request, "request");
            EXPECT_EQ(request_end, 0);
            // More than three times the 65536 bytes that read_all() takes at once, so the reply
            // has to go on flowing after the half-close and cannot slip through in a single piece.
            const std::string reply(200'000, 'r');
            ASSERT_EQ(::send(served, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
            ::close(served);
            const auto [answer, answer_end] = read_all(client, 10s);
            EXPECT_EQ(answer.size(), reply.size());
            EXPECT_EQ(answer_end, 0) << std::strerror(answer_end);
            ::close(client);
        }
        // A server reset ends the flow with the reset's error.
        {
            const int client = client_connection("192.0.2.1", 9000);
            const int served = accept_within(listener, 10s);
            ASSERT_GE(served, 0);
            // Relaying already: the reset must not reach the flow's connect.
            ASSERT_EQ(::send(client, "hello", 5, 0), 5);
            char hello[5];
            ASSERT_TRUE(readable(served, 10s));
            ASSERT_EQ(::recv(served, hello, sizeof hello, MSG_WAITALL), 5);
            ASSERT_EQ(::send(served, "partial", 7, 0), 7);
            // Lingering with a time of zero makes close() send a reset instead of an orderly end.
            const linger hard{1, 0};
            ::setsockopt(served, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(served);
            (void)read_all(client, 10s);
            ::close(client);
            // The event is logged by a runtime thread, at no fixed moment after the close. The
            // wait lasts up to 100 times 50 ms, or 5 s.
            for (int i = 0; i < 100 && sink.count(kLogTarget, kForwardingEndedEvent) == 0; ++i)
                std::this_thread::sleep_for(50ms);
            ASSERT_EQ(sink.count(kLogTarget, kForwardingEndedEvent), 1u);
            for (const auto& event : sink.events()) {
                if (event.message != kForwardingEndedEvent) continue;
                EXPECT_EQ(event.field("destination"), "192.0.2.1:9000");
                // The source is the client's tunnel address. Its port is chosen by the kernel, so
                // only the address is compared.
                EXPECT_TRUE(event.field("source")->starts_with("10.77.0.2:"));
                EXPECT_EQ(event.field("error"), "Connection reset by peer");
            }
        }
        // Withdrawn admission ends a running flow within a tick, quietly.
        {
            const int client = client_connection("192.0.2.1", 9000);
            const int served = accept_within(listener, 10s);
            ASSERT_GE(served, 0);
            gateway.admission->admitted = false;
            const auto withdrawn = std::chrono::steady_clock::now();
            const auto [data, end] = read_all(client, 5s);
            // An orderly end and a reset are both accepted here. Only silence fails, because it
            // would mean that the flow is still running.
            EXPECT_NE(end, ETIMEDOUT);
            EXPECT_LT(std::chrono::steady_clock::now() - withdrawn, 3s);
            const auto [served_data, served_end] = read_all(served, 5s);
            EXPECT_NE(served_end, ETIMEDOUT);
            ::close(served);
            ::close(client);
            // Restored so that the next case cannot be explained by a missing admission.
            gateway.admission->admitted = true;
        }
        // A link-local destination is never connected, whatever admission
        // says (a listener waits there in the host namespace).
        {
            // Makes the address local to the host, where a listener is then opened. A connect from
            // the gateway would succeed, so the silence of that listener is proof that none was
            // tried.
            ip({"addr", "add", "169.254.169.254/32", "dev", "lo"});
            const int metadata = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const auto address = v4("169.254.169.254", 80);
            ASSERT_EQ(::bind(metadata, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(metadata, 4), 0);
            const int client = client_connection("169.254.169.254", 80, true);
            const auto [data, end] = read_all(client, 5s);
            EXPECT_NE(end, ETIMEDOUT);
            EXPECT_FALSE(readable(metadata, 500ms));
            ::close(client);
            ::close(metadata);
        }
        // Still the one event of the server reset: neither the withdrawn flow nor the link-local
        // destination may add another.
        EXPECT_EQ(sink.count(kLogTarget, kForwardingEndedEvent), 1u);
        ::close(listener);
    });
}

TEST(KernelPeerGatewayTcp, UnreachableAndSilentDestinations) {
    test_support::run_isolated([] {
        platform::logging::TestSink sink;
        // The connect limit can be crossed without real waiting, and at an exact moment. Threads
        // and log events still need real time, hence the sleeps below.
        const auto clock = runtime::ManualClock::create();
        Gateway gateway(50'000, clock);
        // With this route the host's own connect fails at once, so the failure is reported without
        // the clock moving.
        ip({"route", "add", "unreachable", "203.0.113.0/24"});
        const int refused = client_connection("203.0.113.9", 80, true);
        for (int i = 0; i < 100 && sink.count(kLogTarget, kEgressFailedEvent) == 0; ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(sink.count(kLogTarget, kEgressFailedEvent), 1u);
        (void)read_all(refused, 5s);
        ::close(refused);

        // The home network drops what it gets for 198.51.100.0/24 without a
        // word.
        ip({"-n", "router", "route", "add", "blackhole", "198.51.100.0/24"});
        // The handshake succeeds although the destination is silent, because the gateway's stack
        // answers it. The flow's own connect is what hangs.
        const int silent = client_connection("198.51.100.9", 80);
        // The clock may only move once something sleeps on it; otherwise the limit would start
        // from the advanced time and not run out below.
        for (int i = 0; i < 100 && clock->sleepers() == 0; ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_GT(clock->sleepers(), 0u);
        clock->advance(kTcpEgressConnectLimit - 1ms);
        // Gives the runtime threads real time to act on the advance, so that an event logged 1 ms
        // too early would be seen.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(sink.count(kLogTarget, kEgressTimedOutEvent), 0u);
        clock->advance(1ms);
        for (int i = 0; i < 100 && sink.count(kLogTarget, kEgressTimedOutEvent) == 0; ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(sink.count(kLogTarget, kEgressTimedOutEvent), 1u);
        // After the timeout the client's connection must end as well and not stay open without a
        // peer.
        const auto [data, end] = read_all(silent, 5s);
        EXPECT_NE(end, ETIMEDOUT);
        ::close(silent);
    });
}

TEST(KernelPeerGatewayTcp, AtTheCeilingTheNextConnectionWaitsForAPermit) {
    test_support::run_isolated([] {
        platform::logging::TestSink sink;
        // The ceiling is below the first step of 256, so the limit starts at 3 and cannot grow.
        // That is why no "increased" event may appear.
        Gateway gateway(3, runtime::system_clock());
        const int listener = home_listener(9000);
        std::vector<int> clients;
        std::vector<int> served;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(client_connection("192.0.2.1", 9000));
            served.push_back(accept_within(listener, 10s));
            ASSERT_GE(served.back(), 0);
        }
        for (int i = 0; i < 100 && sink.count(kLogTarget, kCapacityReachedEvent) == 0; ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(sink.count(kLogTarget, kCapacityReachedEvent), 1u);
        EXPECT_EQ(sink.count(kLogTarget, kCapacityIncreasedEvent), 0u);
        // The fourth is accepted by the stack but waits in its queue.
        clients.push_back(client_connection("192.0.2.1", 9000));
        // The home listener stays quiet for a second: while the flow waits for a permit, nothing
        // is connected on its behalf.
        EXPECT_FALSE(readable(listener, 1s));
        ::close(clients.front());
        ::close(served.front());
        // Closing both ends of the first flow gives its permit back, and the waiting connection
        // goes on without the client doing anything.
        const int fourth = accept_within(listener, 10s);
        EXPECT_GE(fourth, 0);
        for (int i = 0; i < 100 && sink.count(kLogTarget, kCapacityReachedEvent) < 2; ++i)
            std::this_thread::sleep_for(20ms);
        // The fourth flow takes the last permit again, and reaching the ceiling is reported once
        // more.
        EXPECT_EQ(sink.count(kLogTarget, kCapacityReachedEvent), 2u);
        // Starts at 1 because the first pair is closed already, and its numbers may belong to
        // other descriptors by now.
        for (std::size_t i = 1; i < clients.size(); ++i)
            ::close(clients[i]);
        for (std::size_t i = 1; i < served.size(); ++i)
            ::close(served[i]);
        ::close(fourth);
        ::close(listener);
    });
}

// Past the first 256 flows the limit grows, here straight to the ceiling
// of 300: one "increased" event, and the backpressure warning only once all
// 300 permits are taken.
TEST(KernelPeerGatewayTcp, LimitGrowsWhenTheFirstPermitsAreTaken) {
    test_support::run_isolated([] {
        platform::logging::TestSink sink;
        Gateway gateway(300, runtime::system_clock());
        const int listener = home_listener(9000);
        // Calling listen() again on a listening socket replaces its backlog, here 16 by 512, so
        // the home side is not what limits the flows.
        ASSERT_EQ(::listen(listener, 512), 0);
        std::vector<int> fds;
        // Each flow is accepted before the next one is opened, and both ends are kept so that its
        // permit stays taken. A fatal assertion in here leaves only the lambda.
        const auto open_flows = [&](int count) {
            for (int i = 0; i < count; ++i) {
                fds.push_back(client_connection("192.0.2.1", 9000));
                const int served = accept_within(listener, 10s);
                ASSERT_GE(served, 0);
                fds.push_back(served);
            }
        };
        // One more than the first 256 permits, so the arrival of the last flow shows that the
        // limit has grown. Half of 256 would make 384, which the ceiling cuts to 300.
        open_flows(257);
        EXPECT_EQ(sink.count(kLogTarget, kCapacityReachedEvent), 0u);
        ASSERT_EQ(sink.count(kLogTarget, kCapacityIncreasedEvent), 1u);
        for (const auto& event : sink.events()) {
            if (event.message != kCapacityIncreasedEvent) continue;
            EXPECT_EQ(event.field("limit"), "300");
            EXPECT_EQ(event.field("ceiling"), "300");
        }
        // 257 and 43 make 300, which takes the last permit. Only now may the ceiling be reported
        // as reached.
        open_flows(43);
        for (int i = 0; i < 100 && sink.count(kLogTarget, kCapacityReachedEvent) == 0; ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(sink.count(kLogTarget, kCapacityReachedEvent), 1u);
        EXPECT_EQ(sink.count(kLogTarget, kCapacityIncreasedEvent), 1u);
        for (const int fd : fds)
            ::close(fd);
        ::close(listener);
    });
}

}  // namespace
}  // namespace korvane::mesh_vpn::gateway::tcp
