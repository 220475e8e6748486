// The attached VPN service with its real workers over a TUN device in a
// network namespace of the test's own and a mesh engine on a
// korvane-test-relay on loopback: a gateway's device ingress reads what the
// kernel routes into the tunnel and its batchers take it to a send, and once
// the stop token is cancelled every worker is gone, the engine stopped.

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/logging/test_sink.hpp"
#include "service/attached/attached_fixture.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/private_network.hpp"
#include "support/relay_engine.hpp"
#include "support/temp_folder.hpp"
#include "support/test_tunnel.hpp"

namespace korvane::mesh_vpn::service::attached::testing {
namespace {

constexpr std::uint16_t kMtu = 1400;

// Every packet goes to one peer.
class ToPeer final : public ingress::LocalTunnelPolicy {
public:
    explicit ToPeer(const relay::crypto::PublicKeyBytes& peer)
        : peer_(std::make_shared<const queue::Bytes>(peer.begin(), peer.end())) {}
    rt::Task<std::expected<queue::Destination, ServiceError>> admit(const packets::ParsedTunnelPacket&,
                                                                    const ingress::PacketHandles&) override {
        co_return peer_;
    }

private:
    queue::Destination peer_;
};

void send_datagram_into_tunnel() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7000);
    ::inet_pton(AF_INET, "10.77.0.9", &to.sin_addr);
    const std::vector<std::uint8_t> data(200, 0x5a);
    EXPECT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(data.size()));
    ::close(fd);
}

TEST(KernelAttachedServiceOverRelay, AGatewayOnTheTunDeviceBatchesWhatTheKernelRoutesAndStopsClean) {
    std::string no_tun;
    const auto skipped = test_support::in_private_network([&] {
        auto tunnel = test_support::make_test_tunnel(kMtu, no_tun);
        if (!tunnel) return;
        test_support::TempFolder folder;
        test_support::LoopbackRelayProcess relay(folder.path());
        ASSERT_TRUE(relay.running()) << relay.failure();
        rt::Runtime runtime{rt::Runtime::multi_thread(2, "attached-kernel-test")};
        auto gateway = test_support::start_relay_engine(runtime, relay.address(), 81);
        ASSERT_TRUE(gateway) << errors::to_string(gateway.error());
        auto device = runtime.block_on([](platform::io::OwnedFd fd) -> rt::Task<std::shared_ptr<tun::TunDevice>> {
            auto adopted = tun::TunDevice::adopt(std::move(fd));
            co_return adopted ? *adopted : nullptr;
        }(std::move(tunnel->device)));
        ASSERT_TRUE(device && *device);

        std::array<std::uint8_t, 32> peer_seed{};
        peer_seed.fill(82);
        const std::shared_ptr<mesh::MeshEngine> engine = gateway->engine;
        rt::TaskTracker tracker;
        rt::CancellationToken stop;
        AttachedServiceRequest request;
        request.stop = stop;
        request.hub = engine->status_hub;
        request.device = std::make_shared<TunPacketDevice>(*device);
        request.context.settings.gateway_role = true;
        request.context.settings.mtu = kMtu;
        request.context.prepared.engine = engine;
        request.context.prepared.inbox = std::move(gateway->inbox);
        request.context.tunnel_policy =
            std::make_shared<ToPeer>(relay::crypto::IdentityKey::from_seed(peer_seed).public_key().bytes());
        request.context.tracker = tracker;
        platform::logging::TestSink logs("warn");
        auto service = runtime.spawn(run_attached_service(std::move(request)));
        for (int step = 0; step < 1000 && telemetry::read_status_snapshot(*engine->status_hub).phase != 2; ++step)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(telemetry::read_status_snapshot(*engine->status_hub).status_text, kHostRunningText);
        // Device ingress, two batchers and the service loop.
        EXPECT_EQ(tracker.size(), 4u);

        // The datagram is read from the tunnel, queued and taken by a
        // batcher, whose send finds no session with a peer that is not
        // there: its packet is counted as dropped, with a warning.
        send_datagram_into_tunnel();
        for (int step = 0; step < 1000 && logs.count("mesh_vpn::service::sender", "VPN batch send failed") == 0; ++step)
            std::this_thread::sleep_for(10ms);
        EXPECT_GE(logs.count("mesh_vpn::service::sender", "VPN batch send failed"), 1u);
        EXPECT_GE(telemetry::read_status_snapshot(*engine->status_hub).packets_dropped, 1u);

        stop.cancel();
        auto joined = runtime.block_on(rt::timeout(*rt::system_clock(), 20s, service.join()));
        ASSERT_TRUE(joined && *joined && **joined);
        EXPECT_EQ(text_of(***joined), "ok");
        EXPECT_EQ(tracker.size(), 0u);
        EXPECT_TRUE(engine->cancellation.is_cancelled());
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    if (!no_tun.empty()) GTEST_SKIP() << no_tun;
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::attached::testing
