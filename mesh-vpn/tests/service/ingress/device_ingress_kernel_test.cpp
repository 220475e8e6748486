// The outbound path from the kernel to the batch sender: a TUN device in a
// network namespace of the test's own, the device ingress reading it, the
// outbound queue and the two batching tasks, with a recording send in place
// of the relay network. What the kernel sends out of the device (ping,
// UDP, DNS, and malformed packets sent raw through a packet socket) is
// decoded from the "RLVP" messages as the far end would.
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mesh_vpn/service/batching/batch_sender.hpp"
#include "mesh_vpn/service/ingress/device_ingress.hpp"
#include "mesh_vpn/tun/home_tunnel.hpp"
#include "mesh_vpn/vpn_messages/vpn_batch.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/ip_values.hpp"
#include "support/private_network.hpp"
#include "support/run_program.hpp"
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
        return [this, queue_class](queue::Destination, Bytes message) -> rt::Task<std::expected<void, ServiceError>> {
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

void send_udp(std::uint16_t port, std::size_t count, std::size_t bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "10.77.0.9", &to.sin_addr);
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < count; ++i) {
        data[0] = static_cast<std::uint8_t>(i);
        ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(data.size()));
    }
    ::close(fd);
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

bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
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
        auto device = runtime.block_on([](platform::io::OwnedFd fd) -> rt::Task<std::shared_ptr<tun::TunDevice>> {
            auto adopted = tun::TunDevice::adopt(std::move(fd));
            co_return adopted ? *adopted : nullptr;
        }(std::move(tunnel->device)));
        ASSERT_TRUE(device.has_value() && *device);

        auto ingress = runtime.spawn(run_device_ingress(DeviceIngress{.device = TunIngress{*device, {}},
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
                EXPECT_TRUE(std::all_of(packet.begin() + 29, packet.end(), [](std::uint8_t b) { return b == 0; }));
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
