// korvane-host --headless as built, on the end-to-end rig (korvane-test-relay
// in the relay host, the seed relay list this test build carries naming it):
// the configurations a headless run refuses, each ending with status 1 and
// its text; a stop signal while the start waits for a relay, which ends with
// status 0 and "VPN stopped"; a start that reaches no relay, which ends with
// status 1, "mesh-vpn terminated" and the readiness error; and the classic
// gateway with a password file in home-host, a user-space gateway with no
// tunnel interface of its own. It admits a client in the client host that
// asks with the right password (a request flatc builds, sent over the relay
// network by a relay client of the test's own) and refuses one with a wrong
// password; an admitted client whose kernel sends through a TUN device the
// test's client carries reaches the Home LAN: a UDP datagram to an echo
// server there comes back, and curl fetches a file from its web server byte
// for byte. The gateway stops on SIGTERM with status 0.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/mesh/mesh_start.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "mesh_vpn/vpn_messages/vpn_batch.hpp"
#include "mesh_vpn/vpn_messages/vpn_control.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/crypto/identity_key.hpp"
#include "support/rig_programs.hpp"
#include "support/tunnel_packets.hpp"
#include "testbed/rig/rig.hpp"
#include "testbed/rig/standard_hosts.hpp"
#include "vpn_messages/json_fixtures.hpp"

namespace korvane::mesh_vpn {
namespace {

namespace fs = std::filesystem;
namespace rig = testbed::rig;
namespace rt = platform::runtime;
using namespace std::chrono_literals;

const fs::path kProgram = rig::built_program("mesh-vpn/korvane-host");
constexpr std::string_view kGatewayPassword = "correct horse battery staple";
constexpr std::string_view kWrongPassword = "incorrect horse battery staple";
// The service's events at debug level, so a test sees the stop signals
// watched before it sends one.
const std::string kLogFilter = "SPDLOG_LEVEL=mesh_vpn::service=debug,mesh_vpn=info,warn";

using test_support::seed_of;
using test_support::write_identity;

fs::path write_config(const fs::path& folder, const std::string& name, std::string_view mode, std::string_view rest) {
    return test_support::write_program_config(folder, name, mode, rest);
}

fs::path classic_gateway_config(const fs::path& folder, const std::string& name) {
    return write_config(folder, name, "gateway", "password_required = true\n");
}

fs::path write_password(const fs::path& folder, std::string_view password) {
    const fs::path path = folder / "gateway-password";
    std::ofstream(path) << password;
    return path;
}

rig::ProgramPlan headless(const std::string& name, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "--headless");
    return rig::ProgramPlan{
        .name = name, .path = kProgram, .arguments = std::move(arguments), .environment = {"NO_COLOR=1", kLogFilter}};
}

class EndToEndHeadlessService : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = test_support::rig_programs_unavailable(); !why.empty()) GTEST_SKIP() << why;
        rig_ = rig::Rig::start(rig::standard_topology(), [](const std::string& failure) { ADD_FAILURE() << failure; });
        ASSERT_TRUE(rig_);
    }

    rig::Host& host(std::string_view name) { return rig_->host(name); }

    std::unique_ptr<rig::Rig> rig_;
};

// The end of a program that ends by itself within `limit`; fails the test
// when it does not.
std::optional<rig::ProgramEnd> end_of(rig::Program& program, std::chrono::milliseconds limit) {
    auto end = program.wait(limit);
    EXPECT_TRUE(end) << program.name() << " did not end:\n" << program.log();
    return end;
}

TEST_F(EndToEndHeadlessService, RefusedConfigurationsEndWithStatusOneAndTheirText) {
    rig::Host& client = host(rig::kClientHost);
    const fs::path folder = client.folder();
    const std::string identity = write_identity(folder / "other.key", 9);
    const std::string host_policy =
        "whitelist_enabled = true\nwhitelist = [\"" + identity +
        "\"]\n[home_host]\ndisplay_name = \"Home\"\ngeneration = 1\napproved_networks = [\"192.168.77.0/24\"]\n"
        "allow_home_internet = true\nstrict_resolver = \"192.168.77.2:53\"\n"
        "selected_interface = { name = \"eth0\", hardware_address = [2, 0, 0, 0, 0, 1] }\n";
    struct Case {
        std::string name;
        std::string_view mode;
        std::string rest;
        std::string text;
        // The service ran (its Home session failed at once): "VPN stopped".
        bool service_ran;
    };
    const std::string hosts_refused = "configuration error: Korvane hosts run in the korvane-host application";
    const std::vector<Case> cases = {
        {"home-host", "gateway", host_policy, hosts_refused, false},
        {"kor-vane", "gateway",
         "whitelist_enabled = true\n[kor_vane]\nhost_id = \"0b6a1a3e-3f6c-4c59-9d4e-7d2f4f1a2b3c\"\n"
         "display_name = \"Home\"\n",
         hosts_refused, false},
        // Refused already where the configuration is loaded: a Home client
        // profile belongs to client mode.
        {"home-client", "gateway", "[home_client]\n",
         "configuration error: Home client and host configuration do not match the VPN role", false},
        {"client-without-profile", "client", "gateway_identity = \"" + identity + "\"\n",
         "configuration error: Native Home requires a Home client profile", true},
    };
    for (const Case& c : cases) {
        auto* program = client.start(headless(c.name, {"--config", write_config(folder, c.name, c.mode, c.rest)}));
        ASSERT_NE(program, nullptr) << c.name;
        const auto end = end_of(*program, 30s);
        if (!end) continue;
        const std::string log = program->log();
        EXPECT_EQ(end->process.exit_status, 1) << c.name << ": " << end->text() << "\n" << log;
        EXPECT_NE(log.find("mesh-vpn terminated"), std::string::npos) << c.name << "\n" << log;
        EXPECT_NE(log.find(c.text), std::string::npos) << c.name << "\n" << log;
        // A refused configuration starts nothing, so nothing is stopped.
        EXPECT_EQ(log.find("VPN stopped") != std::string::npos, c.service_ran) << c.name << "\n" << log;
    }
}

TEST_F(EndToEndHeadlessService, AStopDuringTheStartEndsCleanlyAndNoRelayEndsWithTheReadinessError) {
    // No relay runs: both starts wait for the seed relay.
    rig::Host& stopped_host = host(rig::kClientHost);
    rig::Host& waiting_host = host(rig::kHomeHost);
    auto* waiting = waiting_host.start(
        headless("no-relay", {"--config", classic_gateway_config(waiting_host.folder(), "gateway").string(),
                              "--password-file", write_password(waiting_host.folder(), kGatewayPassword).string()}));
    auto* stopped = stopped_host.start(
        headless("stopped", {"--config", classic_gateway_config(stopped_host.folder(), "gateway").string(),
                             "--password-file", write_password(stopped_host.folder(), kGatewayPassword).string()}));
    ASSERT_NE(waiting, nullptr);
    ASSERT_NE(stopped, nullptr);

    ASSERT_TRUE(stopped->wait_for_text("shutdown signals watched", 30s)) << stopped->log();
    const rig::ProgramEnd end = stopped->stop();
    EXPECT_TRUE(end.process.clean()) << end.text() << "\n" << stopped->log();
    EXPECT_NE(stopped->log().find("VPN stopped"), std::string::npos) << stopped->log();
    EXPECT_EQ(stopped->log().find("mesh-vpn terminated"), std::string::npos) << stopped->log();

    // The relay readiness deadline is 20 seconds.
    const auto timed_out = end_of(*waiting, 60s);
    ASSERT_TRUE(timed_out);
    const std::string log = waiting->log();
    EXPECT_EQ(timed_out->process.exit_status, 1) << timed_out->text() << "\n" << log;
    EXPECT_NE(log.find("mesh-vpn terminated"), std::string::npos) << log;
    EXPECT_NE(log.find("mesh relay readiness timed out: no relay became ready within 20 seconds: "), std::string::npos)
        << log;
    EXPECT_NE(log.find("VPN stopped"), std::string::npos) << log;
}

// What a classic gateway answered a connection request, as text: "accepted
// <tunnel IPv4>", "refused <message>", or why there was no answer.
std::string classic_answer(const vpn_messages::VpnControlMessage& message) {
    if (const auto* accepted = std::get_if<vpn_messages::VpnAdmissionAccepted>(&message))
        return "accepted " + accepted->tunnel_ipv4.to_string();
    if (const auto* refused = std::get_if<vpn_messages::VpnAdmissionRefused>(&message))
        return "refused " + refused->message;
    return "another control message";
}

// A TUN device of the calling thread's network namespace (raw IP packets,
// reads that never wait); closed when dropped.
class ClientTun {
public:
    explicit ClientTun(const char* name) {
        fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) {
            failure_ = std::string("/dev/net/tun: ") + std::strerror(errno);
            return;
        }
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
        if (::ioctl(fd_, TUNSETIFF, &request) != 0) failure_ = std::string("TUNSETIFF: ") + std::strerror(errno);
    }
    ~ClientTun() {
        if (fd_ >= 0) ::close(fd_);
    }
    ClientTun(const ClientTun&) = delete;
    ClientTun& operator=(const ClientTun&) = delete;

    int fd() const { return fd_; }
    // Empty when the device is there.
    const std::string& failure() const { return failure_; }

private:
    int fd_ = -1;
    std::string failure_;
};

// A classic client of the test's own (identity from `seed`): a relay client
// on the calling thread's network namespace that joins the rig's relay and
// talks to `gateway` over it. Made, used and dropped on one thread.
class ClassicClient {
public:
    ClassicClient(const std::string& gateway, std::uint8_t seed) {
        if (auto peer = relay::crypto::decode_identity_key_bytes(gateway)) peer_ = *peer;
        auto started = runtime_.block_on(
            mesh::run_mesh_engine(mesh::MeshEngineStart{.seed_relays = {rig::first_relay_address()},
                                                        .identity = std::make_shared<const relay::crypto::IdentityKey>(
                                                            relay::crypto::IdentityKey::from_seed(seed_of(seed))),
                                                        .requested_routes = {},
                                                        .underlay_hook = nullptr,
                                                        .peer_access = nullptr,
                                                        .status_hub = telemetry::new_status_hub(),
                                                        .startup = {},
                                                        .clock = nullptr}));
        if (started && *started) client_.emplace(std::move(**started));
    }
    ~ClassicClient() {
        if (client_) (void)runtime_.block_on(mesh::shutdown_mesh_engine(client_->engine));
    }
    ClassicClient(const ClassicClient&) = delete;
    ClassicClient& operator=(const ClassicClient&) = delete;

    // Asks for a connection with `password` (the default routes of both
    // families, as a classic client must), again every 5 seconds until an
    // answer comes, and gives the answer.
    std::string ask(std::string_view password) {
        if (!client_) return "the test client did not join the relay network";
        if (!peer_) return "the gateway's identity does not decode";
        using nlohmann::json;
        const auto request =
            test_support::build_fixture(test_support::schema_file("vpn_messages/schema/vpn_control"),
                                        {{"password", std::string(password)},
                                         {"routes", json::array({json::object()})},
                                         {"ipv6_routes", json::array({{{"address", std::vector<int>(16, 0)}}})}});
        for (int attempt = 0; attempt < 12; ++attempt) {
            auto sent = runtime_.block_on(mesh::send_circuit_only(client_->engine, *peer_, request));
            if (!sent || !*sent) {
                std::this_thread::sleep_for(5s);
                continue;
            }
            auto got = runtime_.block_on(
                rt::timeout(*rt::system_clock(), 5s, mesh::recv_engine_message(client_->inbox, true)));
            if (!got || !*got || !**got) continue;
            auto decoded = vpn_messages::decode_vpn_control_message((***got).payload);
            return decoded ? classic_answer(*decoded) : "an undecodable answer";
        }
        return "no answer";
    }

    // Moves packets between `tun` and the gateway until `stop` is set: what
    // the client's kernel sends, in batches of at most 16 packets; every
    // packet of the gateway's batches back into the kernel.
    void pump(int tun, const std::atomic<bool>& stop) {
        if (!client_ || !peer_) return;
        std::vector<std::uint8_t> buffer(65'535);
        while (!stop.load()) {
            pollfd readable{tun, POLLIN, 0};
            (void)::poll(&readable, 1, 5);
            std::vector<test_support::PacketBytes> packets;
            while (packets.size() < 16) {
                const ssize_t read = ::read(tun, buffer.data(), buffer.size());
                if (read <= 0) break;
                packets.emplace_back(buffer.begin(), buffer.begin() + read);
            }
            if (!packets.empty()) {
                if (auto batch = vpn_messages::encode_vpn_batch(packets))
                    (void)runtime_.block_on(mesh::send_circuit_only(client_->engine, *peer_, *batch));
            }
            for (int message = 0; message < 64; ++message) {
                auto got = runtime_.block_on(
                    rt::timeout(*rt::system_clock(), 5ms, mesh::recv_engine_message(client_->inbox, true)));
                if (!got || !*got || !**got) break;
                auto batch = vpn_messages::decode_vpn_envelope((***got).payload);
                if (!batch) continue;
                for (const auto& packet : batch->packets())
                    (void)::write(tun, packet.data(), packet.size());
            }
        }
    }

private:
    rt::Runtime runtime_{rt::Runtime::multi_thread(2, "classic-client")};
    std::optional<mesh::PeerIdentity> peer_;
    std::optional<mesh::RunningMeshEngine> client_;
};

// A classic client asking `gateway` with `password`: its answer.
std::string ask_classic_gateway(const std::string& gateway, std::uint8_t seed, std::string_view password) {
    ClassicClient client(gateway, seed);
    return client.ask(password);
}

// The classic gateway korvane-host runs headless, with a password file, in
// home-host; its identity.
struct ClassicGatewayRun {
    rig::Program* service = nullptr;
    std::string identity;
};

ClassicGatewayRun start_classic_gateway(rig::Host& home) {
    const fs::path config = classic_gateway_config(home.folder(), "gateway");
    ClassicGatewayRun run;
    run.identity = write_identity(home.folder() / "gateway.key", 41);
    run.service = home.start(headless("classic-gateway", {"--config", config.string(), "--password-file",
                                                          write_password(home.folder(), kGatewayPassword).string()}));
    return run;
}

TEST_F(EndToEndHeadlessService, TheClassicGatewayAdmitsTheRightPasswordAndRefusesAWrongOne) {
    ASSERT_TRUE(rig::start_test_relays(*rig_, 1));
    rig::Host& home = host(rig::kHomeHost);
    const ClassicGatewayRun gateway = start_classic_gateway(home);
    ASSERT_NE(gateway.service, nullptr);
    rig::Program& service = *gateway.service;
    ASSERT_TRUE(service.wait_for_text("first relay ready", 60s)) << service.log();

    std::string admitted, refused;
    const auto ran = host(rig::kClientHost).run([&] {
        admitted = ask_classic_gateway(gateway.identity, 42, kGatewayPassword);
        refused = ask_classic_gateway(gateway.identity, 43, kWrongPassword);
    });
    ASSERT_EQ(ran, "");
    EXPECT_EQ(admitted, "accepted 10.77.0.2") << service.log();
    EXPECT_EQ(refused, "refused authentication failed; check the VPN host password") << service.log();
    // The gateway runs in user space: the host has no tunnel interface.
    const auto links = home.run_tool("/bin/ip", {"-o", "link", "show"});
    EXPECT_TRUE(links.succeeded()) << links.errors;
    EXPECT_EQ(links.output.find("korvane-gw"), std::string::npos) << links.output;

    const rig::ProgramEnd end = service.stop();
    EXPECT_TRUE(end.process.clean()) << end.text() << "\n" << service.log();
    EXPECT_NE(service.log().find("VPN stopped"), std::string::npos) << service.log();
}

// Answers every datagram to 192.168.77.2:7007 with its own bytes.
constexpr std::string_view kUdpEchoServer =
    "import socket\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.bind(('192.168.77.2', 7007))\n"
    "print('echo ready', flush=True)\n"
    "while True:\n"
    "    data, peer = s.recvfrom(65535)\n"
    "    s.sendto(data, peer)\n";

TEST_F(EndToEndHeadlessService, TheClassicGatewayCarriesAnAdmittedClientsUdpAndTcpIntoTheHomeLan) {
    ASSERT_TRUE(rig::start_test_relays(*rig_, 1));
    rig::Host& lan = host(rig::kHomeLanHost);
    const fs::path files = lan.folder() / "files";
    fs::create_directories(files);
    // 200 KiB of bytes that differ from one offset to the next.
    std::string served(200 * 1024, '\0');
    for (std::size_t at = 0; at < served.size(); ++at)
        served[at] = static_cast<char>((at * 131 + at / 251) & 0xff);
    std::ofstream(files / "served.bin", std::ios::binary) << served;
    ASSERT_TRUE(rig::start_home_lan(*rig_, files));
    auto* echo = lan.start({.name = "udp-echo",
                            .path = "/usr/bin/python3",
                            .arguments = {"-u", "-c", std::string(kUdpEchoServer)},
                            .ends_by_sigterm = true});
    ASSERT_NE(echo, nullptr);
    ASSERT_TRUE(echo->wait_for_text("echo ready", 30s)) << echo->log();

    const ClassicGatewayRun gateway = start_classic_gateway(host(rig::kHomeHost));
    ASSERT_NE(gateway.service, nullptr);
    rig::Program& service = *gateway.service;
    ASSERT_TRUE(service.wait_for_text("first relay ready", 60s)) << service.log();

    // The client's kernel behind a TUN device whose packets the test's
    // classic client carries to the gateway and back.
    rig::Host& client = host(rig::kClientHost);
    std::atomic<bool> stop{false};
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    std::string ran;
    std::thread carrier([&] {
        ran = client.run([&] {
            ClientTun tun("kvc0");
            if (!tun.failure().empty()) {
                answered.set_value("no TUN device: " + tun.failure());
                return;
            }
            ClassicClient classic(gateway.identity, 42);
            const std::string got = classic.ask(kGatewayPassword);
            answered.set_value(got);
            if (got.starts_with("accepted ")) classic.pump(tun.fd(), stop);
        });
    });
    struct JoinOnExit {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~JoinOnExit() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } join{stop, carrier};

    ASSERT_EQ(answer.wait_for(120s), std::future_status::ready) << service.log();
    const std::string accepted = answer.get();
    ASSERT_TRUE(accepted.starts_with("accepted ")) << accepted << "\n" << service.log();
    const std::string tunnel = accepted.substr(std::string_view("accepted ").size());
    const std::vector<std::vector<std::string>> setup = {
        {"/sbin/sysctl", "-q", "-w", "net.ipv6.conf.kvc0.disable_ipv6=1"},
        {"/bin/ip", "address", "add", tunnel + "/24", "dev", "kvc0"},
        {"/bin/ip", "link", "set", "kvc0", "mtu", "1400", "up"},
        {"/bin/ip", "route", "add", std::string(rig::kHomeLanPrefix), "dev", "kvc0"},
    };
    for (const auto& command : setup) {
        const auto done = client.run_tool(command.front(), {command.begin() + 1, command.end()});
        ASSERT_TRUE(done.succeeded()) << done.describe(command.front(), {command.begin() + 1, command.end()});
    }

    // One datagram to the echo server, asked again while no answer comes.
    std::string echoed;
    for (int attempt = 0; attempt < 5 && echoed.empty(); ++attempt) {
        const auto sent =
            client.run_tool("/bin/sh", {"-c", "echo korvane-udp | /usr/bin/socat -t 2 - UDP4:192.168.77.2:7007"}, 10s);
        echoed = sent.output;
    }
    EXPECT_EQ(echoed, "korvane-udp\n") << service.log();

    // One TCP exchange: a file from the Home LAN's web server, byte for byte.
    const fs::path fetched = client.folder() / "fetched.bin";
    const auto curl = client.run_tool(
        "/usr/bin/curl", {"-sS", "--max-time", "30", "-o", fetched.string(), "http://192.168.77.2/served.bin"}, 40s);
    EXPECT_TRUE(curl.succeeded()) << curl.output << curl.errors << "\n" << service.log();
    std::ifstream read(fetched, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(read)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), served.size());
    EXPECT_TRUE(got == served) << "the fetched file differs from the served one";

    stop = true;
    carrier.join();
    EXPECT_EQ(ran, "");
    const rig::ProgramEnd end = service.stop();
    EXPECT_TRUE(end.process.clean()) << end.text() << "\n" << service.log();
}

}  // namespace
}  // namespace korvane::mesh_vpn
