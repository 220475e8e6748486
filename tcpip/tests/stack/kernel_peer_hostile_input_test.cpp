// Hostile input for a whole built stack, as a client would send it: crafted
// packets written through a packet socket that the kernel transmits out of
// the TUN device the stack reads. Malformed headers and invalid initial
// SYNs give their texts and make nothing; SYN floods meet each admission
// limit with one "exhausted" WARN, the refusals counted in "restored", and
// never more sockets than the limit allows.
#include "tcpip/socket/tcp/delivery/delivery_membership.hpp"
#include "tcpip/tcp/packet_input/tcp_admission.hpp"
#include "tcpip/udp/stack_udp_socket.hpp"

#include "platform/logging/test_sink.hpp"

#include "support/packets.hpp"
#include "support/stream_io.hpp"
#include "support/tun_stack.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace korvane::tcpip {
namespace {

using namespace std::chrono_literals;
using namespace ip_wire;
using test::Bytes;
using test::eventually;
namespace logging = platform::logging;
namespace pool = tcp::socket_pool;
namespace admission = tcp::packet_input;

const IpEndpoint kService{Ipv4Address(203, 0, 113, 10), 80};
const IpEndpoint kService6{Ipv6Address(0x2001, 0xdb8, 5, 0, 0, 0, 0, 0x10), 80};
// Clients on the TUN's network that the kernel does not own: it drops the
// stack's answers to them instead of resetting the connections.
const Ipv4Address kFlooder(198, 18, 5, 1);

Bytes syn_from(std::uint16_t port, std::optional<std::uint16_t> mss = 1460) {
    TcpRepr tcp;
    tcp.src_port = port;
    tcp.dst_port = kService.port;
    tcp.control = SegmentControl::Syn;
    tcp.seq_number = SeqNumber(7000);
    tcp.window_len = 65535;
    tcp.max_seg_size = mss;
    return test::tcp_packet(kFlooder, kService.address, tcp);
}

Bytes raw_segment(std::uint16_t src_port, std::uint16_t dst_port, std::uint8_t flags,
                  std::span<const std::uint8_t> options = {}) {
    return test::ip_packet(kFlooder, kService.address, IpProtocol::Tcp,
                           test::raw_tcp_segment(kFlooder, kService.address, src_port, dst_port, flags, options));
}

// A malformed TCP segment the packet input reports after every packet
// before it: waiting for its report waits for them.
Bytes marker() {
    return test::ip_packet(kFlooder, kService.address, IpProtocol::Tcp, Bytes(12, 0));
}

std::size_t count_starting(const logging::TestSink& sink, std::string_view prefix) {
    const auto events = sink.events();
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.message.starts_with(prefix); }));
}

std::optional<std::string> field_of(const logging::TestSink& sink, std::string_view message, std::string_view key) {
    for (const auto& event : sink.events()) {
        if (event.message == message) return event.field(key);
    }
    return std::nullopt;
}

class KernelPeerHostileInput : public test::KernelStackTest {
protected:
    void start(test::TunStackSettings settings) {
        KernelStackTest::start(std::move(settings), "kh0");
        if (!ns_) return;
        auto link = test::RawLink::open(*ns_, "kh0");
        ASSERT_TRUE(link) << link.error();
        link_.emplace(std::move(*link));
    }
    void inject(const Bytes& packet) {
        auto sent = link_->send(packet);
        ASSERT_TRUE(sent) << sent.error();
    }
    // Sends the marker and waits until the packet input has reported it.
    void settle(const logging::TestSink& sink) {
        const std::size_t before = sink.count(admission::kPacketInputTarget, "invalid TCP packet");
        inject(marker());
        ASSERT_TRUE(
            eventually([&] { return sink.count(admission::kPacketInputTarget, "invalid TCP packet") > before; }));
    }

    std::optional<test::RawLink> link_;
};

TEST_F(KernelPeerHostileInput, MalformedHeadersAndInvalidInitialSynsGiveTheirTextsAndMakeNothing) {
    logging::TestSink sink("netstack_tarnip=debug");
    test::TunStackSettings settings;
    settings.stack.tcp_enabled = true;
    settings.stack.udp_enabled = true;
    settings.udp_echo = true;
    ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));

    Bytes past_total = syn_from(1000);
    past_total[3] += 8;  // total length past the packet
    Bytes bad_checksum = syn_from(1001);
    bad_checksum.back() ^= 0x5a;
    const std::uint8_t mss0[] = {2, 4, 0, 0};
    Bytes hop_by_hop = {6, 0, 0, 0, 0, 0, 0, 0};
    hop_by_hop.resize(8 + 20);
    struct Case {
        std::string name;
        Bytes packet;
        std::string target;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"total length past the packet", past_total, "port", "invalid IP packet: wire::Error"},
        {"segment of 12 bytes", marker(), std::string(admission::kPacketInputTarget), "invalid TCP packet"},
        {"data offset past the segment",
         [] {
             Bytes p = raw_segment(1002, 80, 0x02);
             p[20 + 12] = 0xf0;
             return p;
         }(),
         std::string(admission::kPacketInputTarget), "invalid TCP packet"},
        {"wrong checksum", bad_checksum, std::string(admission::kPacketInputTarget), "invalid initial TCP SYN"},
        {"zero source port", raw_segment(0, 80, 0x02), std::string(admission::kPacketInputTarget),
         "invalid initial TCP SYN"},
        {"SYN and FIN", raw_segment(1003, 80, 0x03), std::string(admission::kPacketInputTarget),
         "invalid initial TCP SYN"},
        {"MSS of 0", raw_segment(1004, 80, 0x02, mss0), std::string(admission::kPacketInputTarget),
         "invalid initial TCP SYN"},
        {"UDP length 7", test::udp_packet({kFlooder, 5000}, {kService.address, 53}, Bytes(4, 0), 7),
         std::string(udp::kUdpTarget),
         "invalid err: wire::Error, src_ip: 198.18.5.1, dst_ip: 203.0.113.10, payload: <12 bytes>"},
        {"IPv6 hop-by-hop",
         test::ip_packet(Ipv6Address(0xfd00, 5, 0, 0, 0, 0, 0, 0x99), *kService6.address.ipv6(), IpProtocol::HopByHop,
                         hop_by_hop),
         "netstack_tarnip::stack", "tun IP packet ignored (protocol: HopByHop)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t errors = stack_->port_errors().size();
        ASSERT_NO_FATAL_FAILURE(inject(c.packet));
        if (c.target == "port") {
            ASSERT_TRUE(eventually([&] { return stack_->port_errors().size() > errors; }));
            EXPECT_EQ(stack_->port_errors().back(), c.message);
        } else {
            EXPECT_TRUE(eventually([&] { return sink.count(c.target, c.message) > 0; })) << c.message;
        }
        sink.clear();
    }
    ASSERT_NO_FATAL_FAILURE(settle(sink));
    EXPECT_EQ(count_starting(sink, "created TCP connection"), 0u);
    EXPECT_FALSE(stack_->accept(0ms).has_value());

    // The stack still serves a real client.
    auto fd = ns_->socket(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(fd) << fd.error();
    const auto address = test::socket_address(kService);
    ASSERT_EQ(::connect(fd->get(), address.get(), address.length), 0) << std::strerror(errno);
    EXPECT_TRUE(stack_->accept().has_value());
    EXPECT_FALSE(stack_->runner_finished());
}

// What one flood runs against: its settings, the stack's effective socket
// limit, the limit that refuses and how room is made again.
struct FloodCase {
    std::string name;
    admission::TcpAdmissionQueue queue;
    std::uint64_t capacity;
    // The sockets the stack holds once the limit is full.
    std::uint64_t admitted;
    std::function<void(stack::StackSettings&, std::vector<std::shared_ptr<void>>& keep)> configure;
};

class KernelPeerSynFlood : public KernelPeerHostileInput, public testing::WithParamInterface<FloodCase> {};

// 100 SYNs from distinct ports, then room for one more: one exhausted WARN
// naming the limit, the refused count in the restored WARN, and the lease
// (which every case attaches, to count sockets) never above the limit.
TEST_P(KernelPeerSynFlood, RefusesPastTheLimitWithOneWarnAndCountsTheRefusals) {
    const FloodCase& c = GetParam();
    logging::TestSink sink("netstack_tarnip::tcp::packet_input=trace");
    std::vector<std::shared_ptr<void>> keep;
    test::TunStackSettings settings;
    settings.stack.tcp_enabled = true;
    settings.accept_all = false;
    c.configure(settings.stack, keep);
    const auto lease = *settings.stack.tcp_pool_lease;
    const stack::StackSettings& s = settings.stack;
    // What the stack can hold however long the flood: every admitted
    // connection's socket and stream buffers and delivery records (its
    // accept and socket-creation places hold nothing more), and the
    // bounded packet queues full of packets of the MTU (outbound, TCP
    // inbound and interface ingress).
    const std::uint64_t limit = std::min(s.tcp_socket_limit, lease.pool()->lease_socket_cap());
    const std::uint64_t stream_buffers = s.tcp_stream_buffers
                                             ? s.tcp_stream_buffers->receive + s.tcp_stream_buffers->send
                                             : std::uint64_t{s.tcp_socket_rx_buffer} + s.tcp_socket_tx_buffer;
    const std::uint64_t per_connection = std::uint64_t{s.tcp_socket_rx_buffer} + s.tcp_socket_tx_buffer +
                                         stream_buffers +
                                         socket::tcp::delivery::socket_memory_estimate(s.tcp_socket_tx_buffer);
    const std::uint64_t queues = (s.stack_queue_capacity + 2 * s.tcp_queue_capacity) * s.mtu;
    const std::uint64_t bound = limit * per_connection + queues;
    RecordProperty("memory_bound_bytes", std::to_string(bound));
    ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));

    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> most{0};
    std::thread watch([&] {
        while (flooding) {
            most = std::max<std::uint64_t>(most, lease.sockets_held());
            std::this_thread::sleep_for(100us);
        }
    });
    constexpr std::uint16_t kFlood = 100;
    for (std::uint16_t i = 0; i < kFlood; ++i) {
        ASSERT_NO_FATAL_FAILURE(inject(syn_from(static_cast<std::uint16_t>(20000 + i))));
    }
    ASSERT_NO_FATAL_FAILURE(settle(sink));
    flooding = false;
    watch.join();

    EXPECT_EQ(count_starting(sink, "created TCP connection"), c.admitted);
    EXPECT_LE(std::max<std::uint64_t>(most, lease.sockets_held()), c.admitted);
    EXPECT_LE(c.admitted, limit);
    ASSERT_EQ(sink.count(admission::kPacketInputTarget, admission::kAdmissionExhausted), 1u);
    EXPECT_EQ(field_of(sink, admission::kAdmissionExhausted, "admission_queue"),
              std::string(admission::debug_name(c.queue)));
    EXPECT_EQ(field_of(sink, admission::kAdmissionExhausted, "capacity"), std::to_string(c.capacity));
    EXPECT_EQ(sink.count(admission::kPacketInputTarget, admission::kAdmissionRestored), 0u);

    // Room for one: an accepted stream leaves the accept queue, a released
    // one takes its socket with it, or the other stack's elastic socket goes.
    std::optional<tcp::AcceptedTcpStream> taken;
    switch (c.queue) {
        case admission::TcpAdmissionQueue::Listener:
            taken = stack_->accept();
            ASSERT_TRUE(taken.has_value());
            break;
        case admission::TcpAdmissionQueue::SharedElasticCapacity:
            keep.pop_back();
            EXPECT_EQ(lease.pool()->elastic_in_use(), 1u);
            break;
        default:
            taken = stack_->accept();
            ASSERT_TRUE(taken.has_value());
            tcp::close_tcp_stream_on_drop(std::move(taken->stream));
            ASSERT_TRUE(eventually([&] { return lease.sockets_held() < c.admitted; }));
            break;
    }
    ASSERT_NO_FATAL_FAILURE(inject(syn_from(30000)));
    ASSERT_TRUE(
        eventually([&] { return sink.count(admission::kPacketInputTarget, admission::kAdmissionRestored) > 0; }));
    EXPECT_EQ(field_of(sink, admission::kAdmissionRestored, "refused_syns"), std::to_string(kFlood - c.admitted));
    EXPECT_FALSE(stack_->runner_finished());
}

// A pool where the test's stack has `cap` sockets at most.
std::shared_ptr<pool::TcpSocketPool> pool_of(std::uint64_t total, std::uint64_t leases, std::uint64_t protected_share,
                                             std::uint64_t cap) {
    auto made = pool::new_tcp_socket_pool(total, leases, protected_share, cap);
    EXPECT_TRUE(made.has_value());
    return *made;
}

void attach(stack::StackSettings& s, const std::shared_ptr<pool::TcpSocketPool>& shared) {
    auto lease = pool::acquire_tcp_pool_lease(shared);
    ASSERT_TRUE(lease.has_value());
    s = stack::attach_tcp_pool_lease(std::move(s), std::move(*lease));
}

const std::vector<FloodCase> kFloods = {
    {"UndrainedAcceptQueue", admission::TcpAdmissionQueue::Listener, 4, 4,
     [](stack::StackSettings& s, auto&) {
         attach(s, pool_of(512, 4, 0, 100));
         s.tcp_queue_capacity = 4;
     }},
    {"SocketLimit8", admission::TcpAdmissionQueue::SocketLifetime, 8, 8,
     [](stack::StackSettings& s, auto&) {
         attach(s, pool_of(512, 4, 0, 100));
         s.tcp_socket_limit = 8;
     }},
    {"LeaseCap", admission::TcpAdmissionQueue::SocketLifetime, 6, 6,
     [](stack::StackSettings& s, auto&) {
         attach(s, pool_of(512, 4, 0, 6));
         // The cap lowers a larger limit at the build.
         s.tcp_socket_limit = 512;
     }},
    {"EmptyElasticReserve", admission::TcpAdmissionQueue::SharedElasticCapacity, 2, 4,
     [](stack::StackSettings& s, std::vector<std::shared_ptr<void>>& keep) {
         // Elastic reserve 2, which another stack's lease has used up.
         auto shared = pool_of(10, 2, 4, 8);
         auto other = pool::acquire_tcp_pool_lease(shared);
         ASSERT_TRUE(other.has_value());
         for (int i = 0; i < 6; ++i) {
             auto permit = pool::acquire_tcp_pool_permit(*other);
             ASSERT_TRUE(permit && std::holds_alternative<pool::TcpPoolPermit>(*permit));
             keep.push_back(std::make_shared<pool::TcpPoolPermit>(std::get<pool::TcpPoolPermit>(std::move(*permit))));
         }
         attach(s, shared);
     }},
};

INSTANTIATE_TEST_SUITE_P(KernelPeerLimits, KernelPeerSynFlood, testing::ValuesIn(kFloods),
                         [](const testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::tcpip
