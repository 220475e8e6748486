// The gateway's multicast DNS bridge: the on-link source rule as a table;
// in namespaces of the test's own, a tunnel client's query through a TUN
// device answered by avahi-daemon on the home network, a python responder
// whose off-link, wrong-port and wrong-ID answers are dropped, the IPv6
// path through a TUN device at MTU 1280, and the
// capacity and the 2 s and 250 ms windows on a manual clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mesh_vpn/mdns/bridge/mdns_bridge.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/dns_messages.hpp"
#include "support/eventually.hpp"
#include "support/isolated_host.hpp"
#include "support/kernel_namespace.hpp"
#include "support/mdns_query_packets.hpp"
#include "support/run_program.hpp"
#include "support/test_avahi.hpp"

namespace {

namespace mdns = korvane::mesh_vpn::mdns;
namespace rt = korvane::platform::runtime;
namespace ts = korvane::test_support;
using namespace korvane::test_support::dns;
using asio::ip::make_address;
using Endpoint = asio::ip::udp::endpoint;

Bytes printer_query(std::uint16_t id) {
    return MessageBuilder(id, 0).question(wire_name("printer.local"), 1);
}

std::string hex_of(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 15]);
    }
    return out;
}

ts::ProgramResult python_in(const std::string& ns, const std::string& script) {
    return ts::run_program("/bin/ip", {"netns", "exec", ns, "python3", "-c", script},
                           {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
}

TEST(MdnsBridgeSources, OnLinkOfTheArrivalInterface) {
    const std::vector<mdns::HostInterfaceAddress> host{
        {1, make_address("127.0.0.1"), 8}, {2, make_address("192.0.2.2"), 24},    {2, make_address("2001:db8::2"), 64},
        {2, make_address("fe80::2"), 64},  {3, make_address("198.51.100.2"), 24},
    };
    const auto scoped = [](const char* text, unsigned scope) {
        asio::ip::address_v6 address = make_address(text).to_v6();
        address.scope_id(scope);
        return asio::ip::address(address);
    };
    struct Case {
        const char* what;
        std::uint32_t arrival;
        Endpoint source;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"inside the arrival interface's prefix", 2, {make_address("192.0.2.77"), 5353}, true},
        {"outside every prefix", 2, {make_address("203.0.113.9"), 5353}, false},
        {"inside another interface's prefix", 2, {make_address("198.51.100.9"), 5353}, false},
        {"on-link but from another port", 2, {make_address("192.0.2.77"), 5354}, false},
        {"the host's own address on loopback", 1, {make_address("192.0.2.2"), 5353}, true},
        {"a neighbour arriving on loopback", 1, {make_address("192.0.2.77"), 5353}, false},
        {"IPv6 inside the prefix", 2, {make_address("2001:db8::99"), 5353}, true},
        {"IPv6 on an interface without IPv6", 3, {make_address("2001:db8::99"), 5353}, false},
        {"link-local with the arrival scope", 2, {scoped("fe80::99", 2), 5353}, true},
        {"link-local with a foreign scope", 2, {scoped("fe80::99", 3), 5353}, false},
        {"global IPv6 with a foreign scope", 2, {scoped("2001:db8::99", 3), 5353}, false},
        {"multicast source", 2, {make_address("224.0.0.251"), 5353}, false},
    };
    for (const Case& c : cases) {
        const auto sources = mdns::mdns_bridge_sources(host, c.arrival, c.source.address());
        EXPECT_EQ(mdns::mdns_source_accepted(sources, c.source), c.accepted) << c.what;
    }
}

TEST(MdnsBridge, KernelPeerTunClientGetsAvahisAnswer) {
    if (!ts::avahi_installed()) GTEST_SKIP() << "avahi-daemon is not installed";
    const std::string refused = ts::in_isolated_host([] {
        auto client = korvane::tcpip::test::KernelNamespace::create();
        ASSERT_TRUE(client) << client.error().reason;
        auto tun = (*client)->open_tun("kvc0");
        ASSERT_TRUE(tun) << tun.error();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"addr", "add", "10.77.0.2/16", "dev", "kvc0"},
              {"link", "set", "kvc0", "up"},
              {"route", "add", "224.0.0.0/4", "dev", "kvc0"},
              {"route", "add", "default", "dev", "kvc0"}}) {
            auto done = (*client)->ip(args);
            ASSERT_TRUE(done) << done.error();
        }
        const pid_t avahi = ts::start_avahi();
        ASSERT_GT(avahi, 0);

        rt::Runtime runtime(rt::Runtime::multi_thread(2, "mdns-bridge"));
        auto [to_bridge, input] = rt::mpsc::channel<mdns::IpPacket>(mdns::kMdnsBridgeQueueCapacity);
        auto [output, from_bridge] = rt::mpsc::channel<mdns::IpPacket>(mdns::kMdnsBridgeQueueCapacity);
        rt::CancellationToken cancel;
        auto bridge = runtime.spawn(mdns::run_mdns_bridge(std::move(input), std::move(output), cancel, 1500));

        // The gateway's side of the tunnel: caught queries into the bridge,
        // its packets back to the client.
        std::atomic<bool> done{false};
        std::thread pump([&] {
            while (!done) {
                if (auto packet = tun->read(std::chrono::milliseconds(20));
                    packet && mdns::is_mdns_query_packet(*packet))
                    (void)to_bridge.try_send(std::move(*packet));
                while (auto back = from_bridge.try_receive())
                    (void)tun->write(*back);
            }
        });
        const std::string script =
            "import socket,sys\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
            "s.bind(('10.77.0.2',0))\n"
            "s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_IF,socket.inet_aton('10.77.0.2'))\n"
            "s.settimeout(1.0)\n"
            "q=bytes.fromhex('" +
            hex_of(printer_query(0x1234)) +
            "')\n"
            "for _ in range(15):\n"
            "    s.sendto(q,('224.0.0.251',5353))\n"
            "    try:\n"
            "        d,a=s.recvfrom(4096)\n"
            "    except socket.timeout:\n"
            "        continue\n"
            "    print(a[0],a[1],d.hex())\n"
            "    sys.exit(0)\n"
            "sys.exit(1)\n";
        const ts::ProgramResult result = python_in((*client)->name(), script);
        done = true;
        pump.join();
        cancel.cancel();
        (void)runtime.block_on(bridge.join());
        ts::stop_avahi(avahi);

        ASSERT_EQ(result.status, 0) << result.err;
        // From the responder's own address and port, the query's ID, QR set,
        // and the record of printer.local's address on the home network.
        EXPECT_EQ(result.out.rfind("192.0.2.1 5353 1234", 0), 0u) << result.out;
        EXPECT_NE(result.out.find("c0000201"), std::string::npos) << result.out;
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
}

// The IPv6 path end to end at MTU 1280: a client's query through a TUN
// device; of a responder's answers, one from off the link and one that
// would make a 1,281-byte packet are dropped, and the 1,232-byte one reaches
// the client's socket (the kernel checks its checksum) from the responder's
// address and port 5353.
TEST(MdnsBridge, KernelPeerIpv6TunClientAtMtu1280) {
    const std::string refused = ts::in_isolated_host([] {
        ts::ip({"-n", "router", "addr", "add", "2001:db8:1::7/128", "dev", "kv1", "nodad"});
        auto client = korvane::tcpip::test::KernelNamespace::create();
        ASSERT_TRUE(client) << client.error().reason;
        auto tun = (*client)->open_tun("kvc0");
        ASSERT_TRUE(tun) << tun.error();
        for (const std::vector<std::string>& args : {std::vector<std::string>{"link", "set", "kvc0", "up"},
                                                     {"addr", "add", "fd77::2/64", "dev", "kvc0", "nodad"}}) {
            auto done = (*client)->ip(args);
            ASSERT_TRUE(done) << done.error();
        }
        // Answers of `size` bytes to the query: its ID, QR, the question and
        // one AAAA record, padded with a NULL record.
        const std::string responder_script =
            "import socket,struct\n"
            "def sock(addr):\n"
            "    s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\n"
            "    s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            "    s.bind((addr,5353))\n"
            "    return s\n"
            "s=sock('::')\n"
            "s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_JOIN_GROUP,"
            "socket.inet_pton(socket.AF_INET6,'ff02::fb')+struct.pack('@I',socket.if_nametoindex('kv1')))\n"
            "open('/run/responder-ready','w').close()\n"
            "d,a=s.recvfrom(4096)\n"
            "def ans(size):\n"
            "    r=d[:2]+bytes([0x84,0,0,1,0,2,0,0,0,0])+d[12:]+bytes([0xc0,0x0c,0,28,0,1,0,0,0,120,0,16])+"
            "socket.inet_pton(socket.AF_INET6,'2001:db8::1')\n"
            "    pad=size-len(r)-12\n"
            "    return r+bytes([0xc0,0x0c,0,10,0,1,0,0,0,120])+struct.pack('!H',pad)+bytes(pad)\n"
            "sock('2001:db8:1::7').sendto(ans(1232),a)\n"
            "s.sendto(ans(1233),a)\n"
            "s.sendto(ans(1232),a)\n"
            "print(a[0])\n";
        std::filesystem::remove("/run/responder-ready");
        ts::ProgramResult responder;
        std::thread responder_thread([&] { responder = python_in("router", responder_script); });
        ASSERT_TRUE(korvane::test_support::eventually([] { return std::filesystem::exists("/run/responder-ready"); }));

        rt::Runtime runtime(rt::Runtime::multi_thread(2, "mdns-bridge"));
        auto [to_bridge, input] = rt::mpsc::channel<mdns::IpPacket>(mdns::kMdnsBridgeQueueCapacity);
        auto [output, from_bridge] = rt::mpsc::channel<mdns::IpPacket>(mdns::kMdnsBridgeQueueCapacity);
        rt::CancellationToken cancel;
        auto bridge = runtime.spawn(mdns::run_mdns_bridge(std::move(input), std::move(output), cancel, 1280));
        std::atomic<bool> done{false};
        std::thread pump([&] {
            while (!done) {
                if (auto packet = tun->read(std::chrono::milliseconds(20));
                    packet && mdns::is_mdns_query_packet(*packet))
                    (void)to_bridge.try_send(std::move(*packet));
                while (auto back = from_bridge.try_receive())
                    (void)tun->write(*back);
            }
        });
        // Every datagram that reaches the client within a second of the
        // last one.
        const std::string client_script =
            "import socket\n"
            "s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\n"
            "s.bind(('fd77::2',0))\n"
            "s.settimeout(1.0)\n"
            "s.sendto(bytes.fromhex('" +
            hex_of(printer_query(0x4321)) +
            "'),('ff02::fb',5353,0,socket.if_nametoindex('kvc0')))\n"
            "try:\n"
            "    while True:\n"
            "        d,a=s.recvfrom(4096)\n"
            "        print(a[0],a[1],len(d),d[:2].hex())\n"
            "except socket.timeout:\n"
            "    pass\n";
        const ts::ProgramResult result = python_in((*client)->name(), client_script);
        responder_thread.join();
        done = true;
        pump.join();
        cancel.cancel();
        (void)runtime.block_on(bridge.join());

        ASSERT_EQ(responder.status, 0) << responder.err;
        ASSERT_EQ(result.status, 0) << result.err;
        // The bridge asks from the host's own address on the home network.
        EXPECT_EQ(responder.out, "2001:db8::2\n");
        EXPECT_EQ(result.out, "2001:db8::1 5353 1232 4321\n");
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
}

TEST(MdnsBridge, KernelPeerOnlyOnLinkAnswersOfTheQueryAreForwarded) {
    const std::string refused = ts::in_isolated_host([] {
        ts::ip({"-n", "router", "addr", "add", "198.51.100.7/32", "dev", "kv1"});
        // Per query: an off-link answer, one from another port, one with
        // another ID, then the on-link answer.
        const std::string script =
            "import socket,os\n"
            "def sock(addr,port):\n"
            "    s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
            "    s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            "    s.bind((addr,port))\n"
            "    return s\n"
            "s=sock('0.0.0.0',5353)\n"
            "s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,"
            "socket.inet_aton('224.0.0.251')+socket.inet_aton('192.0.2.1'))\n"
            "open('/run/responder-ready','w').close()\n"
            "d,a=s.recvfrom(4096)\n"
            "ans=d[:2]+bytes([0x84,0])+d[4:6]+bytes([0,1,0,0,0,0])+d[12:]+"
            "bytes([0xc0,0x0c,0,1,0,1,0,0,0,120,0,4,192,0,2,1])\n"
            "sock('198.51.100.7',5353).sendto(ans,a)\n"
            "sock('192.0.2.1',5354).sendto(ans,a)\n"
            "s.sendto(bytes([ans[0]^1])+ans[1:],a)\n"
            "s.sendto(ans,a)\n"
            "print(d.hex())\n";
        std::filesystem::remove("/run/responder-ready");
        ts::ProgramResult responder;
        std::thread responder_thread([&] { responder = python_in("router", script); });
        ASSERT_TRUE(korvane::test_support::eventually([] { return std::filesystem::exists("/run/responder-ready"); }));

        rt::Runtime runtime(rt::Runtime::current_thread());
        auto [output, from_bridge] = rt::mpsc::channel<mdns::IpPacket>(mdns::kMdnsBridgeQueueCapacity);
        rt::Semaphore permits(1);
        // The client's query carries an answer record that the bridge must
        // not send on.
        const Bytes payload = MessageBuilder(0x2345, 0x0100)
                                  .question(wire_name("printer.local"), 1)
                                  .answer(pointer(12), 1, {10, 0, 0, 1}, 120);
        auto query = mdns::parse_mdns_query_packet(ts::mdns_query_packet_v4("10.77.0.2", 40000, payload));
        ASSERT_TRUE(query);
        auto permit = permits.try_acquire();
        ASSERT_TRUE(permit);
        auto forwarding = mdns::run_mdns_query_forwarding(*query, std::move(*permit), rt::CancellationToken(),
                                                          std::move(output), 1500, rt::system_clock());
        auto ended = runtime.block_on(std::move(forwarding));
        responder_thread.join();
        ASSERT_TRUE(ended);
        ASSERT_EQ(responder.status, 0) << responder.err;
        EXPECT_EQ(permits.available_permits(), 1u);

        // What reached the home network: the ID and the question only.
        const auto sent = mdns::build_mdns_bridge_query(payload);
        ASSERT_TRUE(sent);
        EXPECT_EQ(responder.out, hex_of(*sent) + "\n");
        auto forwarded = from_bridge.try_receive();
        ASSERT_TRUE(forwarded);
        EXPECT_FALSE(from_bridge.try_receive());
        const std::vector<std::uint8_t> addresses(forwarded->begin() + 12, forwarded->begin() + 20);
        EXPECT_EQ(addresses, (std::vector<std::uint8_t>{192, 0, 2, 1, 10, 77, 0, 2}));
        EXPECT_EQ(((*forwarded)[20] << 8 | (*forwarded)[21]), 5353);
        EXPECT_EQ(((*forwarded)[22] << 8 | (*forwarded)[23]), 40000);
        EXPECT_EQ((*forwarded)[28], 0x23);
        EXPECT_EQ((*forwarded)[29], 0x45);
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
}

// A responder on the host itself: the bridge's queries loop back to it, and
// its answers come from the host's own address.
class LoopedResponder {
public:
    LoopedResponder() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(5353);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
        membership.imr_interface.s_addr = inet_addr("192.0.2.2");
        EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0);
    }
    ~LoopedResponder() { ::close(fd_); }

    // The next query and where it came from, driving `runtime` meanwhile.
    std::optional<std::pair<Bytes, sockaddr_in>> next_query(rt::Runtime& runtime) {
        for (int turn = 0; turn < 2000; ++turn) {
            runtime.run_until_idle();
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 1) == 1) {
                Bytes bytes(4096);
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t got =
                    ::recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (got < 0) return std::nullopt;
                bytes.resize(static_cast<std::size_t>(got));
                return std::pair{bytes, from};
            }
        }
        return std::nullopt;
    }

    void answer(const sockaddr_in& to, const Bytes& bytes) const {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    int fd_;
};

// Drives the runtime until `done` holds (bounded by real time).
template <class F>
bool settle(rt::Runtime& runtime, F done) {
    return korvane::test_support::eventually(
        [&] {
            runtime.run_until_idle();
            return done();
        },
        std::chrono::seconds(5));
}

TEST(MdnsBridge, KernelPeerWaitWindowsOnAManualClock) {
    const std::string refused = ts::in_isolated_host([] {
        rt::Runtime runtime(rt::Runtime::current_thread());
        auto clock = rt::ManualClock::create();
        LoopedResponder responder;
        auto [output, from_bridge] = rt::mpsc::channel<mdns::IpPacket>(mdns::kMdnsBridgeQueueCapacity);
        rt::Semaphore permits(1);
        const auto start = [&](std::uint16_t id) {
            auto query = mdns::parse_mdns_query_packet(ts::mdns_query_packet_v4("10.77.0.2", 40000, printer_query(id)));
            auto permit = permits.try_acquire();
            EXPECT_TRUE(query && permit);
            return runtime.spawn(mdns::run_mdns_query_forwarding(*query, std::move(*permit), rt::CancellationToken(),
                                                                 output, 1500, clock));
        };
        const auto running = [&] { return permits.available_permits() == 0; };
        const auto answer_to = [](const Bytes& query, std::uint16_t id) {
            return cat({u16(id), Bytes{0x84, 0}, Bytes(query.begin() + 4, query.end()),
                        Bytes{0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 192, 0, 2, 2}});
        };

        // Nothing answers: the task ends 2 s after the query, not before.
        auto silent = start(1);
        ASSERT_TRUE(responder.next_query(runtime));
        ASSERT_TRUE(settle(runtime, [&] { return clock->sleepers() == 1; }));
        clock->advance(std::chrono::milliseconds(1999));
        runtime.run_until_idle();
        EXPECT_TRUE(running());
        clock->advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(settle(runtime, [&] { return !running(); }));

        // A wrong-ID datagram restarts the 2 s wait; after a forwarded
        // answer the wait is 250 ms, restarted by every datagram.
        auto answered = start(2);
        auto asked = responder.next_query(runtime);
        ASSERT_TRUE(asked);
        const auto& [query, from] = *asked;
        clock->advance(std::chrono::milliseconds(1500));
        responder.answer(from, answer_to(query, 9));
        ASSERT_TRUE(settle(runtime, [&] { return clock->next_wake() == clock->now() + std::chrono::seconds(2); }));
        clock->advance(std::chrono::milliseconds(1999));
        runtime.run_until_idle();
        ASSERT_TRUE(running());
        responder.answer(from, answer_to(query, 2));
        ASSERT_TRUE(settle(runtime, [&] { return from_bridge.size() == 1; }));
        ASSERT_TRUE(settle(runtime, [&] { return clock->sleepers() == 1; }));
        clock->advance(std::chrono::milliseconds(249));
        runtime.run_until_idle();
        ASSERT_TRUE(running());
        responder.answer(from, answer_to(query, 9));
        ASSERT_TRUE(
            settle(runtime, [&] { return clock->next_wake() == clock->now() + std::chrono::milliseconds(250); }));
        clock->advance(std::chrono::milliseconds(249));
        runtime.run_until_idle();
        EXPECT_TRUE(running());
        clock->advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(settle(runtime, [&] { return !running(); }));
        EXPECT_EQ(from_bridge.size(), 1u);
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
}

TEST(MdnsBridge, KernelPeerCapacityAndInvalidPackets) {
    const std::string refused = ts::in_isolated_host([] {
        korvane::platform::logging::TestSink logs;
        rt::Runtime runtime(rt::Runtime::current_thread());
        auto clock = rt::ManualClock::create();
        auto [to_bridge, input] = rt::mpsc::channel<mdns::IpPacket>(mdns::kMdnsBridgeQueueCapacity);
        auto [output, from_bridge] = rt::mpsc::channel<mdns::IpPacket>(mdns::kMdnsBridgeQueueCapacity);
        rt::CancellationToken cancel;
        auto bridge = runtime.spawn(mdns::run_mdns_bridge(std::move(input), std::move(output), cancel, 1500, clock));
        const auto capacity = [&] { return logs.count(mdns::kMdnsBridgeLogTarget, mdns::kMdnsBridgeCapacityEvent); };

        for (std::uint16_t id = 1; id <= 33; ++id)
            ASSERT_TRUE(to_bridge.try_send(ts::mdns_query_packet_v4("10.77.0.2", 40000, printer_query(id))));
        Bytes response = printer_query(99);
        response[2] = 0x84;
        ASSERT_TRUE(to_bridge.try_send(ts::mdns_query_packet_v4("10.77.0.2", 40000, response)));
        ASSERT_TRUE(settle(runtime, [&] {
            return clock->sleepers() == 32 && capacity() == 1 &&
                   logs.count(mdns::kMdnsBridgeLogTarget, mdns::kMdnsBridgeInvalidEvent) == 1;
        }));
        EXPECT_EQ(logs.count(mdns::kMdnsBridgeLogTarget, mdns::kMdnsBridgeReadyEvent), 1u);

        // Once the forwarding tasks end, the next query is taken.
        clock->advance(std::chrono::seconds(2));
        ASSERT_TRUE(settle(runtime, [&] { return clock->sleepers() == 0; }));
        ASSERT_TRUE(to_bridge.try_send(ts::mdns_query_packet_v4("10.77.0.2", 40000, printer_query(34))));
        ASSERT_TRUE(settle(runtime, [&] { return clock->sleepers() == 1; }));
        EXPECT_EQ(capacity(), 1u);

        cancel.cancel();
        bool ended = false;
        ASSERT_TRUE(settle(runtime, [&] {
            ended = ended || bridge.try_join().has_value();
            return ended && clock->sleepers() == 0;
        }));
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
}

}  // namespace
