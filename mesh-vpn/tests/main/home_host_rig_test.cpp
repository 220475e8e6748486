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

#include <fmt/format.h>

#include "mesh_vpn/config/seed_relays.hpp"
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

// The hardware address of `link` in `host`, as a TOML array of its bytes.
std::string hardware_address(rig::Host& host, const std::string& link) {
    const auto shown = host.run_tool("/bin/ip", {"-o", "link", "show", "dev", link});
    const auto at = shown.output.find("link/ether ");
    if (at == std::string::npos) return "";
    std::string array = "[";
    for (std::size_t i = 0; i < 6; ++i) {
        const std::string octet = shown.output.substr(at + 11 + 3 * i, 2);
        array += (i ? ", " : "") + std::to_string(std::stoi(octet, nullptr, 16));
    }
    return array + "]";
}

TEST(EndToEndTestHomeHost, AHomeHostJoinsTheRelayNetworkOpensAnInvitationAndStops) {
    if (const auto why = rig::Rig::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const auto seeds = config::load_seed_relays();
    if (!seeds || *seeds != std::vector<std::string>{rig::first_relay_address()})
        GTEST_SKIP() << "this build's seed relay list does not name the rig's relay";
    auto rig = rig::Rig::start(rig::standard_topology(), [](const std::string& failure) { ADD_FAILURE() << failure; });
    ASSERT_TRUE(rig);
    ASSERT_TRUE(rig::start_test_relays(*rig, 1));
    fs::create_directory(rig->folder() / "files");
    ASSERT_TRUE(rig::start_home_lan(*rig, rig->folder() / "files"));

    rig::Host& home = rig->host(rig::kHomeHost);
    const std::string lan_link(rig::kHomeLanHost);
    const std::string address = hardware_address(home, lan_link);
    ASSERT_FALSE(address.empty());
    const fs::path config = home.folder() / "host.toml";
    std::ofstream(config) << fmt::format(
        "mode = \"gateway\"\nidentity_path = \"{}\"\ninterface_name = \"korvane-gw\"\nmtu = 1400\nroutes = []\n"
        "whitelist_enabled = true\n"
        "[home_host]\ndisplay_name = \"Rig home\"\ngeneration = 1\napproved_networks = [\"{}\"]\n"
        "allow_home_internet = false\nstrict_resolver = \"{}:53\"\n"
        "selected_interface = {{ name = \"{}\", hardware_address = {} }}\n",
        (home.folder() / "host.key").string(), rig::kHomeLanPrefix, rig::kHomeLanAddress, lan_link, address);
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
