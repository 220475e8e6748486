// korvane-host --headless as a Home client, on the end-to-end rig, with
// every other party a real program too: korvane-test-relay in the relay
// host; in home-host korvane-test-home-host, its device registry listing
// the client as a confirmed device and its account binding naming its
// host id, reporting to the account service's stand-in (run in home-host,
// on its loopback), whose accepted answer approves the registry's devices;
// in home-lan a web server, dnsmasq, avahi-daemon publishing
// "printer.local" and an iperf3 server; in client the built
// korvane-vpn-helper on a private system bus with the stand-ins for logind
// and resolved, and the service with its saved Home (client mode, the Home
// client profile, the host as its gateway). Each case starts all of it and
// waits until the Home LAN is routed into korvane0; from then on only
// ordinary tools in the client host, across korvane0:
//
// - curl fetches a file from the Home LAN's web server byte for byte, dig
//   asks the Home DNS (10.77.0.1) for names that dnsmasq answers and for
//   "printer.local", which avahi answers over multicast DNS; then the
//   service stops on SIGTERM with status 0;
// - curl fetches 100 MB (the SHA-256 digests on both ends equal), and
//   iperf3 runs a TCP and a UDP test against the Home LAN;
// - the Home host loses its link to the relay for a while and gets it
//   back; after that curl reaches the Home LAN again.
//
// The set-up takes about half a minute; the cases the times their comments
// give.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../../../testbed/tests/support/rig_support.hpp"
#include "bin/korvane-vpn-helper/rig_helper.hpp"
#include "support/eventually.hpp"
#include "support/rig_programs.hpp"
#include "support/test_avahi.hpp"
#include "testbed/account_service/account_service.hpp"
#include "testbed/rig/rig.hpp"
#include "testbed/rig/standard_hosts.hpp"

namespace korvane::mesh_vpn {
namespace {

namespace fs = std::filesystem;
namespace rig = testbed::rig;
namespace stand_in = testbed::account_service;
using namespace std::chrono_literals;
using test_support::eventually;

const fs::path kService = rig::built_program("mesh-vpn/korvane-host");
// Not korvane-test-relay's own seeds (0x52, 0x53): a device that shares a
// relay's identity reaches nobody.
constexpr std::uint8_t kHostSeed = 0x61;
constexpr std::uint8_t kClientSeed = 0x62;
constexpr std::array<std::uint8_t, 16> kHostId = {0x3f, 0x2a, 0x9c, 0x01, 0x77, 0x4e, 0x4b, 0x8d,
                                                  0xa0, 0x10, 0xbe, 0xef, 0x00, 0x12, 0x34, 0x56};
constexpr std::string_view kHostIdText = "3f2a9c01-774e-4b8d-a010-beef00123456";
constexpr std::string_view kTunnelLink = "korvane0";
constexpr std::string_view kHomeDns = "10.77.0.1";
// The name avahi publishes in home-lan for home-lan's own address.
constexpr std::string_view kPrinterName = "printer.local";
// What the programs log: the sessions', the Home host's and the report's
// steps, so that a failure shows which side stopped where.
const std::string kLogFilter =
    "SPDLOG_LEVEL=mesh_vpn::service=debug,mesh_vpn::native_home=debug,mesh_vpn::home_runtime=debug,"
    "mesh_vpn::mesh::host_reporting=debug,mesh_vpn=info,warn";
// A question that runs a tool is asked again after this.
constexpr auto kToolInterval = 200ms;

// The stand-in's requests so far, with the problems it found in each.
std::string described(const std::vector<std::string>& requests) {
    std::string text;
    for (const auto& request : requests)
        text += request + "\n";
    return text.empty() ? "(no request)\n" : text;
}

// Whether `tool` succeeds in `host` within `attempts` tries a second
// apart; its last run either way.
rig::ToolRun run_until_it_succeeds(const rig::Host& host, const fs::path& tool,
                                   const std::vector<std::string>& arguments, int attempts,
                                   std::chrono::milliseconds limit = 30s) {
    rig::ToolRun run;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        run = host.run_tool(tool, arguments, limit);
        if (run.succeeded()) break;
        std::this_thread::sleep_for(1s);
    }
    return run;
}

// The standard topology, home-lan with a private /run for avahi-daemon's
// files.
rig::Topology home_lan_with_system_folders() {
    rig::Topology topology = rig::standard_topology();
    for (rig::HostPlan& host : topology.hosts)
        if (host.name == rig::kHomeLanHost) host.system_folders = true;
    return topology;
}

// The first word of `text` (a digest tool's line).
std::string first_word(const std::string& text) {
    return text.substr(0, text.find_first_of(" \n"));
}

class EndToEndHomeClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = test_support::rig_programs_unavailable(); !why.empty()) GTEST_SKIP() << why;
        rig_ = rig::Rig::start(home_lan_with_system_folders(), testbed::test::fail_the_test());
        ASSERT_TRUE(rig_);
        ASSERT_TRUE(rig::start_test_relays(*rig_, 1));
        files_ = rig_->folder() / "files";
        fs::create_directory(files_);
        lan_ = rig::start_home_lan(*rig_, files_);
        ASSERT_TRUE(lan_);
        start_avahi();
        if (HasFatalFailure()) return;

        rig::Host& home = host(rig::kHomeHost);
        rig::Host& client = host(rig::kClientHost);
        host_identity_ = test_support::write_identity(home.folder() / "host.key", kHostSeed);
        client_identity_ = test_support::write_identity(client.folder() / "client.key", kClientSeed);
        const auto host_key = test_support::identity_of_seed(kHostSeed);

        // The Home host as pairing and the account tooling left it.
        const fs::path registry = home.folder() / "registry";
        ASSERT_EQ(test_support::write_confirmed_device(registry, host_identity_, client_identity_, "Rig laptop"), "");
        const fs::path host_folder = home.folder() / "host-folder";
        const fs::path host_config = test_support::write_linked_home_host(home, host_folder, kHostId, host_key);
        ASSERT_FALSE(host_config.empty());

        // The account service, answering every report of the host with its
        // approval (an empty policy: the registry's devices as they are).
        fs::create_directory(home.folder() / "account-service");
        const stand_in::StandInOptions account = test_support::host_account_service(home, host_key, kHostIdText, "{}");
        auto service = stand_in::AccountServiceStandIn::start(home.folder() / "account-service", account);
        ASSERT_TRUE(service) << service.error();
        account_.emplace(std::move(*service));

        host_ = test_support::start_test_home_host(home, *account_,
                                                   {.config = host_config,
                                                    .registry = registry,
                                                    .host_folder = host_folder,
                                                    .environment = {"NO_COLOR=1", kLogFilter}});
        ASSERT_NE(host_, nullptr);
        ASSERT_EQ(host_->wait_for_line("identity ", 30s), std::optional<std::string>(host_identity_)) << host_->log();
        ASSERT_TRUE(host_->wait_for_text("first relay ready", 60s)) << host_->log();
        // Its first report goes out at once; its answer installs the
        // approval.
        ASSERT_TRUE(eventually([&] { return !account_->request_log().empty(); }, 60s, kToolInterval))
            << "the Home host sent no report:\n"
            << host_->log();

        // The client: the helper, then the service with its saved Home.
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
        ASSERT_TRUE(routed_into_tunnel(90s)) << "the Home LAN was never routed into korvane0:\n" << routes() << logs();
    }

    void TearDown() override {
        // The service goes before its helper, the helper before the rig.
        if (session_ != nullptr && !session_->ended()) session_->stop();
        helper_.reset();
    }

    rig::Host& host(std::string_view name) { return rig_->host(name); }

    // avahi-daemon in home-lan, publishing "printer" on its link to
    // home-host, once it has claimed the name; none when it is not
    // installed.
    void start_avahi() {
        if (!test_support::avahi_installed()) return;
        rig::Host& lan = host(rig::kHomeLanHost);
        const fs::path config = lan.folder() / "avahi.conf";
        std::ofstream(config) << fmt::format(
            "[server]\nhost-name=printer\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
            "allow-interfaces={}\nenable-dbus=no\n[publish]\npublish-addresses=yes\n",
            rig::kHomeHost);
        avahi_ = lan.start(
            {.name = "avahi-daemon",
             .path = "/usr/sbin/avahi-daemon",
             .arguments = {"-f", config.string(), "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title"},
             .ends_by_sigterm = true});
        ASSERT_NE(avahi_, nullptr);
        ASSERT_TRUE(avahi_->wait_for_text("Server startup complete", 30s)) << avahi_->log();
    }

    std::string routes() {
        return host(rig::kClientHost).run_tool("/bin/ip", {"-4", "route", "show", "table", "all"}).output;
    }

    // Whether the helper routes the Home LAN into korvane0 within `limit`
    // (while the service runs).
    bool routed_into_tunnel(std::chrono::milliseconds limit) {
        const std::string route = std::string(rig::kHomeLanPrefix) + " dev " + std::string(kTunnelLink);
        return eventually([&] { return routes().find(route) != std::string::npos || session_->ended(); }, limit,
                          kToolInterval) &&
               !session_->ended();
    }

    // Every party's log, for a failure.
    std::string logs() {
        std::string text = "\nkorvane-host:\n" + (session_ ? session_->log() : std::string("(not started)\n"));
        text += "\nkorvane-vpn-helper:\n" + (helper_ ? helper_->program().log() : std::string("(not started)\n"));
        text += "\nkorvane-test-home-host:\n" + (host_ ? host_->log() : std::string("(not started)\n"));
        if (account_) {
            std::ifstream in(host(rig::kHomeHost).folder() / "account-service.log");
            text += "\naccount service stand-in:\n" + std::string(std::istreambuf_iterator<char>(in), {}) +
                    described(account_->request_log());
        }
        return text;
    }

    std::string url_of(std::string_view file) const {
        return fmt::format("http://{}:{}/{}", rig::kHomeLanAddress, rig::kHomeWebPort, file);
    }

    // curl in the client host fetching `file` into the client's folder,
    // tried up to `attempts` times, each for at most `each`; its last run.
    rig::ToolRun fetch(std::string_view file, int attempts, std::chrono::seconds each = 60s) {
        const fs::path fetched = host(rig::kClientHost).folder() / file;
        return run_until_it_succeeds(host(rig::kClientHost), "/usr/bin/curl",
                                     {"--silent", "--show-error", "--max-time", std::to_string(each.count()),
                                      "--output", fetched.string(), url_of(file)},
                                     attempts, each + 10s);
    }

    // dig in the client host asking the Home DNS for `name`'s A records,
    // tried up to `attempts` times; its last run.
    rig::ToolRun ask_home_dns(std::string_view name, int attempts) {
        return run_until_it_succeeds(
            host(rig::kClientHost), "/usr/bin/dig",
            {"@" + std::string(kHomeDns), "+short", "+time=3", "+tries=2", std::string(name), "A"}, attempts);
    }

    // Checks `file` fetched into the client's folder against the served
    // one, byte for byte.
    void expect_fetched_intact(std::string_view file) {
        const fs::path served = files_ / file;
        const fs::path fetched = host(rig::kClientHost).folder() / file;
        EXPECT_EQ(fs::exists(fetched) ? fs::file_size(fetched) : 0u, fs::file_size(served));
        EXPECT_EQ(testbed::test::b3sum(fetched), testbed::test::b3sum(served));
    }

    std::unique_ptr<rig::Rig> rig_;
    // Declared after the rig, so that they go before it.
    std::optional<stand_in::AccountServiceStandIn> account_;
    std::unique_ptr<test_support::HelperInRigHost> helper_;
    fs::path files_;
    std::optional<rig::HomeLan> lan_;
    rig::Program* avahi_ = nullptr;
    rig::Program* host_ = nullptr;
    rig::Program* session_ = nullptr;
    std::string host_identity_;
    std::string client_identity_;
};

// The Home host's gateway carries TCP and UDP into the Home LAN (it answers
// no ICMP), so the client's reach is shown with curl and dig (over UDP,
// and over TCP with two queries on one connection). About 15 s past the
// set-up.
TEST_F(EndToEndHomeClient, ReachesTheHomeLanAcrossKorvane0WithCurlAndDig) {
    // The host's first report, and the approval it carried.
    const auto first_report = nlohmann::json::parse(account_->request_log().front());
    EXPECT_EQ(first_report["problems"], nlohmann::json::array()) << described(account_->request_log());
    EXPECT_EQ(first_report["body"], fmt::format(R"({{"display_name":"Rig home","approved_clients":[)"
                                                R"({{"identity":"{}","name":"Rig laptop"}}]}})",
                                                client_identity_))
        << described(account_->request_log());

    testbed::test::write_known_file(files_ / "holiday.bin", 3 * 1024 * 1024 + 17, 77);
    const auto curl = fetch("holiday.bin", 3);
    EXPECT_TRUE(curl.succeeded()) << curl.describe("/usr/bin/curl", {url_of("holiday.bin")}) << logs();
    expect_fetched_intact("holiday.bin");

    struct Name {
        std::string_view name;
        std::string_view address;
    };
    const std::vector<Name> names = {{rig::kHomeName, rig::kHomeNameAddress},
                                     {rig::kResolverProbeName, rig::kResolverProbeAddress}};
    for (const Name& name : names) {
        const auto dig = ask_home_dns(name.name, 3);
        EXPECT_TRUE(dig.succeeded()) << dig.describe("/usr/bin/dig", {std::string(name.name)});
        EXPECT_EQ(dig.output, std::string(name.address) + "\n") << name.name;
        // dnsmasq answered it, asked by the Home host on the Home LAN.
        EXPECT_NE(lan_->names->log().find(fmt::format("query[A] {} from {}", name.name, rig::kHomeHostLanAddress)),
                  std::string::npos)
            << lan_->names->log();
    }
    // Both names again over one kept-open TCP connection to the virtual DNS
    // address, which the Home host's stack serves as DNS over TCP.
    const std::vector<std::string> over_tcp_arguments = {"@" + std::string(kHomeDns),
                                                         "+tcp",
                                                         "+keepopen",
                                                         "+short",
                                                         "+time=3",
                                                         "+tries=2",
                                                         std::string(rig::kHomeName),
                                                         "A",
                                                         std::string(rig::kResolverProbeName),
                                                         "A"};
    const auto over_tcp = run_until_it_succeeds(host(rig::kClientHost), "/usr/bin/dig", over_tcp_arguments, 3);
    EXPECT_EQ(over_tcp.output, fmt::format("{}\n{}\n", rig::kHomeNameAddress, rig::kResolverProbeAddress))
        << over_tcp.describe("/usr/bin/dig", over_tcp_arguments) << logs();
    // A local name goes to multicast DNS on the Home LAN, never to dnsmasq.
    if (avahi_ != nullptr) {
        const auto dig = ask_home_dns(kPrinterName, 5);
        EXPECT_EQ(dig.output, std::string(rig::kHomeLanAddress) + "\n")
            << dig.describe("/usr/bin/dig", {std::string(kPrinterName)}) << logs();
        EXPECT_EQ(lan_->names->log().find(std::string(kPrinterName)), std::string::npos) << lan_->names->log();
    }

    const rig::ProgramEnd end = session_->stop();
    EXPECT_TRUE(end.process.clean()) << end.text() << logs();
    EXPECT_NE(session_->log().find("VPN stopped"), std::string::npos) << session_->log();
    EXPECT_TRUE(host_->stop().process.clean()) << host_->log();
    if (avahi_ == nullptr) GTEST_SKIP() << "avahi-daemon is not installed: printer.local was not asked";
}

// 100 MB with curl, digested on both ends, then iperf3 against a server in
// home-lan: a TCP test and a UDP one. About a minute past the set-up under
// the sanitizers.
TEST_F(EndToEndHomeClient, CarriesAHundredMegabytesAndIperf3TcpAndUdpIntoTheHomeLan) {
    rig::Host& lan = host(rig::kHomeLanHost);
    rig::Host& client = host(rig::kClientHost);
    constexpr std::uint64_t kSize = 100 * 1024 * 1024;
    testbed::test::write_known_file(files_ / "archive.bin", kSize, 143);
    const auto served = lan.run_tool("/usr/bin/sha256sum", {(files_ / "archive.bin").string()}, 60s);
    ASSERT_TRUE(served.succeeded()) << served.describe("/usr/bin/sha256sum", {});
    // The client digests the bytes as they arrive; they are never stored
    // there.
    const std::vector<std::string> fetch = {
        "-c", fmt::format("set -o pipefail; /usr/bin/curl --silent --show-error --max-time 420 {} | /usr/bin/sha256sum",
                          url_of("archive.bin"))};
    const auto started = std::chrono::steady_clock::now();
    const auto fetched = client.run_tool("/bin/bash", fetch, 430s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(fetched.succeeded()) << fetched.describe("/bin/bash", fetch) << logs();
    EXPECT_EQ(first_word(fetched.output), first_word(served.output));
    RecordProperty("hundred_megabytes_ms", static_cast<int>(took.count()));

    struct Run {
        std::string_view name;
        std::vector<std::string> arguments;
    };
    const std::string server(rig::kHomeLanAddress);
    // A Home stack's queues are short and drop when full: the UDP rate
    // stays below what a burst would overrun.
    const std::vector<Run> runs = {
        {"tcp", {"--client", server, "--time", "3", "--json"}},
        {"udp", {"--client", server, "--udp", "--bitrate", "4M", "--length", "1200", "--time", "2", "--json"}},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(std::string(run.name));
        // One test per server, which then ends by itself.
        rig::Program* iperf = lan.start({.name = fmt::format("iperf3-{}", run.name),
                                         .path = "/usr/bin/iperf3",
                                         .arguments = {"--server", "--one-off", "--bind", server, "--forceflush"}});
        ASSERT_NE(iperf, nullptr);
        ASSERT_TRUE(iperf->wait_for_text("Server listening", 30s)) << iperf->log();
        const auto measured = client.run_tool("/usr/bin/iperf3", run.arguments, 60s);
        EXPECT_TRUE(measured.succeeded()) << measured.describe("/usr/bin/iperf3", run.arguments) << logs();
        const auto report = nlohmann::json::parse(measured.output, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << measured.output;
        // A report without its figures fails here: reading an absent
        // member would end the whole test program.
        ASSERT_FALSE(report.contains("error")) << report.dump();
        const auto figure = [&](const char* pointer) {
            return report.value(nlohmann::json::json_pointer(pointer), std::uint64_t{0});
        };
        const auto end = report.value("end", nlohmann::json::object());
        if (run.name == "tcp") {
            EXPECT_GT(figure("/end/sum_received/bytes"), 1'000'000u) << end.dump();
        } else {
            const auto packets = figure("/end/sum/packets");
            const auto lost = figure("/end/sum/lost_packets");
            EXPECT_GT(packets, 500u) << end.dump();
            EXPECT_LT(lost * 10, packets) << end.dump();
        }
        // Its one test done, the server ends by itself.
        const auto ended = iperf->wait(30s);
        EXPECT_TRUE(ended && ended->process.clean()) << (ended ? ended->text() : "still running") << "\n"
                                                     << iperf->log();
    }
}

// The Home host loses its link to the relay (nftables in home-host drops
// every packet through it) until the client's session has ended for want
// of its host, then gets it back. The client's readmission loop admits
// again with the same host process, whose gateway ran on throughout (its
// relay network side reconnects by itself), and curl reaches the Home LAN
// again. About two minutes past the set-up, most of it the client's wait
// for its unanswered renewals.
TEST_F(EndToEndHomeClient, CurlReachesTheHomeLanAgainOnceTheHostsRelayLinkIsBack) {
    rig::Host& home = host(rig::kHomeHost);
    testbed::test::write_known_file(files_ / "before.bin", 256 * 1024, 5);
    const auto before = fetch("before.bin", 3);
    ASSERT_TRUE(before.succeeded()) << before.describe("/usr/bin/curl", {url_of("before.bin")}) << logs();

    const fs::path cut = home.folder() / "cut.nft";
    std::ofstream(cut) << fmt::format(
        "table inet korvane-cut {{\n"
        "  chain in {{ type filter hook input priority 0; iifname \"{0}\" drop; }}\n"
        "  chain out {{ type filter hook output priority 0; oifname \"{0}\" drop; }}\n"
        "}}\n",
        rig::kRelayHost);
    const auto cutting = home.run_tool("/usr/sbin/nft", {"-f", cut.string()});
    ASSERT_TRUE(cutting.succeeded()) << cutting.describe("/usr/sbin/nft", {"-f", cut.string()});
    const std::string readmitting = "Home session ended; readmitting";
    const bool ended = session_->wait_for_text(readmitting, 180s);
    const auto restoring = home.run_tool("/usr/sbin/nft", {"delete", "table", "inet", "korvane-cut"});
    ASSERT_TRUE(restoring.succeeded()) << restoring.describe("/usr/sbin/nft", {"delete", "table"});
    ASSERT_TRUE(ended) << "the client's session outlived the cut:" << logs();

    testbed::test::write_known_file(files_ / "after.bin", 256 * 1024, 6);
    const auto after = fetch("after.bin", 12, 15s);
    EXPECT_TRUE(after.succeeded()) << after.describe("/usr/bin/curl", {url_of("after.bin")}) << logs();
    expect_fetched_intact("after.bin");
    // One host process admitted the client twice: no restart of its own.
    EXPECT_FALSE(host_->ended()) << logs();
    const std::string host_log = host_->log();
    std::size_t admissions = 0;
    for (auto at = host_log.find("Home admission accepted"); at != std::string::npos;
         at = host_log.find("Home admission accepted", at + 1))
        ++admissions;
    EXPECT_GE(admissions, 2u) << logs();
}

}  // namespace
}  // namespace korvane::mesh_vpn
