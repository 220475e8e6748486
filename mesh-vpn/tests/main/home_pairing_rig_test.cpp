// Pairing a new device with a Home host on the end-to-end rig, every party
// a real program: korvane-test-relay in the relay host; in home-host
// korvane-test-home-host with an empty device registry, reporting to the
// account service's stand-in on its loopback; in home-lan a web server;
// in client korvane-test-pair-device, the window's pairing client with the
// device's identity file and its own relay client. The test asks the host
// for a pairing code, hands it to the device, and both print the same
// 8-digit code; the device approves. When the account service confirms
// the device, the device is paired and then runs korvane-host --headless
// as that host's Home client with korvane-vpn-helper, and curl fetches a
// page of the Home LAN across korvane0. When the account service answers
// that the device belongs elsewhere, the device ends with that text and
// the host does not let it in. With two linked test relays, the device
// attached to the first and the host to the second, the pairing and the
// page cross both relays, and each relay counts packets over the link.
// Takes about two minutes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../../../testbed/tests/support/rig_support.hpp"
#include "bin/korvane-vpn-helper/rig_helper.hpp"
#include "mesh_vpn/home_runtime/device_registry.hpp"
#include "support/rig_programs.hpp"
#include "testbed/account_service/account_service.hpp"
#include "testbed/rig/rig.hpp"
#include "testbed/rig/standard_hosts.hpp"

namespace korvane::mesh_vpn {
namespace {

namespace fs = std::filesystem;
namespace rig = testbed::rig;
namespace stand_in = testbed::account_service;
using namespace std::chrono_literals;

const fs::path kService = rig::built_program("mesh-vpn/korvane-host");
const fs::path kPairDevice = rig::built_program("testbed/korvane-test-pair-device");
constexpr std::uint8_t kHostSeed = 0x63;
constexpr std::uint8_t kClientSeed = 0x64;
constexpr std::array<std::uint8_t, 16> kHostId = {0x4f, 0x2a, 0x9c, 0x01, 0x77, 0x4e, 0x4b, 0x8d,
                                                  0xa0, 0x10, 0xbe, 0xef, 0x00, 0x12, 0x34, 0x57};
constexpr std::string_view kHostIdText = "4f2a9c01-774e-4b8d-a010-beef00123457";
constexpr std::string_view kTunnelLink = "korvane0";
const std::string kLogFilter =
    "SPDLOG_LEVEL=mesh_vpn::pairing=debug,mesh_vpn::service=debug,mesh_vpn::home_runtime=debug,"
    "mesh_vpn::mesh::host_reporting=debug,mesh_vpn=info,relay_lib=debug,warn";
constexpr std::string_view kOwnedElsewhere = "identity is already assigned to another host or account";

std::string described(const std::vector<std::string>& requests) {
    std::string text;
    for (const auto& request : requests)
        text += request + "\n";
    return text.empty() ? "(no request)\n" : text;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

struct PairingRun {
    std::string host_code;
    std::string device_code;
    std::string device_end;
    bool device_exited_cleanly = false;
};

class EndToEndHomePairing : public ::testing::Test {
protected:
    // The rig, the Home LAN and the Home host reporting to a stand-in that
    // answers its first report with an approval and every later one with
    // `later`. With two relays the device joins the first and the Home
    // host the second.
    void start_host(const stand_in::ScriptedAnswer& later, std::size_t relays = 1) {
        rig_ = rig::Rig::start(rig::standard_topology(), testbed::test::fail_the_test());
        ASSERT_TRUE(rig_);
        test_relays_ = rig::start_test_relays(*rig_, relays);
        ASSERT_TRUE(test_relays_);
        if (relays == 2) {
            ASSERT_TRUE(rig::send_home_host_to_second_relay(*rig_));
        }
        const fs::path files = rig_->folder() / "files";
        fs::create_directory(files);
        std::ofstream(files / "index.html") << "<html>Home LAN page</html>\n";
        lan_ = rig::start_home_lan(*rig_, files);
        ASSERT_TRUE(lan_);

        rig::Host& home = rig_->host(rig::kHomeHost);
        rig::Host& client = rig_->host(rig::kClientHost);
        host_identity_ = test_support::write_identity(home.folder() / "host.key", kHostSeed);
        client_identity_ = test_support::write_identity(client.folder() / "client.key", kClientSeed);
        const auto host_key = test_support::identity_of_seed(kHostSeed);
        registry_ = home.folder() / "registry";
        fs::create_directories(registry_);
        const fs::path host_folder = home.folder() / "host-folder";
        const fs::path host_config = test_support::write_linked_home_host(home, host_folder, kHostId, host_key);
        ASSERT_FALSE(host_config.empty());

        fs::create_directory(home.folder() / "account-service");
        stand_in::StandInOptions account = test_support::host_account_service(home, host_key, kHostIdText, "{}");
        account.time_limit = std::chrono::seconds(240);
        std::fill(account.answers.begin() + 1, account.answers.end(), later);
        auto service = stand_in::AccountServiceStandIn::start(home.folder() / "account-service", account);
        ASSERT_TRUE(service) << service.error();
        service_.emplace(std::move(*service));

        host_ = test_support::start_test_home_host(home, *service_,
                                                   {.config = host_config,
                                                    .registry = registry_,
                                                    .host_folder = host_folder,
                                                    .environment = {"NO_COLOR=1", kLogFilter}});
        ASSERT_NE(host_, nullptr);
        ASSERT_EQ(host_->wait_for_line("identity ", 30s), std::optional<std::string>(host_identity_)) << logs();
        ASSERT_TRUE(host_->wait_for_text("first relay ready", 60s)) << logs();
        ASSERT_TRUE(eventually([&] { return !service_->request_log().empty(); }, 60s)) << logs();
    }

    // The host's code to the device; both codes and the device's last line.
    PairingRun pair() {
        PairingRun run;
        EXPECT_TRUE(host_->write_input("pair\n"));
        const auto code = host_->wait_for_line("pairing-code ", 30s);
        EXPECT_TRUE(code) << logs();
        if (!code) return run;
        rig::Host& client = rig_->host(rig::kClientHost);
        device_ = client.start({.name = "korvane-test-pair-device",
                                .path = kPairDevice,
                                .arguments = {"--identity", (client.folder() / "client.key").string(), "--code", *code,
                                              "--name", "Rig laptop"},
                                .environment = {"NO_COLOR=1", kLogFilter}});
        EXPECT_NE(device_, nullptr);
        if (!device_) return run;
        run.host_code = host_->wait_for_line("comparison-code ", 90s).value_or("");
        run.device_code = device_->wait_for_line("comparison-code ", 90s).value_or("");
        const auto end = device_->wait(150s);
        EXPECT_TRUE(end) << logs();
        if (!end) return run;
        run.device_exited_cleanly = end->process.clean();
        for (const std::string_view last : {"paired ", "failed ", "declined", "expired"}) {
            if (auto line = device_->wait_for_line(last, 1s)) run.device_end = std::string(last) + *line;
        }
        return run;
    }

    std::string logs() const {
        std::string text = "\nkorvane-test-home-host:\n" + (host_ ? host_->log() : std::string("(not started)\n"));
        if (device_) text += "\nkorvane-test-pair-device:\n" + device_->log();
        if (session_) text += "\nkorvane-host:\n" + session_->log();
        if (service_) {
            std::ifstream in(rig_->host(rig::kHomeHost).folder() / "account-service.log");
            text += "\naccount service stand-in:\n" + std::string(std::istreambuf_iterator<char>(in), {}) +
                    described(service_->request_log());
        }
        return text;
    }

    // The device's Home client with the helper, as the window starts it
    // after a pairing.
    void start_home_client() {
        rig::Host& client = rig_->host(rig::kClientHost);
        helper_ = test_support::HelperInRigHost::start(client);
        ASSERT_TRUE(helper_);
        const fs::path client_config = test_support::write_program_config(
            client.folder(), "client", "client",
            fmt::format("gateway_identity = \"{}\"\n[home_client]\nrequested_mode = \"home_only\"\n", host_identity_),
            kTunnelLink);
        session_ = client.start({.name = "korvane-host",
                                 .path = kService,
                                 .arguments = {"--headless", "--config", client_config.string()},
                                 .environment = {"NO_COLOR=1", kLogFilter}});
        ASSERT_NE(session_, nullptr);
    }

    // Pairs the device; then its Home client fetches the Home LAN's page
    // across korvane0 and both programs stop cleanly.
    void pair_and_reach_the_home_lan();

    std::unique_ptr<rig::Rig> rig_;
    std::optional<rig::TestRelays> test_relays_;
    std::optional<rig::HomeLan> lan_;
    std::optional<stand_in::AccountServiceStandIn> service_;
    std::unique_ptr<test_support::HelperInRigHost> helper_;
    rig::Program* host_ = nullptr;
    rig::Program* device_ = nullptr;
    rig::Program* session_ = nullptr;
    std::string host_identity_;
    std::string client_identity_;
    fs::path registry_;
};

TEST_F(EndToEndHomePairing, ConfirmedDeviceIsPairedAndReachesTheHomeLanPageAcrossKorvane0) {
    if (const auto why = test_support::rig_programs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(start_host(stand_in::ScriptedAnswer{.status = 200, .body = "{}"}));
    pair_and_reach_the_home_lan();
}

TEST_F(EndToEndHomePairing, DeviceOnOneRelayPairsWithAHostOnTheLinkedRelayAndReachesTheHomeLan) {
    if (const auto why = test_support::rig_programs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(start_host(stand_in::ScriptedAnswer{.status = 200, .body = "{}"}, 2));
    pair_and_reach_the_home_lan();
    if (HasFailure()) return;
    // The relay process's last lines: what each relay forwarded, and how
    // much of it went over the link.
    test_relays_->program->stop();
    const auto counts = test_relays_->program->wait_for_lines("forwarded ", 2, 5s);
    ASSERT_EQ(counts.size(), 2u) << test_relays_->program->log();
    for (const auto& line : counts)
        EXPECT_EQ(line.find(" linked 0"), std::string::npos) << line << "\n" << test_relays_->program->log();
}

void EndToEndHomePairing::pair_and_reach_the_home_lan() {
    const PairingRun run = pair();
    ASSERT_EQ(run.device_code.size(), 8u) << logs();
    EXPECT_EQ(run.host_code, run.device_code);
    // The host's display name travels only when the host has one set.
    EXPECT_EQ(run.device_end.rfind("paired " + host_identity_, 0), 0u) << run.device_end << logs();
    EXPECT_TRUE(run.device_exited_cleanly);

    ASSERT_NO_FATAL_FAILURE(start_home_client());
    const std::string url = fmt::format("http://{}:{}/index.html", rig::kHomeLanAddress, rig::kHomeWebPort);
    rig::Host& client = rig_->host(rig::kClientHost);
    rig::ToolRun curl;
    const bool fetched = eventually(
        [&] {
            curl = client.run_tool("/usr/bin/curl", {"--silent", "--show-error", "--max-time", "10", url}, 20s);
            return curl.succeeded() || session_->ended();
        },
        120s);
    EXPECT_TRUE(fetched && curl.succeeded()) << curl.describe("/usr/bin/curl", {url}) << logs();
    EXPECT_EQ(curl.output, "<html>Home LAN page</html>\n");
    const auto routes = client.run_tool("/bin/ip", {"-4", "route", "show", "table", "all"}).output;
    EXPECT_NE(routes.find(std::string(rig::kHomeLanPrefix) + " dev " + std::string(kTunnelLink)), std::string::npos)
        << routes;

    const rig::ProgramEnd end = session_->stop();
    EXPECT_TRUE(end.process.clean()) << end.text() << logs();
    EXPECT_TRUE(host_->stop().process.clean()) << logs();
}

TEST_F(EndToEndHomePairing, DeviceOwnedElsewhereEndsWithThatTextAndIsRefused) {
    if (const auto why = test_support::rig_programs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(start_host(
        stand_in::ScriptedAnswer{.status = 409, .body = fmt::format(R"({{"detail":"{}"}})", kOwnedElsewhere)}));
    const PairingRun run = pair();
    ASSERT_EQ(run.device_code.size(), 8u) << logs();
    EXPECT_EQ(run.host_code, run.device_code);
    EXPECT_EQ(run.device_end, "failed 4 This device already belongs to another Korvane host or account.") << logs();
    EXPECT_FALSE(run.device_exited_cleanly);

    // The host keeps no confirmed record of the device.
    auto registry = home_runtime::HomeDeviceRegistry::load(host_identity_,
                                                           {registry_ / "devices.rlds", registry_ / "pending.rlds"});
    ASSERT_TRUE(registry) << errors::to_string(registry.error());
    const auto allowed = (*registry)->allowed_identities();
    EXPECT_FALSE(std::ranges::binary_search(*allowed.identities, client_identity_));

    // Its Home client is refused admission, and nothing of the Home LAN is
    // routed into korvane0.
    ASSERT_NO_FATAL_FAILURE(start_home_client());
    EXPECT_TRUE(session_->wait_for_text("Home admission refused", 90s)) << logs();
    const auto routes = rig_->host(rig::kClientHost).run_tool("/bin/ip", {"-4", "route", "show", "table", "all"});
    EXPECT_EQ(routes.output.find(std::string(rig::kHomeLanPrefix)), std::string::npos) << routes.output;
    if (!session_->wait(2s)) {
        EXPECT_TRUE(session_->stop().process.clean()) << logs();
    }
    EXPECT_TRUE(host_->stop().process.clean()) << logs();
}

}  // namespace
}  // namespace korvane::mesh_vpn
