/*
 * Lays out the four-host network the end-to-end tests share and starts the programs that only
 * serve in it. A test passes the topology to `Rig::start`, then hands the running rig to the
 * functions below, which write each program's configuration into a rig or host folder, start the
 * program and wait for its output to show that it is up. The topology, the programs' arguments and
 * the written files take their addresses from the same constants, so they agree with each other.
 * Programs are returned as plain pointers that belong to the rig and must not be used after it is
 * gone.
 */
#include "testbed/rig/standard_hosts.hpp"

#include <fstream>

namespace korvane::testbed::rig {

namespace {

// Each wait gets this limit anew, so a function that waits twice can take up to two minutes before
// it gives up.
constexpr std::chrono::seconds kStartLimit{60};

std::string with(std::string_view address, std::string_view length) {
    return std::string(address) + "/" + std::string(length);
}

std::string relay_address(std::string_view host) {
    return std::string(host) + ":" + std::to_string(kRelayPort);
}

}  // namespace

Topology standard_topology() {
    const std::string client(kClientHost);
    const std::string relay(kRelayHost);
    const std::string home(kHomeHost);
    const std::string lan(kHomeLanHost);
    return Topology{
        .hosts = {{.name = client, .system_folders = true},
                  {.name = relay, .forwarding = true},
                  {.name = home, .system_folders = true},
                  {.name = lan}},
        .links = {{{client, {with(kClientAddress, "24")}}, {relay, {with(kRelayClientSide, "24")}}},
                  {{relay, {with(kRelayHomeSide, "24")}}, {home, {with(kHomeHostAddress, "24")}}},
                  {{home, {with(kHomeHostLanAddress, "24")}}, {lan, {with(kHomeLanAddress, "24")}}}},
        .routes = {{client, "default", std::string(kRelayClientSide)},
                   {home, "default", std::string(kRelayHomeSide)},
                   {lan, "default", std::string(kHomeHostLanAddress)}},
    };
}

std::string first_relay_address() {
    return relay_address(kRelayClientSide);
}

// `relative` must not begin with "/": joining an absolute path would drop the build folder.
std::filesystem::path built_program(std::string_view relative) {
    return std::filesystem::path(KORVANE_TESTBED_BUILD_DIR) / relative;
}

std::string seed_relays_text(const std::vector<std::string>& addresses) {
    std::string text =
        "# Seed relays of an end-to-end rig: the test relays in its relay host.\n"
        "# (the form of the seed relay list built into korvane-host)\n";
    // Names count from 1 while the index counts from 0: the first address gets "rig-relay-1".
    for (std::size_t n = 0; n < addresses.size(); ++n) {
        text += "\n[[relay]]\naddress = \"" + addresses[n] + "\"\nname = \"rig-relay-" + std::to_string(n + 1) +
                "\"\nregion = \"rig\"\n";
    }
    return text;
}

std::optional<TestRelays> start_test_relays(Rig& rig, std::size_t count) {
    TestRelays started;
    // The first relay is there whatever `count` says: 0 gives one relay, and anything above 2
    // gives two.
    std::vector<std::string> addresses{relay_address(kRelayClientSide)};
    if (count > 1) addresses.push_back(relay_address(kRelayHomeSide));
    std::vector<std::string> arguments;
    for (const auto& address : addresses) {
        arguments.push_back("--address");
        arguments.push_back(address);
    }
    started.program = rig.host(kRelayHost)
                          .start({.name = "korvane-test-relay",
                                  .path = built_program("testbed/korvane-test-relay"),
                                  .arguments = arguments});
    if (started.program == nullptr) return std::nullopt;
    const auto identities = started.program->wait_for_lines("identity ", addresses.size(), kStartLimit);
    // The port lines follow the identities: all printed at once.
    const auto ports = started.program->wait_for_lines("port ", addresses.size(), kStartLimit);
    // Both lists need one line per address, because the loop below indexes `identities` by the
    // address's position.
    if (identities.size() != addresses.size() || ports.size() != addresses.size()) {
        rig.failures()("korvane-test-relay did not print its relays' identities:\n" + started.program->log());
        return std::nullopt;
    }
    // Pairs by position: the n-th identity printed is taken for the n-th "--address" passed.
    for (std::size_t n = 0; n < addresses.size(); ++n)
        started.relays.push_back(TestRelay{identities[n], addresses[n]});
    started.seed_relays = rig.folder() / "seed_relays.toml";
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the caller gets its path.
    std::ofstream(started.seed_relays) << seed_relays_text(addresses);
    return started;
}

bool send_home_host_to_second_relay(Rig& rig) {
    Host& home = rig.host(kHomeHost);
    const auto rules = home.folder() / "second-relay.nft";
    std::ofstream(rules) << "table ip korvane-rig-second-relay {\n"
                            "  chain out {\n"
                            "    type nat hook output priority -100;\n"
                            "    ip daddr "
                         << kRelayClientSide << " udp dport " << kRelayPort << " dnat to " << kRelayHomeSide << ":"
                         << kRelayPort << "\n  }\n}\n";
    const std::filesystem::path nft = "/usr/sbin/nft";
    const auto run = home.run_tool(nft, {"-f", rules.string()});
    if (!run.succeeded())
        rig.failures()("home-host's way to the second relay: " + run.describe(nft, {"-f", rules.string()}));
    return run.succeeded();
}

std::optional<HomeLan> start_home_lan(Rig& rig, const std::filesystem::path& files) {
    Host& lan = rig.host(kHomeLanHost);
    const auto config = lan.folder() / "dnsmasq.conf";
    // `no-resolv` and `no-hosts` keep the machine's own resolvers and hosts file out of the
    // answers, and `local` makes an unknown name under home.arpa fail here instead of being
    // forwarded. `log-facility=-` sends the log to stderr, including the start line awaited below.
    std::ofstream(config) << "# The Home LAN's names, and nothing else.\n"
                             "no-resolv\n"
                             "no-hosts\n"
                             "bind-interfaces\n"
                             "listen-address="
                          << kHomeLanAddress
                          << "\n"
                             "port=53\n"
                             "local=/home.arpa/\n"
                             "host-record="
                          << kHomeName << "," << kHomeNameAddress
                          << "\n"
                             "# The name a Home host's resolver probe asks for, as a home\n"
                             "# router's resolver would answer it.\n"
                             "host-record="
                          << kResolverProbeName << "," << kResolverProbeAddress
                          << "\n"
                             "log-facility=-\n"
                             "log-queries\n"
                             "pid-file="
                          << (lan.folder() / "dnsmasq.pid").string() << "\n";
    HomeLan started;
    // Without `--keep-in-foreground` dnsmasq would fork away, and the process the rig started
    // would end at once.
    started.names = lan.start({.name = "dnsmasq",
                               .path = "/usr/sbin/dnsmasq",
                               .arguments = {"--keep-in-foreground", "--conf-file=" + config.string()}});
    // `-u` turns off Python's output buffering, without which the "Serving HTTP on" line could
    // stay unseen until the wait ran out. The module handles no SIGTERM, so the signal itself ends
    // it.
    started.web = lan.start({.name = "http-server",
                             .path = "/usr/bin/python3",
                             .arguments = {"-u", "-m", "http.server", std::to_string(kHomeWebPort), "--bind",
                                           std::string(kHomeLanAddress), "--directory", files.string()},
                             .ends_by_sigterm = true});
    // If just one of the two started, it is left running for the rig's teardown to stop.
    if (started.names == nullptr || started.web == nullptr) return std::nullopt;
    // The text sits inside a line, after the process ID, as in "dnsmasq[123]: started, version".
    if (!started.names->wait_for_text("]: started, version", kStartLimit)) {
        rig.failures()("dnsmasq did not start:\n" + started.names->log());
        return std::nullopt;
    }
    if (!started.web->wait_for_line("Serving HTTP on", kStartLimit)) {
        rig.failures()("the web server did not start:\n" + started.web->log());
        return std::nullopt;
    }
    return started;
}

}  // namespace korvane::testbed::rig
