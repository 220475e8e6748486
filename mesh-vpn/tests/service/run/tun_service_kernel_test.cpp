// The TUN service for real: a Home client whose TUN device lives in a
// network namespace of the test's own, its relay a korvane-test-relay on
// loopback and its host a second mesh engine. A datagram the kernel routes
// into the tunnel reaches the host as a packet of a VPN batch from the
// client; once the stop token is cancelled the service ends with success
// and its relay network is down.

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh_vpn/service/run/tun_service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "corvat/network/service/service_operations.hpp"
#include "mesh_vpn/vpn_messages/vpn_batch.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/home_client_service.hpp"
#include "support/ip_values.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/relay_engine.hpp"
#include "support/temp_folder.hpp"
#include "support/test_tunnel.hpp"

namespace korvane::mesh_vpn::service::run {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A single test lays the whole path inside in_private_network: a tunnel, a relay process, a host
// engine, a client engine, and last the spawned service that takes over the client and the device.
// It sends only after the status hub shows the connected text, then looks for the payload in the
// batches that reach the host's inbox. The hub, the stop token and the client engine are copied
// out first, because the request that holds them is moved into the service. The service is stopped
// and joined before its relay count is read, and the host engine is shut down last.
constexpr std::uint16_t kMtu = 1400;
constexpr std::string_view kPayload = "through the tunnel to the host";

// Every packet goes to the host.
class ToHost final : public ingress::LocalTunnelPolicy {
public:
    explicit ToHost(const relay::crypto::PublicKeyBytes& host)
        : host_(std::make_shared<const Bytes>(host.begin(), host.end())) {}
    rt::Task<std::expected<queue::Destination, ServiceError>> admit(const packets::ParsedTunnelPacket&,
                                                                    const ingress::PacketHandles&) override {
        // Both arguments are ignored, so this policy refuses no packet and each one gets the
        // destination built in the constructor.
        co_return host_;
    }

private:
    queue::Destination host_;
};

bool sent_datagram(std::string_view text) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9000);
    ::inet_pton(AF_INET, "10.77.0.9", &to.sin_addr);
    // The descriptor is tested first, so a failed socket call never reaches sendto. A short send
    // counts as a failure, and true means only that the kernel took the datagram, not that it was
    // delivered.
    const bool sent = fd >= 0 && ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                                          sizeof to) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return sent;
}

bool carries(std::span<const std::uint8_t> packet, std::string_view text) {
    // The raw packet bytes are searched, so the IP and UDP headers in front of the text need no
    // parsing.
    return std::search(packet.begin(), packet.end(), text.begin(), text.end()) != packet.end();
}

TEST(KernelTunService, TunnelTrafficReachesTheHostAndAStopEndsTheServiceWithItsRelayNetwork) {
    std::string no_tun;
    const auto skipped = test_support::in_private_network([&] {
        auto tunnel = test_support::make_test_tunnel(kMtu, no_tun);
        // This leaves only the lambda. The reason stays in no_tun, which is declared outside so
        // that the skip can be raised from the test body itself.
        if (!tunnel) return;
        test_support::TempFolder folder;
        test_support::LoopbackRelayProcess relay(folder.path());
        ASSERT_TRUE(relay.running()) << relay.failure();
        rt::Runtime runtime(rt::Runtime::multi_thread(2, "tun-service"));
        auto host = test_support::start_relay_engine(runtime, relay.address(), 0x64);
        ASSERT_TRUE(host) << errors::to_string(host.error());
        auto client = test_support::start_relay_engine(runtime, relay.address(), 0x65);
        ASSERT_TRUE(client) << errors::to_string(client.error());
        // Taken before the client is moved into the request. It is needed later to check the
        // sender and to count relays after the service has gone.
        const std::shared_ptr<mesh::MeshEngine> client_engine = client->engine;

        auto request = test_support::home_client_request(std::move(*client), host->engine->local_identity);
        request.context.settings.mtu = kMtu;
        request.context.tunnel_policy = std::make_shared<ToHost>(host->engine->local_key);
        const auto hub = request.hub;
        const rt::CancellationToken stop = request.stop;
        // The descriptor is a parameter rather than a capture, so the coroutine owns it while it
        // runs. A failed adoption becomes a null pointer, which the second half of the next
        // assertion catches.
        auto device = runtime.block_on([](platform::io::OwnedFd fd) -> rt::Task<std::shared_ptr<tun::TunDevice>> {
            auto adopted = tun::TunDevice::adopt(std::move(fd));
            co_return adopted ? *adopted : nullptr;
        }(std::move(tunnel->device)));
        ASSERT_TRUE(device && *device);
        auto service = runtime.spawn(run_tun_service(
            std::move(request), tun::TunPacketDevice{tunnel->interface_name, *device, tunnel->interface_index}));

        // The wait ends on the connected text or after 20 s, so the assertion after the loop tells
        // the two apart.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (telemetry::read_status_snapshot(*hub).status_text != attached::kConnectedText &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(telemetry::read_status_snapshot(*hub).status_text, attached::kConnectedText);

        ASSERT_TRUE(sent_datagram(kPayload));
        bool arrived = false;
        // Messages without the payload may come first, so up to 16 are read. Each receive has its
        // own 20 s limit, and one that times out ends the lambda at once.
        for (int n = 0; n < 16 && !arrived; ++n) {
            auto got =
                runtime.block_on(rt::timeout(*rt::system_clock(), 20s, mesh::recv_engine_message(host->inbox, true)));
            ASSERT_TRUE(got && *got && **got) << "the host received nothing more";
            const mesh::EngineMessage& message = ***got;
            EXPECT_EQ(message.sender, client_engine->local_identity);
            auto batch = vpn_messages::decode_vpn_envelope(message.payload);
            ASSERT_TRUE(batch) << errors::to_string(batch.error());
            for (const auto packet : batch->packets())
                arrived = arrived || carries(packet, kPayload);
        }
        EXPECT_TRUE(arrived) << "the datagram reached the host";

        stop.cancel();
        auto ended = runtime.block_on(rt::timeout(*rt::system_clock(), 30s, service.join()));
        // Three layers are unwrapped here: the blocking run, the timeout and the join. The
        // service's own result lies beneath them and is checked on its own, so that its error can
        // be printed.
        ASSERT_TRUE(ended && *ended && **ended) << "the service ended";
        EXPECT_TRUE(***ended) << errors::to_string((***ended).error());
        EXPECT_EQ(corvat::network::connected_relay_count(*client_engine->network), 0u);
        EXPECT_TRUE(runtime.block_on(mesh::shutdown_mesh_engine(host->engine)));
    });
    if (!no_tun.empty()) GTEST_SKIP() << no_tun;
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::run
