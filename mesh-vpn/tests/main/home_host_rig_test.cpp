// korvane-test-home-host as built: its command line, and on the end-to-end
// rig a Home host in home-host for the Home LAN (its policy naming the LAN
// link by name and hardware address, dnsmasq in home-lan as its resolver,
// korvane-test-relay in the relay host) that joins the relay network, opens
// a pairing invitation on a line of standard input and stops on SIGTERM with
// status 0 and the final status "Stopped".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/rig_programs.hpp"
#include "testbed/rig/process.hpp"
#include "testbed/rig/rig.hpp"
#include "testbed/rig/standard_hosts.hpp"

namespace korvane::mesh_vpn {
namespace {

namespace fs = std::filesystem;
namespace rig = testbed::rig;
using namespace std::chrono_literals;

const fs::path kProgram = rig::built_program("testbed/korvane-test-home-host");

TEST(TestHomeHost, CommandLine) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string text;  // on standard output (status 0) or standard error
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: korvane-test-home-host --config <file> --registry <folder>"},
        {{}, 2, "usage: "},
        {{"--config", "/nonexistent/host.toml"}, 2, "usage: "},
        {{"--config", "a", "--registry"}, 2, "usage: "},
        {{"--config", "a", "--registry", "r", "--frobnicate", "x"}, 2, "usage: "},
        {{"--config", "/nonexistent/host.toml", "--registry", "/nonexistent"},
         1,
         "korvane-test-home-host: configuration error: cannot read /nonexistent/host.toml"},
    };
    for (const Case& c : cases) {
        const auto run = rig::run_to_end(rig::Namespaces{}, kProgram, c.arguments, 30s);
        EXPECT_EQ(run.end.exit_status, c.status) << run.errors;
        const std::string& text = c.status == 0 ? run.output : run.errors;
        EXPECT_NE(text.find(c.text), std::string::npos) << run.output << run.errors;
    }
}

TEST(EndToEndTestHomeHost, AHomeHostJoinsTheRelayNetworkOpensAnInvitationAndStops) {
    if (const auto why = test_support::rig_programs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto rig = rig::Rig::start(rig::standard_topology(), [](const std::string& failure) { ADD_FAILURE() << failure; });
    ASSERT_TRUE(rig);
    ASSERT_TRUE(rig::start_test_relays(*rig, 1));
    fs::create_directory(rig->folder() / "files");
    ASSERT_TRUE(rig::start_home_lan(*rig, rig->folder() / "files"));

    rig::Host& home = rig->host(rig::kHomeHost);
    const std::string policy = test_support::home_lan_policy(home);
    ASSERT_FALSE(policy.empty());
    const fs::path config =
        test_support::write_program_config(home.folder(), "host", "gateway", "whitelist_enabled = true\n" + policy);
    fs::create_directory(home.folder() / "registry");
    auto* host =
        home.start({.name = "korvane-test-home-host",
                    .path = kProgram,
                    .arguments = {"--config", config.string(), "--registry", (home.folder() / "registry").string(),
                                  "--host-folder", home.folder().string()},
                    .environment = {"NO_COLOR=1"},
                    .input = true});
    ASSERT_NE(host, nullptr);
    const auto identity = host->wait_for_line("identity ", 30s);
    ASSERT_TRUE(identity) << host->log();
    EXPECT_EQ(identity->size(), 43u);
    EXPECT_TRUE(host->wait_for_text("first relay ready", 60s)) << host->log();

    ASSERT_TRUE(host->write_input("pair\n"));
    const auto code = host->wait_for_line("pairing-code ", 30s);
    ASSERT_TRUE(code) << host->log();
    EXPECT_GT(code->size(), 40u) << *code;

    const rig::ProgramEnd end = host->stop();
    EXPECT_TRUE(end.process.clean()) << end.text() << "\n" << host->log();
    EXPECT_TRUE(host->wait_for_line("status ", 1s) == std::optional<std::string>("Stopped")) << host->log();
}

}  // namespace
}  // namespace korvane::mesh_vpn
