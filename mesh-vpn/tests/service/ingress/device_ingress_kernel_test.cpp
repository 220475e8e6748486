// The outbound path from the kernel to the batch sender: a TUN device in a
// network namespace of the test's own, the device ingress reading it, the
// outbound queue and the two batching tasks. With a recording send in place
// of the relay network, what the kernel sends out of the device (ping, UDP,
// DNS, and malformed packets sent raw through a packet socket) is decoded
// from the "RLVP" messages as the far end would; with the circuit-only send
// over a korvane-test-relay on loopback, a second mesh engine decodes them.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/service/batching/batch_sender.hpp"
#include "mesh_vpn/service/ingress/device_ingress.hpp"
#include "mesh_vpn/tun/home_tunnel.hpp"
#include "mesh_vpn/vpn_messages/vpn_batch.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/ip_values.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/private_network.hpp"
#include "support/relay_engine.hpp"
#include "support/run_program.hpp"
#include "support/temp_folder.hpp"
#include "support/test_tunnel.hpp"
#include "support/tunnel_packets.hpp"

namespace korvane::mesh_vpn::service::ingress {
namespace {

namespace rt = platform::runtime;
using queue::Bytes;
using queue::QueueClass;

constexpr std::uint16_t kMtu = 1400;

class OnePeer final : public LocalTunnelPolicy {
public:
    rt::Task<std::expected<queue::Destination, ServiceError>> admit(const packets::ParsedTunnelPacket&,
                                                                    const PacketHandles&) override {
        co_return peer;
    }
    queue::Destination peer = std::make_shared<const Bytes>(Bytes(32, 0x5a));
};

// What both batching tasks sent, by class, as decoded packets.
struct Received {
    std::mutex mutex;
    std::vector<std::pair<QueueClass, Bytes>> packets;
    std::size_t largest_batch = 0;
    bool undecodable = false;

    batching::BatchMessageSend send(QueueClass queue_class) {
        return [this, queue_class](queue::Destination,
                                   const Bytes& message) -> rt::Task<std::expected<void, ServiceError>> {
            auto decoded = vpn_messages::decode_vpn_envelope(message);
            std::lock_guard lock(mutex);
            if (!decoded) {
                undecodable = true;
                co_return std::expected<void, ServiceError>{};
            }
            largest_batch = std::max(largest_batch, decoded->size());
            for (const auto& packet : decoded->packets())
                packets.emplace_back(queue_class, Bytes(packet.begin(), packet.end()));
            co_return std::expected<void, ServiceError>{};
        };
    }
    std::size_t count(const std::function<bool(QueueClass, const Bytes&)>& wanted) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& [queue_class, packet] : packets)
            n += wanted(queue_class, packet) ? 1 : 0;
        return n;
    }
};

bool is_udp_to(const Bytes& packet, std::uint16_t port) {
    return packet.size() >= 28 && (packet[0] >> 4) == 4 && packet[9] == 17 && (packet[22] << 8 | packet[23]) == port;
}

bool is_echo_request(const Bytes& packet) {
    return packet.size() >= 28 && (packet[0] >> 4) == 4 && packet[9] == 1 && packet[20] == 8;
}

// `count` datagrams of `bytes` to each of `ports` in turn, numbered from
// `first`: each carries its number (big-endian) in its first two bytes and
// zeros after.
void send_udp_flows(const std::vector<std::uint16_t>& ports, std::size_t count, std::size_t bytes,
                    std::size_t first = 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.77.0.9", &to.sin_addr);
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = first; i < first + count; ++i) {
        data[0] = static_cast<std::uint8_t>(i >> 8);
        data[1] = static_cast<std::uint8_t>(i);
        for (const std::uint16_t port : ports) {
            to.sin_port = htons(port);
            ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(data.size()));
        }
    }
    ::close(fd);
}

void send_udp(std::uint16_t port, std::size_t count, std::size_t bytes) {
    send_udp_flows({port}, count, bytes);
}

// Sends raw IP packets out of the device, unchecked by the kernel.
void send_raw(std::uint32_t interface_index, const Bytes& packet, std::size_t count) {
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    ASSERT_GE(fd, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = static_cast<int>(interface_index);
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(packet.size()));
    ::close(fd);
}

using test_support::eventually;

// What the kernel sends out of a device, as a packet socket on it sees it.
class OutgoingPackets {
public:
    explicit OutgoingPackets(std::uint32_t interface_index)
        : fd_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL))) {
        const int room = 16 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = static_cast<int>(interface_index);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~OutgoingPackets() {
        if (fd_ >= 0) ::close(fd_);
    }
    OutgoingPackets(const OutgoingPackets&) = delete;
    OutgoingPackets& operator=(const OutgoingPackets&) = delete;

    bool bound() const { return bound_; }

    // The packets sent out of the device since the last call, in order.
    std::vector<Bytes> take() {
        std::vector<Bytes> sent;
        Bytes buffer(65'536);
        for (;;) {
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0) return sent;
            if (from.sll_pkttype == PACKET_OUTGOING)
                sent.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        }
    }

private:
    int fd_;
    bool bound_ = false;
};

// The flow of a packet of the test's own traffic: ICMP echo requests, or
// UDP by destination port; empty for anything else the kernel sends.
std::string test_flow(const Bytes& packet) {
    if (is_echo_request(packet)) return "ping";
    for (const std::uint16_t port : {9000, 9001, 9009, 53})
        if (is_udp_to(packet, port)) return "udp " + std::to_string(port);
    return {};
}

std::map<std::string, std::vector<Bytes>> by_test_flow(const std::vector<Bytes>& packets) {
    std::map<std::string, std::vector<Bytes>> flows;
    for (const auto& packet : packets)
        if (auto flow = test_flow(packet); !flow.empty()) flows[flow].push_back(packet);
    return flows;
}

// VPN messages seen at one end of the relay path, decoded as batches, in
// the order they were seen.
struct SeenBatches {
    std::mutex mutex;
    std::vector<Bytes> packets;
    std::vector<std::vector<Bytes>> batches;
    std::size_t largest_batch = 0;
    std::size_t undecodable = 0;

    void record(const Bytes& message) {
        auto decoded = vpn_messages::decode_vpn_envelope(message);
        std::lock_guard lock(mutex);
        if (!decoded) {
            ++undecodable;
            return;
        }
        largest_batch = std::max(largest_batch, decoded->size());
        auto& batch = batches.emplace_back();
        for (const auto& packet : decoded->packets()) {
            batch.emplace_back(packet.begin(), packet.end());
            packets.emplace_back(packet.begin(), packet.end());
        }
    }
    std::size_t count(const std::string& flow) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(packets.begin(), packets.end(), [&](const Bytes& p) { return test_flow(p) == flow; }));
    }
    // The batches that carry the test's own traffic, each one's packets in
    // its own order, sorted so that two ends that saw the same batches in any
    // order compare equal. Anything else the kernel sends may still be on its
    // way when the test looks.
    std::vector<std::vector<Bytes>> test_batches_in_any_order() {
        std::lock_guard lock(mutex);
        std::vector<std::vector<Bytes>> sorted;
        for (const auto& batch : batches)
            if (std::any_of(batch.begin(), batch.end(), [](const Bytes& p) { return !test_flow(p).empty(); }))
                sorted.push_back(batch);
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
};

rt::Task<void> receive_batches(mesh::EngineInbox& inbox, rt::CancellationToken stop, SeenBatches& far) {
    for (;;) {
        rt::Task<void> stopped = stop.cancelled();
        rt::Task<std::optional<mesh::EngineMessage>> next = mesh::recv_engine_message(inbox, true);
        auto woke = co_await rt::select(std::move(stopped), std::move(next));
        if (woke.index() == 0) co_return;
        auto& message = std::get<1>(woke);
        if (!message) co_return;
        far.record(message->payload);
    }
}

std::shared_ptr<tun::TunDevice> adopt_device(rt::Runtime& runtime, platform::io::OwnedFd fd) {
    auto device = runtime.block_on([](platform::io::OwnedFd owned) -> rt::Task<std::shared_ptr<tun::TunDevice>> {
        auto adopted = tun::TunDevice::adopt(std::move(owned));
        co_return adopted ? *adopted : nullptr;
    }(std::move(fd)));
    return device ? *device : nullptr;
}

TEST(KernelPeerDeviceIngress, KernelTrafficLeavesAsBatchesByClass) {
    std::string no_tun;
    const auto skipped = test_support::in_private_network([&no_tun] {
        auto tunnel = test_support::make_test_tunnel(kMtu, no_tun);
        if (!tunnel) return;
        const std::uint32_t index = tunnel->interface_index;

        platform::logging::TestSink logs("info");
        rt::Runtime runtime(rt::Runtime::multi_thread(2, "ingress-test"));
        auto hub = telemetry::new_status_hub();
        auto queue = *queue::new_vpn_outbound_queue(kMtu);
        rt::CancellationToken shutdown;
        Received received;
        auto pool = std::make_shared<PayloadPool>(kMtu, 1024);
        auto device = adopt_device(runtime, std::move(tunnel->device));
        ASSERT_TRUE(device);

        auto ingress = runtime.spawn(run_device_ingress(DeviceIngress{.device = TunIngress{device, {}},
                                                                      .policy = std::make_shared<OnePeer>(),
                                                                      .queue = queue,
                                                                      .shutdown = shutdown,
                                                                      .status_hub = hub,
                                                                      .mtu = kMtu,
                                                                      .payloads = pool}));
        auto general = runtime.spawn(
            batching::run_vpn_batcher(queue, received.send(QueueClass::General), shutdown, hub, QueueClass::General));
        auto dns = runtime.spawn(
            batching::run_vpn_batcher(queue, received.send(QueueClass::Dns), shutdown, hub, QueueClass::Dns, pool));

        const auto ping =
            test_support::run_program("/bin/ping", {"-n", "-c", "3", "-i", "0.2", "-W", "1", "10.77.0.9"}, {});
        (void)ping;
        send_udp(9000, 300, 1000);
        send_udp(53, 4, 40);
        EXPECT_TRUE(eventually([&] {
            return received.count([](QueueClass, const Bytes& p) { return is_udp_to(p, 9000); }) == 300 &&
                   received.count([](QueueClass, const Bytes& p) { return is_udp_to(p, 53); }) == 4 &&
                   received.count([](QueueClass, const Bytes& p) { return is_echo_request(p); }) >= 3;
        }));
        EXPECT_FALSE(received.undecodable);
        // The sent batches' buffers came back for the next packets.
        EXPECT_GT(pool->free_buffers(), 0U);
        EXPECT_LE(received.largest_batch, 32U);
        EXPECT_EQ(received.count([](QueueClass c, const Bytes& p) { return is_udp_to(p, 53) && c == QueueClass::Dns; }),
                  4U);
        EXPECT_EQ(
            received.count([](QueueClass c, const Bytes& p) { return is_udp_to(p, 9000) && c != QueueClass::General; }),
            0U);
        {
            // Each flood datagram arrives whole: 10.77.0.2 to 10.77.0.9, 1,000 bytes of data.
            std::lock_guard lock(received.mutex);
            for (const auto& [queue_class, packet] : received.packets) {
                if (!is_udp_to(packet, 9000)) continue;
                ASSERT_EQ(packet.size(), 1028U);
                EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 12, packet.begin() + 20),
                          (std::vector<std::uint8_t>{10, 77, 0, 2, 10, 77, 0, 9}));
                EXPECT_TRUE(std::all_of(packet.begin() + 30, packet.end(), [](std::uint8_t b) { return b == 0; }));
            }
        }

        // 1,000 malformed packets: every one counted, one warning.
        const auto drops_before = telemetry::read_status_snapshot(*hub).packets_dropped;
        auto broken = test_support::ipv4_packet("10.77.0.2", "10.77.0.9", 17, test_support::udp_datagram(1, 2, 8));
        broken[10] ^= 0xff;
        logs.clear();
        // In rounds of 100, each read before the next, so the device's
        // transmit queue (500 packets) never overflows.
        for (std::uint64_t sent = 100; sent <= 1000; sent += 100) {
            send_raw(index, broken, 100);
            ASSERT_TRUE(eventually(
                [&] { return telemetry::read_status_snapshot(*hub).packets_dropped - drops_before >= sent; }));
        }
        EXPECT_EQ(telemetry::read_status_snapshot(*hub).packets_dropped - drops_before, 1000U);
        EXPECT_LE(logs.count(queue::kSenderLogTarget, kPacketDroppedText), 1U);

        shutdown.cancel();
        auto ingress_end = runtime.block_on(ingress.join());
        ASSERT_TRUE(ingress_end && *ingress_end);
        EXPECT_TRUE(ingress_end->value().has_value());
        EXPECT_TRUE(runtime.block_on(general.join()).has_value());
        EXPECT_TRUE(runtime.block_on(dns.join()).has_value());
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    if (!no_tun.empty()) GTEST_SKIP() << no_tun;
}

// The whole outbound path with the relay network in it: what the kernel
// sends out of the device travels from the batching tasks through a
// korvane-test-relay on loopback to a second mesh engine.
// - The batching tasks hand the relay client each flow's packets byte for
//   byte and in the order a packet socket on the device saw the kernel send
//   them.
// - The far engine receives each of those "RLVP" batches once and whole.
//   Batches may arrive in another order than they left: each travels as a
//   message of its own, and a small one can overtake a larger one sent just
//   before it.
TEST(KernelPeerDeviceIngressOverRelay, KernelPacketsLeaveInFlowOrderAndArriveWholeAtTheFarEngine) {
    std::string no_tun;
    const auto skipped = test_support::in_private_network([&] {
        auto tunnel = test_support::make_test_tunnel(kMtu, no_tun);
        if (!tunnel) return;
        OutgoingPackets kernel_sent(tunnel->interface_index);
        ASSERT_TRUE(kernel_sent.bound());

        // The relay and both engines live in the test's namespace, on its
        // loopback.
        test_support::TempFolder folder;
        test_support::LoopbackRelayProcess relay(folder.path());
        ASSERT_TRUE(relay.running()) << relay.failure();
        rt::Runtime runtime(rt::Runtime::multi_thread(2, "ingress-relay-test"));
        auto near = test_support::start_relay_engine(runtime, relay.address(), 61);
        ASSERT_TRUE(near) << errors::to_string(near.error());
        auto far_engine = test_support::start_relay_engine(runtime, relay.address(), 62);
        ASSERT_TRUE(far_engine) << errors::to_string(far_engine.error());

        SeenBatches far;
        rt::CancellationToken far_stop;
        auto receiving = runtime.spawn(receive_batches(far_engine->inbox, far_stop, far));

        auto hub = telemetry::new_status_hub();
        auto queue = *queue::new_vpn_outbound_queue(kMtu);
        rt::CancellationToken shutdown;
        auto pool = std::make_shared<PayloadPool>(kMtu, 1024);
        auto device = adopt_device(runtime, std::move(tunnel->device));
        ASSERT_TRUE(device);
        auto policy = std::make_shared<OnePeer>();
        const auto& far_key = far_engine->engine->local_key;
        policy->peer = std::make_shared<const Bytes>(far_key.begin(), far_key.end());
        // What the batching tasks hand the relay client, in the order they
        // hand it over.
        SeenBatches near_sent;
        const batching::BatchMessageSend send =
            [&near_sent, relay_send = batching::circuit_only_batch_send(near->engine)](
                queue::Destination to, const Bytes& message) -> rt::Task<std::expected<void, ServiceError>> {
            near_sent.record(message);
            return relay_send(std::move(to), message);
        };

        auto ingress = runtime.spawn(run_device_ingress(DeviceIngress{.device = TunIngress{device, {}},
                                                                      .policy = policy,
                                                                      .queue = queue,
                                                                      .shutdown = shutdown,
                                                                      .status_hub = hub,
                                                                      .mtu = kMtu,
                                                                      .payloads = pool}));
        auto general = runtime.spawn(batching::run_vpn_batcher(queue, send, shutdown, hub, QueueClass::General, pool));
        auto dns = runtime.spawn(batching::run_vpn_batcher(queue, send, shutdown, hub, QueueClass::Dns, pool));

        // One datagram first, so that the circuit to the far engine is up
        // before the traffic that counts: while the first send sets it up,
        // packets wait long enough in the queue for CoDel to drop them.
        send_udp(9009, 1, 100);
        ASSERT_TRUE(eventually([&] { return far.count("udp 9009") == 1; }, std::chrono::seconds(20)));

        const auto ping =
            test_support::run_program("/bin/ping", {"-n", "-c", "3", "-i", "0.2", "-W", "1", "10.77.0.9"}, {});
        (void)ping;
        send_udp(53, 4, 40);
        // Two interleaved flows, each ordered by the number it carries, in
        // rounds that the relay path carries before the next one comes. A
        // longer burst waits behind full batches while the relay carries
        // them, and CoDel drops what waits longer than its interval.
        constexpr std::size_t kRound = 25;
        for (std::size_t first = 0; first < 150; first += kRound) {
            send_udp_flows({9000, 9001}, kRound, 1000, first);
            const bool arrived = eventually(
                [&] { return far.count("udp 9000") >= first + kRound && far.count("udp 9001") >= first + kRound; },
                std::chrono::seconds(20));
            EXPECT_TRUE(arrived) << "far end has " << far.count("udp 9000") << " + " << far.count("udp 9001")
                                 << " of the flood; dropped here "
                                 << telemetry::read_status_snapshot(*hub).packets_dropped << ", there "
                                 << telemetry::read_status_snapshot(*far_engine->engine->status_hub).packets_dropped
                                 << ", sent " << telemetry::read_status_snapshot(*hub).packets_sent;
            if (!arrived) break;
        }
        EXPECT_TRUE(eventually([&] { return far.count("udp 53") >= 4 && far.count("ping") >= 3; }))
            << "far end has " << far.count("udp 53") << " DNS, " << far.count("ping") << " ping";

        const auto sent_flows = by_test_flow(kernel_sent.take());
        {
            std::lock_guard lock(near_sent.mutex);
            EXPECT_EQ(near_sent.undecodable, 0U);
            EXPECT_LE(near_sent.largest_batch, 32U);
            // Fewer messages than packets: the flood travelled in batches.
            EXPECT_LT(near_sent.batches.size(), near_sent.packets.size());
            const auto handed_flows = by_test_flow(near_sent.packets);
            ASSERT_EQ(sent_flows.size(), 5U);
            for (const auto& [flow, sent] : sent_flows) {
                const auto handed = handed_flows.find(flow);
                ASSERT_NE(handed, handed_flows.end()) << flow;
                EXPECT_TRUE(handed->second == sent) << flow << ": " << handed->second.size() << " handed over of "
                                                    << sent.size() << " sent, or out of order";
            }
        }
        EXPECT_EQ(far.undecodable, 0U);
        const auto arrived = far.test_batches_in_any_order();
        const auto left = near_sent.test_batches_in_any_order();
        EXPECT_TRUE(arrived == left) << arrived.size() << " batches arrived of " << left.size()
                                     << " sent, or not each once and whole";
        EXPECT_EQ(telemetry::read_status_snapshot(*hub).packets_dropped, 0U);

        shutdown.cancel();
        auto ingress_end = runtime.block_on(ingress.join());
        ASSERT_TRUE(ingress_end && *ingress_end);
        EXPECT_TRUE(ingress_end->value().has_value());
        // DNS went in its own class: the DNS task sent exactly the four queries.
        auto dns_end = runtime.block_on(dns.join());
        ASSERT_TRUE(dns_end && *dns_end);
        ASSERT_TRUE(dns_end->value().has_value());
        EXPECT_EQ(dns_end->value()->totals.packets, 4U);
        auto general_end = runtime.block_on(general.join());
        ASSERT_TRUE(general_end && *general_end);
        ASSERT_TRUE(general_end->value().has_value());
        EXPECT_GE(general_end->value()->totals.packets, 303U);

        far_stop.cancel();
        EXPECT_TRUE(runtime.block_on(receiving.join()).has_value());
        EXPECT_TRUE(runtime.block_on(mesh::shutdown_mesh_engine(near->engine)));
        EXPECT_TRUE(runtime.block_on(mesh::shutdown_mesh_engine(far_engine->engine)));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    if (!no_tun.empty()) GTEST_SKIP() << no_tun;
}

TEST(KernelPeerDeviceIngress, TunWritesReachTheKernel) {
    std::string no_tun;
    const auto skipped = test_support::in_private_network([&no_tun] {
        auto tunnel = test_support::make_test_tunnel(kMtu, no_tun);
        if (!tunnel) return;
        const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(receiver, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(7000);
        ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);

        rt::Runtime runtime(rt::Runtime::multi_thread(1, "ingress-test"));
        auto written = runtime.block_on([](platform::io::OwnedFd fd) -> rt::Task<std::expected<void, ServiceError>> {
            auto device = *tun::TunDevice::adopt(std::move(fd));
            auto packet =
                test_support::ipv4_packet("10.77.0.9", "10.77.0.2", 17, test_support::udp_datagram(5000, 7000, 5));
            co_return co_await write_tun_packet(*device, packet);
        }(std::move(tunnel->device)));
        ASSERT_TRUE(written && *written);
        char data[16];
        timeval wait{5, 0};
        ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        EXPECT_EQ(::recv(receiver, data, sizeof data, 0), 5);
        ::close(receiver);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    if (!no_tun.empty()) GTEST_SKIP() << no_tun;
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::ingress
