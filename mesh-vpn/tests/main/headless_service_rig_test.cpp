// korvane-host --headless as built, on the end-to-end rig (korvane-test-relay
// in the relay host, the seed relay list this test build carries naming it):
// the configurations a headless run refuses, each ending with status 1 and
// its text; a stop signal while the start waits for a relay, which ends with
// status 0 and "VPN stopped"; a start that reaches no relay, which ends with
// status 1, "mesh-vpn terminated" and the readiness error; and the classic
// gateway with a password file in home-host, which admits a client in the
// client host that asks with the right password (a request flatc builds,
// sent over the relay network by a relay client of the test's own), whose
// echo request to the gateway's tunnel address its kernel answers back
// through the tunnel, and refuses one with a wrong password, then stops on
// SIGTERM with status 0.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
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
#include "tcpip/ip_wire/checksum.hpp"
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

// An ICMP echo request from `source` to `destination`.
test_support::PacketBytes echo_request(std::string_view source, std::string_view destination) {
    test_support::PacketBytes icmp{8, 0, 0, 0, 0x4b, 0x56, 0, 1, 'k', 'o', 'r', 'v'};
    const auto sum = tcpip::ip_wire::internet_checksum(icmp);
    test_support::put_u16(icmp, 2, static_cast<std::uint16_t>(~sum));
    return test_support::ipv4_packet(source, destination, 1, icmp);
}

// Whether `payload` is a packet batch holding an ICMP echo reply to
// `destination`.
bool holds_echo_reply(const std::vector<std::uint8_t>& payload, const std::string& destination) {
    auto batch = vpn_messages::decode_vpn_envelope(payload);
    if (!batch) return false;
    const auto wanted = asio::ip::make_address_v4(destination).to_bytes();
    for (const auto& packet : batch->packets()) {
        if (packet.size() >= 28 && packet[9] == 1 && packet[20] == 0 &&
            std::equal(wanted.begin(), wanted.end(), packet.begin() + 16))
            return true;
    }
    return false;
}

// A relay client of the test's own (identity from `seed`), running on the
// calling thread's network namespace: it joins the rig's relay, asks
// `gateway` for a connection with `password` (the default routes of both
// families, as a classic client must), and gives the answer, asking again
// every 5 seconds until one comes. Once admitted, it sends the gateway's
// tunnel address an echo request in a packet batch and adds "; echo
// answered" when the reply comes back in a batch.
std::string ask_classic_gateway(const std::string& gateway, std::uint8_t seed, std::string_view password) {
    rt::Runtime runtime{rt::Runtime::multi_thread(2, "classic-client")};
    auto started = runtime.block_on(mesh::run_mesh_engine(mesh::MeshEngineStart{
        .seed_relays = {rig::first_relay_address()},
        .identity =
            std::make_shared<const relay::crypto::IdentityKey>(relay::crypto::IdentityKey::from_seed(seed_of(seed))),
        .requested_routes = {},
        .underlay_hook = nullptr,
        .peer_access = nullptr,
        .status_hub = telemetry::new_status_hub(),
        .startup = {},
        .clock = nullptr}));
    if (!started || !*started) return "the test client did not join the relay network";
    mesh::RunningMeshEngine client = std::move(**started);
    using nlohmann::json;
    const auto request =
        test_support::build_fixture(test_support::schema_file("vpn_messages/schema/vpn_control"),
                                    {{"password", std::string(password)},
                                     {"routes", json::array({json::object()})},
                                     {"ipv6_routes", json::array({{{"address", std::vector<int>(16, 0)}}})}});
    const auto peer = relay::crypto::decode_identity_key_bytes(gateway);
    std::string answer = "no answer";
    for (int attempt = 0; peer && attempt < 12 && answer == "no answer"; ++attempt) {
        auto sent = runtime.block_on(mesh::send_circuit_only(client.engine, *peer, request));
        if (!sent || !*sent) {
            std::this_thread::sleep_for(5s);
            continue;
        }
        auto got =
            runtime.block_on(rt::timeout(*rt::system_clock(), 5s, mesh::recv_engine_message(client.inbox, true)));
        if (!got || !*got || !**got) continue;
        auto decoded = vpn_messages::decode_vpn_control_message((***got).payload);
        answer = decoded ? classic_answer(*decoded) : "an undecodable answer";
    }
    if (answer.starts_with("accepted ")) {
        const std::string tunnel = answer.substr(std::string_view("accepted ").size());
        const std::vector<test_support::PacketBytes> packets{echo_request(tunnel, "10.77.0.1")};
        const auto batch = vpn_messages::encode_vpn_batch(packets);
        bool answered = false;
        for (int attempt = 0; batch && attempt < 5 && !answered; ++attempt) {
            (void)runtime.block_on(mesh::send_circuit_only(client.engine, *peer, *batch));
            for (int message = 0; message < 4 && !answered; ++message) {
                auto got = runtime.block_on(
                    rt::timeout(*rt::system_clock(), 2s, mesh::recv_engine_message(client.inbox, true)));
                if (!got || !*got || !**got) break;
                answered = holds_echo_reply((***got).payload, tunnel);
            }
        }
        if (answered) answer += "; echo answered";
    }
    (void)runtime.block_on(mesh::shutdown_mesh_engine(client.engine));
    return answer;
}

TEST_F(EndToEndHeadlessService, TheClassicGatewayAdmitsTheRightPasswordAndRefusesAWrongOne) {
    ASSERT_TRUE(rig::start_test_relays(*rig_, 1));
    rig::Host& home = host(rig::kHomeHost);
    const fs::path config = classic_gateway_config(home.folder(), "gateway");
    const std::string gateway = write_identity(home.folder() / "gateway.key", 41);
    auto* service = home.start(headless("classic-gateway", {"--config", config.string(), "--password-file",
                                                            write_password(home.folder(), kGatewayPassword).string()}));
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(service->wait_for_text("first relay ready", 60s)) << service->log();

    // Its own interface, with the tunnel's first addresses.
    const auto link = home.run_tool("/bin/ip", {"-o", "address", "show", "dev", "korvane-gw"});
    EXPECT_NE(link.output.find("inet 10.77.0.1/24"), std::string::npos) << link.output << link.errors;
    EXPECT_NE(link.output.find("inet6 fd77:a4c1:5e29::1/64"), std::string::npos) << link.output << link.errors;

    std::string admitted, refused;
    const auto ran = host(rig::kClientHost).run([&] {
        admitted = ask_classic_gateway(gateway, 42, kGatewayPassword);
        refused = ask_classic_gateway(gateway, 43, kWrongPassword);
    });
    ASSERT_EQ(ran, "");
    // The echo went into the gateway's kernel through its TUN interface and
    // its reply came back through the gateway's local tunnel policy.
    EXPECT_EQ(admitted, "accepted 10.77.0.2; echo answered") << service->log();
    EXPECT_EQ(refused, "refused authentication failed; check the VPN host password") << service->log();

    const rig::ProgramEnd end = service->stop();
    EXPECT_TRUE(end.process.clean()) << end.text() << "\n" << service->log();
    EXPECT_NE(service->log().find("VPN stopped"), std::string::npos) << service->log();
}

}  // namespace
}  // namespace korvane::mesh_vpn
