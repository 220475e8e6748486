// korvane-host --headless as a Home client, on the end-to-end rig, with
// every other party a real program too: korvane-test-relay in the relay
// host; in home-host korvane-test-home-host, its device registry listing
// the client as a confirmed device and its account binding naming its
// host id, reporting to the account service's stand-in (run in home-host,
// on its loopback), whose accepted answer approves the registry's devices;
// in home-lan a web server and dnsmasq; in client the built
// korvane-vpn-helper on a private system bus with the stand-ins for logind
// and resolved, and the service with its saved Home (client mode, the Home
// client profile, the host as its gateway). From the client host, across
// korvane0 only: curl fetches a file from the Home LAN's web
// server byte for byte, and dig asks the Home DNS (10.77.0.1) for names
// that dnsmasq answers. Then the service stops on SIGTERM with status 0.
// Takes about a minute.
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
#include <nlohmann/json.hpp>

#include "../../../testbed/tests/support/rig_support.hpp"
#include "bin/korvane-vpn-helper/rig_helper.hpp"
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
const fs::path kHomeHost = rig::built_program("testbed/korvane-test-home-host");
// Not korvane-test-relay's own seeds (0x52, 0x53): a device that shares a
// relay's identity reaches nobody.
constexpr std::uint8_t kHostSeed = 0x61;
constexpr std::uint8_t kClientSeed = 0x62;
constexpr std::array<std::uint8_t, 16> kHostId = {0x3f, 0x2a, 0x9c, 0x01, 0x77, 0x4e, 0x4b, 0x8d,
                                                  0xa0, 0x10, 0xbe, 0xef, 0x00, 0x12, 0x34, 0x56};
constexpr std::string_view kHostIdText = "3f2a9c01-774e-4b8d-a010-beef00123456";
constexpr std::string_view kTunnelLink = "korvane0";
constexpr std::string_view kHomeDns = "10.77.0.1";
// What the programs log: the sessions', the Home host's and the report's
// steps, so that a failure shows which side stopped where.
const std::string kLogFilter =
    "SPDLOG_LEVEL=mesh_vpn::service=debug,mesh_vpn::native_home=debug,mesh_vpn::home_runtime=debug,"
    "mesh_vpn::mesh::host_reporting=debug,mesh_vpn=info,warn";

// The stand-in's requests so far, with the problems it found in each.
std::string described(const std::vector<std::string>& requests) {
    std::string text;
    for (const auto& request : requests)
        text += request + "\n";
    return text.empty() ? "(no request)\n" : text;
}

// Whether `done` holds within `limit`, asked every 200 ms (each question
// may run a tool).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// Whether `tool` succeeds in `host` within `attempts` tries a second
// apart; its last run either way.
rig::ToolRun run_until_it_succeeds(const rig::Host& host, const fs::path& tool,
                                   const std::vector<std::string>& arguments, int attempts) {
    rig::ToolRun run;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        run = host.run_tool(tool, arguments, 30s);
        if (run.succeeded()) break;
        std::this_thread::sleep_for(1s);
    }
    return run;
}

// The Home host's gateway carries TCP and UDP into the Home LAN (it answers
// no ICMP), so the client's reach is shown with curl and dig.
TEST(EndToEndHomeClient, ReachesTheHomeLanAcrossKorvane0WithCurlAndDig) {
    if (const auto why = test_support::rig_programs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto rig = rig::Rig::start(rig::standard_topology(), testbed::test::fail_the_test());
    ASSERT_TRUE(rig);
    ASSERT_TRUE(rig::start_test_relays(*rig, 1));
    const fs::path files = rig->folder() / "files";
    fs::create_directory(files);
    constexpr std::uint64_t kFileSize = 3 * 1024 * 1024 + 17;
    testbed::test::write_known_file(files / "holiday.bin", kFileSize, 77);
    const std::string digest = testbed::test::b3sum(files / "holiday.bin");
    ASSERT_FALSE(digest.empty());
    const auto lan = rig::start_home_lan(*rig, files);
    ASSERT_TRUE(lan);

    rig::Host& home = rig->host(rig::kHomeHost);
    rig::Host& client = rig->host(rig::kClientHost);
    const std::string host_identity = test_support::write_identity(home.folder() / "host.key", kHostSeed);
    const std::string client_identity = test_support::write_identity(client.folder() / "client.key", kClientSeed);
    const auto host_key = test_support::identity_of_seed(kHostSeed);

    // The Home host as pairing and the account tooling left it.
    const fs::path registry = home.folder() / "registry";
    ASSERT_EQ(test_support::write_confirmed_device(registry, host_identity, client_identity, "Rig laptop"), "");
    const fs::path host_folder = home.folder() / "host-folder";
    test_support::write_account_binding(host_folder, kHostId, host_key, "Rig home");
    const std::string policy = test_support::home_lan_policy(home);
    ASSERT_FALSE(policy.empty());
    const fs::path host_config = test_support::write_program_config(
        home.folder(), "host", "gateway",
        "whitelist_enabled = true\n" + policy +
            fmt::format("[kor_vane]\nhost_id = \"{}\"\ndisplay_name = \"Rig home\"\n", kHostIdText));

    // The account service, answering every report of the host with its
    // approval (an empty policy: the registry's devices as they are).
    fs::create_directory(home.folder() / "account-service");
    const stand_in::StandInOptions account = test_support::host_account_service(home, host_key, kHostIdText, "{}");
    auto service = stand_in::AccountServiceStandIn::start(home.folder() / "account-service", account);
    ASSERT_TRUE(service) << service.error();

    const auto account_log = [&] {
        std::ifstream in(home.folder() / "account-service.log");
        return "account service stand-in:\n" + std::string(std::istreambuf_iterator<char>(in), {}) +
               described(service->request_log());
    };
    auto* host =
        home.start({.name = "korvane-test-home-host",
                    .path = kHomeHost,
                    .arguments = {"--config", host_config.string(), "--registry", registry.string(), "--host-folder",
                                  host_folder.string(), "--account-service", service->base_address(),
                                  "--account-service-ca", service->trust_anchors().string()},
                    .environment = {"NO_COLOR=1", kLogFilter},
                    .input = true});
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(host->wait_for_line("identity ", 30s), std::optional<std::string>(host_identity)) << host->log();
    ASSERT_TRUE(host->wait_for_text("first relay ready", 60s)) << host->log();
    // Its first report goes out at once; its answer installs the approval.
    ASSERT_TRUE(eventually([&] { return !service->request_log().empty(); }, 60s)) << "the Home host sent no report:\n"
                                                                                  << host->log();
    const auto first_report = nlohmann::json::parse(service->request_log().front());
    EXPECT_EQ(first_report["problems"], nlohmann::json::array()) << described(service->request_log());
    EXPECT_EQ(first_report["body"], fmt::format(R"({{"display_name":"Rig home","approved_clients":[)"
                                                R"({{"identity":"{}","name":"Rig laptop"}}]}})",
                                                client_identity))
        << described(service->request_log());

    // Every party's log, for a failure past this point.
    rig::Program* session = nullptr;
    const auto logs = [&] {
        return "\nkorvane-host:\n" + (session ? session->log() : std::string("(not started)\n")) +
               "\nkorvane-test-home-host:\n" + host->log() + "\n" + account_log();
    };

    // The client: the helper, then the service with its saved Home.
    const auto helper = test_support::HelperInRigHost::start(client);
    ASSERT_TRUE(helper);
    const fs::path client_config = test_support::write_program_config(
        client.folder(), "client", "client",
        fmt::format("gateway_identity = \"{}\"\n[home_client]\nrequested_mode = \"home_only\"\n", host_identity),
        kTunnelLink);
    session = client.start({.name = "korvane-host",
                            .path = kService,
                            .arguments = {"--headless", "--config", client_config.string()},
                            .environment = {"NO_COLOR=1", kLogFilter}});
    ASSERT_NE(session, nullptr);

    // The Home LAN is routed into korvane0 once the helper activated the
    // Home network policy.
    const std::string lan_prefix(rig::kHomeLanPrefix);
    std::string routes;
    const bool routed = eventually(
        [&] {
            routes = client.run_tool("/bin/ip", {"-4", "route", "show", "table", "all"}).output;
            return routes.find(lan_prefix + " dev " + std::string(kTunnelLink)) != std::string::npos ||
                   session->ended();
        },
        90s);
    ASSERT_TRUE(routed && !session->ended()) << "the Home LAN was never routed into korvane0:\n"
                                             << routes << "\nkorvane-host:\n"
                                             << session->log() << "\nkorvane-vpn-helper:\n"
                                             << helper->program().log() << logs();

    const std::string lan_address(rig::kHomeLanAddress);
    const fs::path fetched = client.folder() / "holiday.bin";
    const std::string url = fmt::format("http://{}:{}/holiday.bin", lan_address, rig::kHomeWebPort);
    const auto curl =
        run_until_it_succeeds(client, "/usr/bin/curl",
                              {"--silent", "--show-error", "--max-time", "60", "--output", fetched.string(), url}, 3);
    EXPECT_TRUE(curl.succeeded()) << curl.describe("/usr/bin/curl", {url}) << logs();
    EXPECT_EQ(fs::exists(fetched) ? fs::file_size(fetched) : 0u, kFileSize);
    EXPECT_EQ(testbed::test::b3sum(fetched), digest);

    struct Name {
        std::string_view name;
        std::string_view address;
    };
    const std::vector<Name> names = {{rig::kHomeName, rig::kHomeNameAddress},
                                     {rig::kResolverProbeName, rig::kResolverProbeAddress}};
    for (const Name& name : names) {
        const std::vector<std::string> arguments = {"@" + std::string(kHomeDns), "+short", "+time=3", "+tries=2",
                                                    std::string(name.name),      "A"};
        const auto dig = run_until_it_succeeds(client, "/usr/bin/dig", arguments, 3);
        EXPECT_TRUE(dig.succeeded()) << dig.describe("/usr/bin/dig", arguments);
        EXPECT_EQ(dig.output, std::string(name.address) + "\n") << name.name;
        // dnsmasq answered it, asked by the Home host on the Home LAN.
        EXPECT_NE(lan->names->log().find(fmt::format("query[A] {} from {}", name.name, rig::kHomeHostLanAddress)),
                  std::string::npos)
            << lan->names->log();
    }

    const rig::ProgramEnd end = session->stop();
    EXPECT_TRUE(end.process.clean()) << end.text() << logs();
    EXPECT_NE(session->log().find("VPN stopped"), std::string::npos) << session->log();
    EXPECT_TRUE(host->stop().process.clean()) << host->log();
}

}  // namespace
}  // namespace korvane::mesh_vpn
