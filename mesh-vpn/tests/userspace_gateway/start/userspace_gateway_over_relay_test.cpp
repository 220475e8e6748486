// The user-space gateway's service run whole (`start_userspace_gateway_service`
// with the real attached service and its workers) over a mesh engine on a
// korvane-test-relay, inside an isolated host whose router namespace plays
// the home network (192.0.2.1, and 192.168.7.1 on the Home's approved
// network). A second engine in this process is the client:
//
// - as a classic client of a classic gateway it sends hostile batches (a
//   cut envelope, a packet from a foreign source, one above the MTU), each
//   dropped and counted, then 100, 200 and 300-byte packets, which add 3
//   packets and 600 bytes to what the host received;
// - as a Home client it is admitted by the running gateway (its Home
//   admission answer, the forwarder prepared from the admitted entry), and
//   a UDP datagram it sends reaches an echo server on the Home's network
//   through its Home forwarder and comes back to it, sent by the gateway's
//   device ingress under its tunnel policy;
// - as a classic client of a Home host it asks for a connection and is
//   refused with the text that asks for a pairing.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admission/home_admission/decision_fixture.hpp"
#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "mesh_vpn/gateway/dns_upstreams.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/service/attached/packet_device.hpp"
#include "mesh_vpn/service/packets/tunnel_packet.hpp"
#include "mesh_vpn/service/start/home_admission_step.hpp"
#include "mesh_vpn/userspace_gateway/start/userspace_gateway_start.hpp"
#include "mesh_vpn/vpn_messages/vpn_batch.hpp"
#include "mesh_vpn/vpn_messages/vpn_control.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/admitted_clients.hpp"
#include "support/eventually.hpp"
#include "support/gateway_client_namespace.hpp"
#include "support/ip_values.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/relay_engine.hpp"
#include "support/temp_folder.hpp"
#include "support/tunnel_packets.hpp"
#include "vpn_messages/json_fixtures.hpp"

namespace korvane::mesh_vpn::userspace_gateway {
namespace {

namespace rt = platform::runtime;
namespace fixture = admission::home_admission::testing;
using namespace std::chrono_literals;
using test_support::ip;
using test_support::sh;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kHostSeed = 0x71;
constexpr std::uint8_t kClientSeed = 0x72;
constexpr std::uint16_t kMtu = 1400;

UserspaceGatewayHost test_host() {
    UserspaceGatewayHost host;
    host.memory = [] { return home_budget::forwarding_memory_for(4ull << 30); };
    host.dns_servers = [](std::span<const platform::records::IpAddress> overrides) {
        return gateway::load_system_dns_servers(overrides, "/nonexistent/resolv.conf", gateway::PublicResolvers{});
    };
    host.ipv6_probe = [] { return false; };
    host.clock = rt::system_clock();
    return host;
}

std::string dotted(const tcpip::ip_wire::Ipv4Address& address) {
    return asio::ip::address_v4(address.octets()).to_string();
}

// How long the relay network's steps may take.
constexpr auto kRelayStepLimit = 20s;

// The host's gateway service over its engine on the relay, and a client
// engine beside it.
class GatewayOverRelay {
public:
    GatewayOverRelay() {
        relay_.emplace(folder_.path());
        EXPECT_TRUE(relay_->running()) << relay_->failure();
        auto host = test_support::start_relay_engine(runtime, relay_->address(), kHostSeed);
        EXPECT_TRUE(host) << (host ? "" : errors::to_string(host.error()));
        if (host) {
            host_ = std::move(*host);
            hub_ = host_.engine->status_hub;
        }
        auto client = test_support::start_relay_engine(runtime, relay_->address(), kClientSeed);
        EXPECT_TRUE(client) << (client ? "" : errors::to_string(client.error()));
        if (client) client_ = std::move(*client);
    }
    ~GatewayOverRelay() {
        shutdown.cancel();
        if (service_) {
            auto ended = runtime.block_on(rt::timeout(*rt::system_clock(), 20s, service_->join()));
            EXPECT_TRUE(ended && *ended && **ended) << "the service ends on shutdown";
        }
        if (client_.engine) (void)runtime.block_on(mesh::shutdown_mesh_engine(client_.engine));
    }

    const std::shared_ptr<telemetry::StatusHub>& hub() const { return hub_; }

    // Starts the service with `config` over `admission`.
    void start(config::AppConfig config, admission::AdmissionContextPtr admission,
               std::optional<service::home::HomeAdmissionAnswerHandles> answers = std::nullopt) {
        config.mtu = kMtu;
        config.dns_servers = {ip("192.0.2.1")};
        UserspaceGatewayServiceRequest request;
        request.mesh.config = std::move(config);
        request.mesh.admission_host = std::move(admission);
        request.shutdown = shutdown;
        request.hub = hub();
        request.host = test_host();
        request.home_admission = std::move(answers);
        auto engine = std::make_shared<mesh::RunningMeshEngine>(std::move(host_));
        request.start_mesh = [engine](service::MeshServiceRequest mesh) {
            return prepared_over(engine, std::move(mesh));
        };
        request.run_service = [this](service::attached::AttachedServiceRequest run) {
            device = std::dynamic_pointer_cast<service::attached::UserspaceGatewayDevice>(run.device);
            return service::attached::run_attached_service(std::move(run));
        };
        service_.emplace(runtime.spawn(start_userspace_gateway_service(std::move(request))));
        EXPECT_TRUE(test_support::eventually(
            [&] { return telemetry::read_status_snapshot(*hub()).phase == 2 || service_->is_finished(); },
            kRelayStepLimit));
        EXPECT_FALSE(service_->is_finished()) << "the service runs";
    }

    // One payload from the client to the host, redelivered while the relay
    // has no route to the host yet.
    void send(const Bytes& payload) {
        std::expected<mesh::DeliveryReceipt, ServiceError> sent =
            std::unexpected(ServiceError{ServiceError::State{""}});
        for (int attempt = 0; attempt < 20 && !sent; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(250ms);
            auto sending = mesh::send_circuit_only(client_.engine, host_key_, payload);
            sent = runtime.block_on(std::move(sending)).value();
        }
        EXPECT_TRUE(sent) << errors::to_string(sent.error());
    }

    rt::Runtime runtime{rt::Runtime::multi_thread(3, "gateway-relay-test")};
    rt::CancellationToken shutdown;
    std::shared_ptr<service::attached::UserspaceGatewayDevice> device;
    mesh::RunningMeshEngine& client() { return client_; }
    const std::string& host_identity() const { return host_identity_; }

private:
    static rt::Task<std::expected<service::PreparedMeshService, ServiceError>> prepared_over(
        std::shared_ptr<mesh::RunningMeshEngine> engine, service::MeshServiceRequest mesh) {
        service::PreparedMeshService prepared;
        prepared.engine = engine->engine;
        prepared.inbox = std::move(engine->inbox);
        prepared.admission_host = mesh.admission_host;
        prepared.gateway_role = mesh.gateway_role;
        prepared.config = mesh.config;
        prepared.gateway_ipv4 = ip("10.77.0.1");
        prepared.gateway_ipv6 = ip("fd77:a4c1:5e29::1");
        co_return prepared;
    }

    test_support::TempFolder folder_;
    std::optional<test_support::LoopbackRelayProcess> relay_;
    mesh::RunningMeshEngine host_;
    std::shared_ptr<telemetry::StatusHub> hub_ = telemetry::new_status_hub();
    mesh::RunningMeshEngine client_;
    std::string host_identity_ = test_support::relay_engine_identity(kHostSeed).public_key().text();
    mesh::PeerIdentity host_key_ = test_support::relay_engine_identity(kHostSeed).public_key().bytes();
    std::optional<rt::JoinHandle<std::expected<void, ServiceError>>> service_;
};

Bytes batch_of(const std::vector<Bytes>& packets) {
    auto encoded = vpn_messages::encode_vpn_batch(std::span<const Bytes>(packets));
    EXPECT_TRUE(encoded) << errors::to_string(encoded.error());
    return encoded ? *encoded : Bytes{};
}

// A UDP packet of `total` bytes in all.
Bytes udp_of(const std::string& from, const std::string& to, std::size_t total) {
    return test_support::ipv4_packet(from, to, 17, test_support::udp_datagram(4000, 9, total - 28));
}

TEST(KernelPeerUserspaceGatewayOverRelay, HostileBatchesAreDroppedAndCountedAndTakenPacketsAddToTheCounters) {
    test_support::run_isolated([] {
        platform::logging::TestSink sink("mesh_vpn::service=debug");
        GatewayOverRelay rig;
        config::AppConfig config;
        config.mode = config::VpnMode::gateway;
        auto clock = rt::system_clock();
        auto admission = admission::new_admission_context(
            config, true, admission::password_access::new_password_protection(clock), clock);
        auto entry = test_support::admit_classic_client(*admission, kClientSeed);
        const std::string client = dotted(entry->tunnel_ipv4());
        rig.start(config, admission);
        ASSERT_TRUE(rig.device);

        const auto before = telemetry::read_status_snapshot(*rig.hub());
        Bytes cut = batch_of({udp_of(client, "192.168.7.5", 100)});
        cut.resize(cut.size() / 2);
        rig.send(cut);
        rig.send(batch_of({udp_of("10.77.0.99", "192.168.7.5", 100)}));
        rig.send(batch_of({udp_of(client, "192.168.7.5", kMtu + 1)}));
        ASSERT_TRUE(test_support::eventually(
            [&] { return telemetry::read_status_snapshot(*rig.hub()).packets_dropped >= before.packets_dropped + 3; },
            kRelayStepLimit));
        EXPECT_EQ(sink.count("mesh_vpn::service", "VPN batch dropped"), 1u);
        EXPECT_EQ(sink.count(kGatewayClassicLogTarget, "remote tunnel policy drop"), 1u) << "the foreign source";
        EXPECT_EQ(sink.count(kGatewayClassicLogTarget, "remote tunnel packet dropped"), 1u) << "above the MTU";

        rig.send(batch_of({udp_of(client, "192.168.7.5", 100), udp_of(client, "192.168.7.5", 200),
                           udp_of(client, "192.168.7.5", 300)}));
        ASSERT_TRUE(test_support::eventually(
            [&] { return telemetry::read_status_snapshot(*rig.hub()).packets_received >= before.packets_received + 3; },
            kRelayStepLimit));
        const auto after = telemetry::read_status_snapshot(*rig.hub());
        EXPECT_EQ(after.packets_received - before.packets_received, 3u);
        EXPECT_EQ(after.bytes_received - before.bytes_received, 600u);
        EXPECT_EQ(after.packets_dropped - before.packets_dropped, 3u);
    });
}

// A program in the router namespace, stopped when this goes.
class RouterProgram {
public:
    explicit RouterProgram(std::vector<std::string> argv) : pid_(spawn(std::move(argv))) {}
    ~RouterProgram() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    RouterProgram(const RouterProgram&) = delete;
    RouterProgram& operator=(const RouterProgram&) = delete;

private:
    static pid_t spawn(std::vector<std::string> argv);
    pid_t pid_;
};

pid_t RouterProgram::spawn(std::vector<std::string> argv) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<std::string> full = {"ip", "netns", "exec", "router"};
        full.insert(full.end(), argv.begin(), argv.end());
        std::vector<char*> args;
        for (auto& a : full)
            args.push_back(a.data());
        args.push_back(nullptr);
        ::execv("/bin/ip", args.data());
        ::_exit(127);
    }
    return child;
}

TEST(KernelPeerUserspaceGatewayOverRelay, AHomeClientAdmittedByTheGatewayReachesTheHomeNetworkAndBack) {
    test_support::run_isolated([] {
        // The Home's approved network, 192.168.7.0/24, on the router's link.
        test_support::ip({"-n", "router", "addr", "add", "192.168.7.1/24", "dev", "kv1"});
        test_support::ip({"addr", "add", "192.168.7.2/24", "dev", "kv0"});
        const RouterProgram echo(
            {"/usr/bin/python3", "-c",
             "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.bind(('192.168.7.1',7))\n"
             "while True:\n d,a=s.recvfrom(2048)\n s.sendto(b'echo:'+d,a)\n"});
        sh("for i in $(seq 100); do ip netns exec router ss -lun | grep -q 192.168.7.1:7 && exit 0; sleep 0.1; done; "
           "exit 1");
        {
            GatewayOverRelay rig;
            fixture::DecisionHost host;
            const auto device_identity = admission::AuthenticatedIdentity(
                relay::crypto::parse_identity_public_key(
                    test_support::relay_engine_identity(kClientSeed).public_key().text())
                    .value());
            host.require_password_route({device_identity});
            host.approve({device_identity});
            config::AppConfig config;
            config.mode = config::VpnMode::gateway;
            config.home_host = fixture::home_policy(false);
            service::home::HomeAdmissionAnswerHandles answers{
                .host = host.host,
                .host_link = nullptr,
                .device = nullptr,
                .link = nullptr,
                .recent_activity = std::make_shared<telemetry::RecentEventRing>()};
            rig.start(config, host.host->context, answers);
            ASSERT_TRUE(rig.device);

            // The client's own admission step against the running gateway.
            auto prepared = std::make_shared<service::PreparedMeshService>();
            prepared->engine = rig.client().engine;
            prepared->inbox = std::move(rig.client().inbox);
            config::AppConfig client_config;
            client_config.mode = config::VpnMode::client;
            client_config.gateway_identity = rig.host_identity();
            client_config.home_client = mesh_vpn::home::HomeClientProfile{};
            client_config.home_client->dns_preferences.home_only_strict = false;
            service::HomeAdmissionStepInputs inputs{.config = std::move(client_config),
                                                    .sharing = std::nullopt,
                                                    .status_hub = telemetry::new_status_hub(),
                                                    .startup = {},
                                                    .clock = nullptr,
                                                    .link = nullptr};
            auto joined = rig.runtime.block_on(service::run_home_admission_step(std::move(inputs), prepared));
            ASSERT_TRUE(joined);
            ASSERT_TRUE(*joined) << errors::to_string(joined->error());
            service::PreparedMeshService& admitted = **joined;
            ASSERT_TRUE(admitted.admission_view.home_authorization);
            const auto& authorization = admitted.admission_view.home_authorization->authorization;

            // The gateway prepared and committed the client's forwarder.
            const auto entry = admission::find_current_admission(host.context(), device_identity);
            ASSERT_TRUE(entry && entry->home());
            const auto forwarder = rig.device->parts().registry->find(authorization.home_session_id());
            ASSERT_TRUE(forwarder);
            EXPECT_EQ(forwarder->lease()->tunnel_ipv4(), entry->tunnel_ipv4());

            // One datagram to the echo server on the Home's network.
            const std::string client = dotted(entry->tunnel_ipv4());
            const Bytes query =
                test_support::ipv4_packet(client, "192.168.7.1", 17, test_support::udp_datagram(4000, 7, 5));
            rig.send(batch_of({query}));
            std::optional<Bytes> answer;
            for (int wait = 0; wait < 40 && !answer; ++wait) {
                auto got = rig.runtime.block_on(
                    rt::timeout(*rt::system_clock(), 500ms, mesh::recv_engine_message(admitted.inbox, true)));
                if (!got || !*got || !**got) {
                    if (wait % 4 == 3) rig.send(batch_of({query}));
                    continue;
                }
                auto decoded = vpn_messages::decode_vpn_envelope((***got).payload);
                if (!decoded) continue;
                for (const auto& packet : decoded->packets()) {
                    const Bytes bytes(packet.begin(), packet.end());
                    auto parsed =
                        service::packets::parse_tunnel_packet(bytes, kMtu, service::packets::PacketOrigin::RemotePeer);
                    if (parsed && tcpip::ip_wire::to_string(parsed->source) == "192.168.7.1") {
                        answer = bytes;
                        break;
                    }
                }
            }
            ASSERT_TRUE(answer) << "the echo came back to the client";
            const std::string text(answer->end() - 10, answer->end());
            EXPECT_EQ(text.substr(0, 5), "echo:");
        }
    });
}

TEST(KernelPeerUserspaceGatewayOverRelay, AHomeHostRefusesAClassicClientAndAsksItToPair) {
    test_support::run_isolated([] {
        platform::logging::TestSink sink("mesh_vpn::service=debug");
        GatewayOverRelay rig;
        fixture::DecisionHost host;
        config::AppConfig config;
        config.mode = config::VpnMode::gateway;
        config.home_host = fixture::home_policy(false);
        service::home::HomeAdmissionAnswerHandles answers{
            .host = host.host,
            .host_link = nullptr,
            .device = nullptr,
            .link = nullptr,
            .recent_activity = std::make_shared<telemetry::RecentEventRing>()};
        rig.start(config, host.host->context, answers);
        ASSERT_TRUE(rig.device);

        using nlohmann::json;
        const Bytes request =
            test_support::build_fixture(test_support::schema_file("vpn_messages/schema/vpn_control"),
                                        {{"password", "any"}, {"routes", json::array({json::object()})}});
        std::optional<std::string> refusal;
        for (int wait = 0; wait < 20 && !refusal; ++wait) {
            if (wait % 4 == 0) rig.send(request);
            auto got = rig.runtime.block_on(
                rt::timeout(*rt::system_clock(), 500ms, mesh::recv_engine_message(rig.client().inbox, true)));
            if (!got || !*got || !**got) continue;
            auto decoded = vpn_messages::decode_vpn_control_message((***got).payload);
            if (!decoded) continue;
            if (const auto* refused = std::get_if<vpn_messages::VpnAdmissionRefused>(&*decoded))
                refusal = refused->message;
        }
        ASSERT_TRUE(refusal) << "the classic client is answered";
        EXPECT_EQ(*refusal, service::classic::kHomeOnlyText);
    });
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway
