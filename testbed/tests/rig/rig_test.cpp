// The rig itself, with the kernel's tools as its peers: hosts joined by
// routed veth links that carry DNS and HTTP to the standard Home LAN host;
// the routing state it compares, showing just what changed; programs that
// crash or outstay their stop, reported while their host still goes whole;
// what a test killed outright left, removed when the next rig starts, as
// is what an earlier process of the same ID left; and eight rigs of the
// same names and addresses at once, in eight processes.
#include "testbed/rig/rig.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/rig_support.hpp"
#include "testbed/net/network_namespace.hpp"
#include "testbed/rig/standard_hosts.hpp"

namespace korvane::testbed::rig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDig = "/usr/bin/dig";
const fs::path kCurl = "/usr/bin/curl";
const fs::path kPing = "/bin/ping";
const fs::path kIp = "/bin/ip";
const fs::path kNft = "/usr/sbin/nft";
const fs::path kShell = "/bin/sh";

// Two hosts on one link, with IPv4 and IPv6.
Topology pair_of_hosts() {
    return Topology{.hosts = {{.name = "near"}, {.name = "far"}},
                    .links = {{{"near", {"10.96.9.2/24", "fd96:9::2/64"}}, {"far", {"10.96.9.1/24", "fd96:9::1/64"}}}}};
}

bool namespace_exists(const std::string& name) {
    return fs::exists("/run/netns/" + name);
}

// Whether the process runs (a zombie has ended).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto state = text.rfind(')');
    return state != std::string::npos && state + 2 < text.size() && text[state + 2] != 'Z';
}

TEST(EndToEndRig, RoutedLinksCarryDnsAndHttpFromTheClientToTheHomeLan) {
    if (const auto why = Rig::unavailable(); !why.empty()) GTEST_SKIP() << why;
    // The standard hosts, with the Home LAN routed from the relay through
    // home-host for this proof.
    Topology topology = standard_topology();
    for (auto& host : topology.hosts)
        if (host.name == kHomeHost) host.forwarding = true;
    topology.routes.push_back({std::string(kRelayHost), std::string(kHomeLanPrefix), std::string(kHomeHostAddress)});
    auto rig = Rig::start(topology, test::fail_the_test());
    ASSERT_TRUE(rig);
    const auto files = rig->folder() / "files";
    fs::create_directory(files);
    test::write_known_file(files / "known.bin", 3u << 20, 7);
    ASSERT_TRUE(start_home_lan(*rig, files));

    Host& client = rig->host(kClientHost);
    const auto answer = client.run_tool(
        kDig, {"@" + std::string(kHomeLanAddress), std::string(kHomeName), "+short", "+time=2", "+tries=3"});
    ASSERT_TRUE(answer.succeeded()) << answer.describe(kDig, {});
    EXPECT_EQ(answer.output, std::string(kHomeNameAddress) + "\n");
    // Another Home name is no name at all, never a question passed on.
    const auto other = client.run_tool(kDig, {"@" + std::string(kHomeLanAddress), "printer.home.arpa", "+time=2"});
    EXPECT_NE(other.output.find("status: NXDOMAIN"), std::string::npos) << other.output;

    const auto fetched = rig->folder() / "fetched.bin";
    const auto url = "http://" + std::string(kHomeLanAddress) + "/known.bin";
    const auto fetch =
        client.run_tool(kCurl, {"--silent", "--show-error", "--fail", "--output", fetched.string(), url});
    ASSERT_TRUE(fetch.succeeded()) << fetch.describe(kCurl, {url});
    EXPECT_EQ(test::b3sum(fetched), test::b3sum(files / "known.bin"));

    // Without the route the Home LAN is out of the client's reach.
    ASSERT_EQ(rig->host(kRelayHost).run_tool(kIp, {"route", "del", std::string(kHomeLanPrefix)}).end.exit_status, 0);
    const auto cut = client.run_tool(kPing, {"-c", "1", "-W", "1", std::string(kHomeLanAddress)});
    EXPECT_FALSE(cut.succeeded()) << cut.output;
}

TEST(EndToEndRig, AHostsStateShowsWhatChangedInItAndNothingElse) {
    if (const auto why = Rig::unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto rig = Rig::start(pair_of_hosts(), test::fail_the_test());
    ASSERT_TRUE(rig);
    Host& near = rig->host("near");
    for (const char* address : {"10.96.9.1", "fd96:9::1"}) {
        const auto ping = near.run_tool(kPing, {"-c", "1", "-W", "2", address});
        EXPECT_TRUE(ping.succeeded()) << ping.describe(kPing, {address});
    }
    const auto first = near.network_state();
    ASSERT_TRUE(first) << first.error();
    // The far host's changes are not the near host's.
    Host& far = rig->host("far");
    ASSERT_TRUE(far.run_tool(kIp, {"route", "add", "198.51.100.0/24", "via", "10.96.9.2"}).succeeded());
    const std::vector<std::vector<std::string>> changes = {
        {"route", "add", "203.0.113.0/24", "via", "10.96.9.1"},
        {"-6", "rule", "add", "priority", "777", "lookup", "77"},
        {"link", "add", "spare0", "type", "veth", "peer", "name", "spare1"},
    };
    for (const auto& change : changes)
        ASSERT_TRUE(near.run_tool(kIp, change).succeeded()) << near.run_tool(kIp, change).describe(kIp, change);
    ASSERT_TRUE(near.run_tool(kNft, {"add", "table", "inet", "rig_probe"}).succeeded());
    const auto changed = near.network_state();
    ASSERT_TRUE(changed) << changed.error();
    const std::string text = describe_changes(*first, *changed);
    EXPECT_NE(text.find("  + 203.0.113.0/24 via 10.96.9.1 dev far"), std::string::npos) << text;
    EXPECT_NE(text.find("  + 777:\tfrom all lookup 77"), std::string::npos) << text;
    EXPECT_NE(text.find("spare0@spare1"), std::string::npos) << text;
    EXPECT_NE(text.find("  + table inet rig_probe {"), std::string::npos) << text;
    EXPECT_EQ(text.find("198.51.100.0"), std::string::npos) << text;
    EXPECT_EQ(text.find("  - "), std::string::npos) << text;

    ASSERT_TRUE(near.run_tool(kIp, {"route", "del", "203.0.113.0/24"}).succeeded());
    ASSERT_TRUE(near.run_tool(kIp, {"-6", "rule", "del", "priority", "777"}).succeeded());
    ASSERT_TRUE(near.run_tool(kIp, {"link", "del", "spare0"}).succeeded());
    ASSERT_TRUE(near.run_tool(kNft, {"delete", "table", "inet", "rig_probe"}).succeeded());
    const auto again = near.network_state();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(describe_changes(*first, *again), "");
}

struct BadEnd {
    const char* name;
    fs::path path;
    std::vector<std::string> arguments;
    const char* reported;
    bool ends_by_itself;
    bool leaves_a_process;
};

class EndToEndRigPrograms : public ::testing::TestWithParam<BadEnd> {};

TEST_P(EndToEndRigPrograms, ThatEndBadlyAreReportedAndTheirHostStillGoesWhole) {
    if (const auto why = Rig::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const BadEnd& row = GetParam();
    test::KeptFailures failures;
    std::string space;
    fs::path folder;
    {
        auto rig = Rig::start(pair_of_hosts(), failures.sink());
        ASSERT_TRUE(rig) << testing::PrintToString(failures.all());
        space = rig->host("far").namespace_name();
        folder = rig->folder();
        auto* program = rig->host("far").start(
            {.name = row.name, .path = row.path, .arguments = row.arguments, .input = true, .stop_within = 300ms});
        ASSERT_NE(program, nullptr);
        ASSERT_TRUE(program->wait_for_line("ready", 10s)) << program->log();
        // One that ends by itself has ended before the rig goes.
        for (int waited = 0; row.ends_by_itself && !program->ended() && waited < 1000; ++waited)
            std::this_thread::sleep_for(10ms);
    }
    const auto reported = failures.with(std::string("far/") + row.name);
    ASSERT_EQ(reported.size(), 1u) << testing::PrintToString(failures.all());
    EXPECT_NE(reported[0].find(row.reported), std::string::npos) << reported[0];
    // Its log's end comes with it.
    EXPECT_NE(reported[0].find("| ready"), std::string::npos) << reported[0];
    EXPECT_EQ(failures.with("left running").size(), row.leaves_a_process ? 1u : 0u)
        << testing::PrintToString(failures.all());
    // Nothing else: the initial namespace is as it was.
    EXPECT_EQ(failures.all().size(), row.leaves_a_process ? 2u : 1u) << testing::PrintToString(failures.all());
    EXPECT_FALSE(namespace_exists(space));
    EXPECT_FALSE(fs::exists(folder));
}

const fs::path kPython = "/usr/bin/python3";

INSTANTIATE_TEST_SUITE_P(
    Rows, EndToEndRigPrograms,
    ::testing::Values(
        // It crashes, leaving a process of its own behind.
        BadEnd{"crashes",
               kShell,
               {"-c", "sleep 600 & echo ready; kill -SEGV $$"},
               "ended by itself: signal 11",
               true,
               true},
        BadEnd{"fails", kShell, {"-c", "echo ready; exit 3"}, "ended by itself: exit status 3", true, false},
        // It does not stop on SIGTERM.
        BadEnd{"outstays",
               kShell,
               {"-c", "trap '' TERM; echo ready; read line"},
               "when stopped: no end within its bound",
               false,
               false},
        BadEnd{"fails_when_stopped",
               kPython,
               {"-c",
                "import signal, sys, time\n"
                "signal.signal(signal.SIGTERM, lambda *_: sys.exit(4))\n"
                "print('ready', flush=True)\n"
                "time.sleep(600)\n"},
               "when stopped: exit status 4",
               false,
               false}),
    [](const auto& info) { return std::string(info.param.name); });

// What a test killed outright leaves, and the next start that removes it.
TEST(EndToEndRig, ARigLeftByATestKilledOutrightIsRemovedWhenTheNextStarts) {
    if (const auto why = Rig::unavailable(); !why.empty()) GTEST_SKIP() << why;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    std::fflush(nullptr);
    const pid_t test = ::fork();
    if (test == 0) {
        ::close(report[0]);
        auto rig = Rig::start(pair_of_hosts(),
                              [](const std::string& failure) { std::fprintf(stderr, "%s\n", failure.c_str()); });
        if (!rig) ::_exit(1);
        // A program that leaves a process of its own running, which no
        // parent-death signal ends.
        auto* program = rig->host("far").start(
            {.name = "daemon", .path = kShell, .arguments = {"-c", "sleep 600 & echo ready; exec sleep 600"}});
        if (program == nullptr || !program->wait_for_line("ready", 10s)) ::_exit(1);
        const std::string said = rig->host("near").namespace_name() + "\n" + rig->host("far").namespace_name() + "\n" +
                                 rig->folder().string() + "\n";
        static_cast<void>(::write(report[1], said.data(), said.size()));
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    std::string said;
    char chunk[512];
    for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) > 0;) {
        said.append(chunk, static_cast<std::size_t>(got));
        if (std::count(said.begin(), said.end(), '\n') == 3) break;
    }
    ::close(report[0]);
    // Killed, but not reaped yet: while it is a zombie its remains still
    // count as a live test's, so that no rig starting beside this test
    // removes them before they are looked at.
    ::kill(test, SIGKILL);
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(test), &ended, WEXITED | WNOWAIT), 0);
    std::istringstream lines(said);
    std::string near, far, folder;
    ASSERT_TRUE(std::getline(lines, near) && std::getline(lines, far) && std::getline(lines, folder)) << said;

    // Left behind: both namespaces, the folder, and the process running in one.
    EXPECT_TRUE(namespace_exists(near));
    EXPECT_TRUE(namespace_exists(far));
    EXPECT_TRUE(fs::exists(folder));
    // The program goes by its parent-death signal; what it started stays.
    std::vector<pid_t> strays;
    for (int attempt = 0; attempt < 500; ++attempt) {
        strays = net::processes_in_namespace("/run/netns/" + far);
        if (strays.size() <= 1) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(strays.size(), 1u);
    ::waitpid(test, nullptr, 0);

    {
        auto rig = Rig::start(pair_of_hosts(), test::fail_the_test());
        ASSERT_TRUE(rig);
        EXPECT_FALSE(namespace_exists(near));
        EXPECT_FALSE(namespace_exists(far));
        EXPECT_FALSE(fs::exists(folder));
        for (const pid_t stray : strays)
            EXPECT_FALSE(running(stray)) << stray;
    }
}

// An earlier process that had this process's ID left a namespace and a
// folder: they go, while what this process made itself stays.
TEST(EndToEndRig, RemainsUnderThisProcessIdThatItDidNotMakeGoAndItsOwnStay) {
    if (const auto why = Rig::unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto rig = Rig::start(pair_of_hosts(), test::fail_the_test());
    ASSERT_TRUE(rig);
    const std::string pid = std::to_string(::getpid());
    const std::string stale_namespace = "korvane-tb-" + pid + "-999999-stale";
    const auto stale_folder = fs::temp_directory_path() / ("korvane-rig-" + pid + "-stale");
    ASSERT_TRUE(run_to_end(Namespaces{}, kIp, {"netns", "add", stale_namespace}, 20s).succeeded());
    fs::create_directory(stale_folder);
    remove_remains();
    EXPECT_FALSE(namespace_exists(stale_namespace));
    EXPECT_FALSE(fs::exists(stale_folder));
    EXPECT_TRUE(namespace_exists(rig->host("near").namespace_name()));
    EXPECT_TRUE(namespace_exists(rig->host("far").namespace_name()));
    EXPECT_TRUE(fs::exists(rig->folder()));
}

// Eight processes, each a test with a rig of the same host names,
// addresses and relay port, all at once.
TEST(EndToEndRig, EightRigsOfTheSameNamesAtOnceDoNotMeet) {
    if (const auto why = Rig::unavailable(); !why.empty()) GTEST_SKIP() << why;
    constexpr int kRigs = 8;
    std::fflush(nullptr);
    std::vector<pid_t> tests;
    for (int n = 0; n < kRigs; ++n) {
        const pid_t test = ::fork();
        if (test == 0) {
            int failures = 0;
            {
                auto rig = Rig::start(pair_of_hosts(), [&](const std::string& failure) {
                    ++failures;
                    std::fprintf(stderr, "rig %d: %s\n", n, failure.c_str());
                });
                if (!rig) ::_exit(1);
                auto* relay = rig->host("far").start({.name = "korvane-test-relay",
                                                      .path = built_program("testbed/korvane-test-relay"),
                                                      .arguments = {"--address", "10.96.9.1:8888"}});
                if (relay == nullptr || !relay->wait_for_line("identity ", 60s)) ++failures;
                const auto ping = rig->host("near").run_tool(kPing, {"-c", "1", "-W", "5", "10.96.9.1"});
                if (!ping.succeeded()) {
                    ++failures;
                    std::fprintf(stderr, "rig %d: %s\n", n, ping.describe(kPing, {}).c_str());
                }
            }
            std::fflush(nullptr);
            ::_exit(failures == 0 ? 0 : 1);
        }
        tests.push_back(test);
    }
    for (const pid_t test : tests) {
        int status = 0;
        ::waitpid(test, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the rig of process " << test << " failed";
    }
}

TEST(EndToEndRig, ATestRelayBindsAnAddressOtherThanLoopbackOnlyOutsideTheInitialNamespace) {
    if (const auto why = Rig::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const auto relay = built_program("testbed/korvane-test-relay");
    const auto peer = built_program("testbed/korvane-transfer-peer");
    // In the initial namespace: refused before anything is bound.
    const auto refused = run_to_end(Namespaces{}, relay, {"--address", "10.96.9.1:8888"}, 30s);
    EXPECT_EQ(refused.end.exit_status, 2) << refused.errors;
    EXPECT_NE(refused.errors.find("refusing 10.96.9.1:8888: only a loopback address"), std::string::npos)
        << refused.errors;
    const auto peer_refused =
        run_to_end(Namespaces{}, peer, {"--relay", "10.96.9.1:8888", "--offer", "/dev/null"}, 30s);
    EXPECT_EQ(peer_refused.end.exit_status, 2) << peer_refused.errors;
    EXPECT_NE(peer_refused.errors.find("refusing 10.96.9.1:8888: only a loopback relay"), std::string::npos)
        << peer_refused.errors;

    // In a host of a rig: the relay serves there.
    auto rig = Rig::start(pair_of_hosts(), test::fail_the_test());
    ASSERT_TRUE(rig);
    auto* served = rig->host("far").start(
        {.name = "korvane-test-relay", .path = relay, .arguments = {"--address", "10.96.9.1:8888"}});
    ASSERT_NE(served, nullptr);
    EXPECT_TRUE(served->wait_for_line("identity ", 60s)) << served->log();
    EXPECT_EQ(served->wait_for_line("port ", 10s), "8888") << served->log();
}

}  // namespace
}  // namespace korvane::testbed::rig
