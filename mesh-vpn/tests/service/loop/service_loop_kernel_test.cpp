// The inbound path from the relay network to the kernel: a classic gateway
// whose service loop reads its mesh engine's inbox and writes into a TUN
// device in a network namespace of the test's own. A second engine, a
// client holding a lease, sends "RLVP" batches through a korvane-test-relay
// on loopback; the kernel delivers their UDP datagrams to a socket bound in
// the namespace. A third engine that holds no lease sends a batch of its
// own: every packet of it is counted as dropped, with one warning.
//
// The Home session's side of the same path: a Home client whose loop holds
// a real Home authorization bound to its host's peer session writes the
// packets its lease allows into the TUN, where the kernel delivers them;
// the rest are counted as dropped. And a Home host running the user-space
// gateway's loop feeds a client's packets into that client's Home forwarder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/service/home/live_endpoint.hpp"
#include "mesh_vpn/service/loop/home_batch_delivery.hpp"
#include "mesh_vpn/service/loop/service_loop.hpp"
#include "mesh_vpn/tun/home_tunnel.hpp"
#include "mesh_vpn/tun/tun_device.hpp"
#include "mesh_vpn/userspace_gateway/packet_loop.hpp"
#include "mesh_vpn/vpn_messages/vpn_batch.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/admitted_clients.hpp"
#include "support/ip_values.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/private_network.hpp"
#include "support/recording_gateway.hpp"
#include "support/relay_engine.hpp"
#include "support/temp_folder.hpp"
#include "support/test_tunnel.hpp"
#include "support/tunnel_packets.hpp"

namespace korvane::mesh_vpn::service::loop {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace ma = mesh_vpn::admission;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kMtu = 1400;
constexpr std::uint8_t kClientSeed = 72;
constexpr std::uint8_t kStrangerSeed = 73;

// A UDP socket bound to `port` in the namespace, waiting at most 10 s.
int bound_receiver(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return -1;
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

// The client's datagram number `n`: 10.77.0.3:5000 to the tunnel's own
// 10.77.0.2:7000, carrying `n` in every byte.
Bytes datagram(std::uint8_t n, std::size_t data) {
    auto udp = test_support::udp_datagram(5000, 7000, data);
    std::fill(udp.begin() + 8, udp.end(), n);
    return test_support::ipv4_packet("10.77.0.3", "10.77.0.2", 17, udp);
}

std::expected<mesh::DeliveryReceipt, ServiceError> send(rt::Runtime& runtime, const mesh::RunningMeshEngine& from,
                                                        const mesh::RunningMeshEngine& to, Bytes payload) {
    auto sent = runtime.block_on(rt::timeout(
        *rt::system_clock(), 30s, mesh::send_to_peer(from.engine, to.engine->local_key, std::move(payload))));
    if (!sent || !*sent) return std::unexpected(ServiceError{ServiceError::State{"send did not finish"}});
    return std::move(**sent);
}

// Waits at most 10 s for `done`.
template <class Done>
void settled(Done done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
}

// The binding of the authenticated peer session `to` holds with `from`:
// `from` sends one message, which `to`'s inbox hands over (what taking the
// host's acceptance binds a Home authorization to).
std::optional<ma::home_authorization::PeerSessionBinding> peer_session_binding(rt::Runtime& runtime,
                                                                               const mesh::RunningMeshEngine& from,
                                                                               mesh::RunningMeshEngine& to,
                                                                               std::string& sender) {
    // The target's attachment at the relay may still be on its way.
    auto sent = send(runtime, from, to, Bytes(24, 0x5a));
    for (int attempt = 0; !sent && attempt < 20; ++attempt) {
        std::this_thread::sleep_for(100ms);
        sent = send(runtime, from, to, Bytes(24, 0x5a));
    }
    if (!sent) {
        ADD_FAILURE() << errors::to_string(sent.error());
        return std::nullopt;
    }
    auto received = runtime.block_on(rt::timeout(*rt::system_clock(), 10s, mesh::recv_engine_message(to.inbox, true)));
    if (!received || !*received || !**received) {
        ADD_FAILURE() << "nothing received";
        return std::nullopt;
    }
    const mesh::EngineMessage& hello = ***received;
    if (!hello.delivery.authenticated) {
        ADD_FAILURE() << "not authenticated";
        return std::nullopt;
    }
    auto live = home::resolve_live_home_endpoint(*to.engine, hello.sender, hello.delivery.session);
    if (!live) {
        ADD_FAILURE() << errors::to_string(live.error());
        return std::nullopt;
    }
    sender = hello.sender;
    return live->record->binding();
}

// The test namespace's TUN as the service's device; none when it cannot be
// adopted.
std::shared_ptr<tun::TunDevice> adopt_tun(rt::Runtime& runtime, platform::io::OwnedFd fd) {
    auto device = runtime.block_on([](platform::io::OwnedFd owned) -> rt::Task<std::shared_ptr<tun::TunDevice>> {
        auto adopted = tun::TunDevice::adopt(std::move(owned));
        co_return adopted ? *adopted : nullptr;
    }(std::move(fd)));
    return device ? *device : nullptr;
}

TEST(KernelServiceLoopOverRelay, BatchesFromALeaseHolderReachASocketInTheNamespace) {
    std::string no_tun;
    const auto skipped = test_support::in_private_network([&] {
        auto tunnel = test_support::make_test_tunnel(kMtu, no_tun);
        if (!tunnel) return;
        const int receiver = bound_receiver(7000);
        ASSERT_GE(receiver, 0);

        test_support::TempFolder folder;
        test_support::LoopbackRelayProcess relay(folder.path());
        ASSERT_TRUE(relay.running()) << relay.failure();
        rt::Runtime runtime(rt::Runtime::multi_thread(2, "loop-relay-test"));
        auto gateway = test_support::start_relay_engine(runtime, relay.address(), 71);
        ASSERT_TRUE(gateway) << errors::to_string(gateway.error());
        auto client = test_support::start_relay_engine(runtime, relay.address(), kClientSeed);
        ASSERT_TRUE(client) << errors::to_string(client.error());
        auto stranger = test_support::start_relay_engine(runtime, relay.address(), kStrangerSeed);
        ASSERT_TRUE(stranger) << errors::to_string(stranger.error());

        // The gateway's admission state: 10.77.0.2 (the tunnel's own
        // address) to another client, 10.77.0.3 to the sending one.
        config::AppConfig config;
        config.host_access = config::HostAccessMode::lan_only;
        auto clock = rt::system_clock();
        auto admission =
            ma::new_admission_context(config, true, ma::password_access::new_password_protection(clock), clock);
        test_support::admit_classic_client(*admission, 1);
        test_support::admit_classic_client(*admission, kClientSeed);

        auto device = adopt_tun(runtime, std::move(tunnel->device));
        ASSERT_TRUE(device);

        platform::logging::TestSink logs("debug");
        const auto hub = gateway->engine->status_hub;
        rt::CancellationToken shutdown;
        ServiceLoopContext context;
        context.shutdown = shutdown;
        context.inbox = &gateway->inbox;
        context.role = ServiceRole::ClassicGateway;
        context.hub = hub;
        context.device = tun_inbound_device(device);
        context.mtu = kMtu;
        context.gateway_admission = admission;
        context.classic = classic::ClassicGateway{admission, classic::mesh_reply_send(gateway->engine), hub};
        auto loop = runtime.spawn(run_service_loop_task(std::move(context)));

        // Three batches of up to 32 datagrams, each datagram arriving whole.
        std::size_t sent_datagrams = 0;
        for (const std::size_t count : {1U, 32U, 7U}) {
            std::vector<Bytes> packets;
            for (std::size_t i = 0; i < count; ++i)
                packets.push_back(datagram(static_cast<std::uint8_t>(sent_datagrams + i), 1000));
            auto delivered = send(runtime, *client, *gateway, *vpn_messages::encode_vpn_batch(packets));
            ASSERT_TRUE(delivered) << errors::to_string(delivered.error());
            for (std::size_t i = 0; i < count; ++i) {
                std::uint8_t data[2048];
                ASSERT_EQ(::recv(receiver, data, sizeof data, 0), 1000) << "datagram " << sent_datagrams + i;
                EXPECT_EQ(data[0], static_cast<std::uint8_t>(sent_datagrams + i));
                EXPECT_EQ(data[999], static_cast<std::uint8_t>(sent_datagrams + i));
            }
            sent_datagrams += count;
        }
        // The batch's totals are added once its last write returned.
        settled([&] { return telemetry::read_status_snapshot(*hub).packets_received >= sent_datagrams; });
        EXPECT_EQ(telemetry::read_status_snapshot(*hub).packets_received, sent_datagrams);
        EXPECT_EQ(telemetry::read_status_snapshot(*hub).packets_dropped, 0U);

        // A sender without a lease: five drops, one warning, nothing written.
        std::vector<Bytes> refused(5, datagram(200, 100));
        auto delivered = send(runtime, *stranger, *gateway, *vpn_messages::encode_vpn_batch(refused));
        ASSERT_TRUE(delivered) << errors::to_string(delivered.error());
        settled([&] {
            return telemetry::read_status_snapshot(*hub).packets_dropped >= 5 &&
                   logs.count(kServiceLoopLogTarget, "remote tunnel policy drop") >= 1;
        });
        EXPECT_EQ(telemetry::read_status_snapshot(*hub).packets_dropped, 5U);
        EXPECT_EQ(logs.count(kServiceLoopLogTarget, "remote tunnel policy drop"), 1U);
        std::uint8_t data[2048];
        EXPECT_LT(::recv(receiver, data, sizeof data, MSG_DONTWAIT), 0);

        shutdown.cancel();
        auto ended = runtime.block_on(loop.join());
        ASSERT_TRUE(ended && *ended);
        EXPECT_TRUE(ended->value().has_value());
        ::close(receiver);
        for (auto* running : {&*gateway, &*client, &*stranger})
            EXPECT_TRUE(runtime.block_on(mesh::shutdown_mesh_engine(running->engine)));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    if (!no_tun.empty()) GTEST_SKIP() << no_tun;
}

// 192.168.50.10:5000 of the Home's LAN to the Home client's 10.77.0.2:7000.
Bytes home_datagram(std::uint8_t n, std::size_t data, std::string_view from = "192.168.50.10",
                    std::string_view to = "10.77.0.2") {
    auto udp = test_support::udp_datagram(5000, 7000, data);
    std::fill(udp.begin() + 8, udp.end(), n);
    return test_support::ipv4_packet(from, to, 17, udp);
}

TEST(KernelServiceLoopOverRelay, AHomeClientWritesItsHostsAllowedPacketsIntoTheTun) {
    std::string no_tun;
    const auto skipped = test_support::in_private_network([&] {
        auto tunnel = test_support::make_test_tunnel(kMtu, no_tun);
        if (!tunnel) return;
        const int receiver = bound_receiver(7000);
        ASSERT_GE(receiver, 0);

        test_support::TempFolder folder;
        test_support::LoopbackRelayProcess relay(folder.path());
        ASSERT_TRUE(relay.running()) << relay.failure();
        rt::Runtime runtime(rt::Runtime::multi_thread(2, "home-loop-test"));
        auto host = test_support::start_relay_engine(runtime, relay.address(), 71);
        ASSERT_TRUE(host) << errors::to_string(host.error());
        auto client = test_support::start_relay_engine(runtime, relay.address(), kClientSeed);
        ASSERT_TRUE(client) << errors::to_string(client.error());

        // The client's Home authorization, bound to its host's peer session
        // as taking the host's acceptance binds it, and the lease it came
        // with: 10.77.0.2 on the Home's LAN.
        // The client speaks first, as its admission request does.
        std::string client_identity;
        ASSERT_TRUE(peer_session_binding(runtime, *client, *host, client_identity));
        std::string host_identity;
        auto binding = peer_session_binding(runtime, *host, *client, host_identity);
        ASSERT_TRUE(binding);
        home::HomeClientAuthorization current{
            ma::home_authorization::create_active_home_authorization(rt::system_clock(), {}, *binding),
            test_support::home_lan_acceptance("10.77.0.2", "fd77:a4c1:5e29::2", 82)};

        auto device = adopt_tun(runtime, std::move(tunnel->device));
        ASSERT_TRUE(device);

        platform::logging::TestSink logs("debug");
        const auto hub = client->engine->status_hub;
        rt::CancellationToken shutdown;
        ServiceLoopContext context;
        context.shutdown = shutdown;
        context.inbox = &client->inbox;
        context.role = ServiceRole::Client;
        context.hub = hub;
        context.device = tun_inbound_device(device);
        context.mtu = kMtu;
        context.gateway_identity = host_identity;
        context.home_batches = home_client_batch_delivery(
            HomeDeliverySettings{hub, kMtu, shutdown, engine_home_batch_binder(client->engine)},
            [current] { return std::optional(current); }, tun_home_sink(context.device, shutdown));
        auto loop = runtime.spawn(run_service_loop_task(std::move(context)));

        // Four datagrams the lease allows, one from outside the Home's
        // routes and one to another client's address.
        std::vector<Bytes> packets;
        for (std::uint8_t n = 0; n < 4; ++n)
            packets.push_back(home_datagram(n, 900));
        packets.push_back(home_datagram(9, 100, "8.8.8.8"));
        packets.push_back(home_datagram(9, 100, "192.168.50.10", "10.77.0.9"));
        auto delivered = send(runtime, *host, *client, *vpn_messages::encode_vpn_batch(packets));
        ASSERT_TRUE(delivered) << errors::to_string(delivered.error());
        for (std::uint8_t n = 0; n < 4; ++n) {
            std::uint8_t data[2048];
            ASSERT_EQ(::recv(receiver, data, sizeof data, 0), 900) << "datagram " << int(n);
            EXPECT_EQ(data[0], n);
        }
        settled([&] { return telemetry::read_status_snapshot(*hub).packets_received >= 4; });
        EXPECT_EQ(telemetry::read_status_snapshot(*hub).packets_received, 4U);
        EXPECT_EQ(telemetry::read_status_snapshot(*hub).packets_dropped, 2U);
        EXPECT_EQ(logs.count(kServiceLoopLogTarget, "remote tunnel policy drop"), 2U);
        std::uint8_t data[2048];
        EXPECT_LT(::recv(receiver, data, sizeof data, MSG_DONTWAIT), 0);

        // Once the authorization is withdrawn nothing more reaches the TUN.
        ma::home_authorization::cancel_home_authorization(current.authorization);
        delivered =
            send(runtime, *host, *client, *vpn_messages::encode_vpn_batch(std::vector<Bytes>{home_datagram(5, 900)}));
        ASSERT_TRUE(delivered) << errors::to_string(delivered.error());
        settled([&] { return telemetry::read_status_snapshot(*hub).packets_dropped >= 3; });
        EXPECT_EQ(telemetry::read_status_snapshot(*hub).packets_dropped, 3U);
        EXPECT_EQ(logs.count(kServiceLoopLogTarget, kHomeDeliveryRejectedText), 1U);
        EXPECT_LT(::recv(receiver, data, sizeof data, MSG_DONTWAIT), 0);

        shutdown.cancel();
        auto ended = runtime.block_on(loop.join());
        ASSERT_TRUE(ended && *ended);
        EXPECT_TRUE(ended->value().has_value());
        ::close(receiver);
        for (auto* running : {&*host, &*client})
            EXPECT_TRUE(runtime.block_on(mesh::shutdown_mesh_engine(running->engine)));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    if (!no_tun.empty()) GTEST_SKIP() << no_tun;
}

TEST(KernelServiceLoopOverRelay, AHomeHostFeedsAClientsPacketsIntoItsHomeForwarder) {
    const auto skipped = test_support::in_private_network([&] {
        test_support::TempFolder folder;
        test_support::LoopbackRelayProcess relay(folder.path());
        ASSERT_TRUE(relay.running()) << relay.failure();
        rt::Runtime runtime(rt::Runtime::multi_thread(2, "home-host-loop-test"));
        auto host = test_support::start_relay_engine(runtime, relay.address(), 85);
        ASSERT_TRUE(host) << errors::to_string(host.error());
        auto client = test_support::start_relay_engine(runtime, relay.address(), 84);
        ASSERT_TRUE(client) << errors::to_string(client.error());

        // The client admitted on 10.77.0.2 with an authorization bound to
        // its peer session with the host, and its Home forwarder.
        std::string client_identity;
        auto binding = peer_session_binding(runtime, *client, *host, client_identity);
        ASSERT_TRUE(binding);
        config::AppConfig config;
        auto clock = rt::system_clock();
        auto admission =
            ma::new_admission_context(config, false, ma::password_access::new_password_protection(clock), clock);
        auto entry = test_support::admit_home_client_with_policy(*admission, clock, 84, test_support::home_lan_policy(),
                                                                 *binding);
        ASSERT_EQ(entry->identity().text(), client_identity);
        auto recorded = test_support::recorded_forwarder(entry->home()->authorization);
        auto gateway = std::make_shared<test_support::RecordingGateway>();
        gateway->session = entry->home()->authorization.home_session_id();
        gateway->forwarder = recorded.forwarder;

        platform::logging::TestSink logs("debug");
        const auto hub = host->engine->status_hub;
        rt::CancellationToken shutdown;
        ServiceLoopContext context;
        context.shutdown = shutdown;
        context.inbox = &host->inbox;
        context.role = ServiceRole::HomeHost;
        context.hub = hub;
        context.mtu = kMtu;
        context.gateway_admission = admission;
        auto loop = runtime.spawn(userspace_gateway::run_userspace_gateway_packet_loop(
            std::move(context), gateway, engine_home_batch_binder(host->engine)));

        std::vector<Bytes> packets;
        for (std::uint8_t n = 0; n < 3; ++n)
            packets.push_back(home_datagram(n, 500, "10.77.0.2", "192.168.50.10"));
        packets.push_back(home_datagram(9, 100, "10.77.0.2", "10.1.2.3"));
        auto delivered = send(runtime, *client, *host, *vpn_messages::encode_vpn_batch(packets));
        ASSERT_TRUE(delivered) << errors::to_string(delivered.error());
        settled([&] { return telemetry::read_status_snapshot(*hub).packets_received >= 3; });
        EXPECT_EQ(telemetry::read_status_snapshot(*hub).packets_received, 3U);
        EXPECT_EQ(telemetry::read_status_snapshot(*hub).packets_dropped, 1U);
        for (std::uint8_t n = 0; n < 3; ++n) {
            auto fed = recorded.udp.try_receive();
            ASSERT_TRUE(fed) << "packet " << int(n);
            EXPECT_EQ(*fed, packets[n]);
        }
        EXPECT_FALSE(recorded.udp.try_receive());
        EXPECT_TRUE(gateway->stack.empty());

        // A retired forwarder takes nothing more.
        {
            std::lock_guard lock(gateway->mutex);
            gateway->forwarder = nullptr;
        }
        delivered = send(runtime, *client, *host, *vpn_messages::encode_vpn_batch(std::vector<Bytes>{packets[0]}));
        ASSERT_TRUE(delivered) << errors::to_string(delivered.error());
        settled([&] { return telemetry::read_status_snapshot(*hub).packets_dropped >= 2; });
        EXPECT_EQ(telemetry::read_status_snapshot(*hub).packets_dropped, 2U);
        EXPECT_EQ(logs.count(kServiceLoopLogTarget, kHomeDeliveryRejectedText), 1U);

        shutdown.cancel();
        auto ended = runtime.block_on(loop.join());
        ASSERT_TRUE(ended && *ended);
        EXPECT_TRUE(ended->value().has_value());
        for (auto* running : {&*host, &*client})
            EXPECT_TRUE(runtime.block_on(mesh::shutdown_mesh_engine(running->engine)));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::loop
