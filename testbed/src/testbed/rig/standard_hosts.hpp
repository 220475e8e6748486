// The hosts the product's end-to-end tests start from, and the programs of
// the hosts that only serve:
//
//   client ─────────── relay ─────────── home-host ─────────── home-lan
//   10.96.1.2    10.96.1.1 │ 10.96.2.1    10.96.2.2 │ 192.168.77.1    192.168.77.2
//
// `relay` forwards between client and home-host: it stands for the
// internet between them and runs korvane-test-relay. The Home LAN is
// home-host's own network; nothing outside it routes there. `home-lan`
// serves a folder over HTTP (Python's http.server) and answers the Home's
// names (dnsmasq, with a configuration of its own, never the system's).
// `client` and `home-host` have system folders: client is where the
// privileged helper runs and makes korvane0, home-host where the Home host
// keeps its policy. A test adds what its proof needs (a route, a host) to
// the topology before it starts the rig.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/rig/rig.hpp"

namespace korvane::testbed::rig {

inline constexpr std::string_view kClientHost = "client";
inline constexpr std::string_view kRelayHost = "relay";
inline constexpr std::string_view kHomeHost = "home-host";
inline constexpr std::string_view kHomeLanHost = "home-lan";

inline constexpr std::string_view kClientAddress = "10.96.1.2";
// The relay's address on the client's side, and on home-host's side.
inline constexpr std::string_view kRelayClientSide = "10.96.1.1";
inline constexpr std::string_view kRelayHomeSide = "10.96.2.1";
inline constexpr std::string_view kHomeHostAddress = "10.96.2.2";
inline constexpr std::string_view kHomeHostLanAddress = "192.168.77.1";
inline constexpr std::string_view kHomeLanAddress = "192.168.77.2";
inline constexpr std::string_view kHomeLanPrefix = "192.168.77.0/24";
// The port every test relay listens on (inside the relay host only).
inline constexpr unsigned kRelayPort = 8888;
// The Home name home-lan's dnsmasq answers, and its address.
inline constexpr std::string_view kHomeName = "nas.home.arpa";
inline constexpr std::string_view kHomeNameAddress = "192.168.77.20";
inline constexpr unsigned kHomeWebPort = 80;
// The one name outside the Home that dnsmasq answers: the name a Home
// host's resolver probe asks its resolver for.
inline constexpr std::string_view kResolverProbeName = "example.com";
inline constexpr std::string_view kResolverProbeAddress = "192.0.2.80";

Topology standard_topology();

// "10.96.1.1:8888": the first test relay, on the client's side of the
// relay host; the seed relay list of the test builds names it.
std::string first_relay_address();

// A program the build made, by its path in the build folder
// ("testbed/korvane-test-relay").
std::filesystem::path built_program(std::string_view relative);

struct TestRelay {
    std::string identity;
    // "10.96.1.1:8888".
    std::string address;
};

struct TestRelays {
    Program* program = nullptr;
    std::vector<TestRelay> relays;
    // A seed relay list naming them (the TOML document a build takes as
    // KORVANE_SEED_RELAYS_FILE), in the rig's folder.
    std::filesystem::path seed_relays;
};

// korvane-test-relay in the relay host: one relay on the client's side, or
// two linked ones, the second on home-host's side; once each has printed
// its identity. None when it did not start (the reason went to the rig's
// failures).
std::optional<TestRelays> start_test_relays(Rig& rig, std::size_t count);

// With two test relays: home-host's programs know only the seed relay list
// built into them (the first relay's address), so an nftables table of
// home-host's own sends what they send to the first relay to the second
// instead. The device then joins the first relay and the Home host the
// second, and everything between them crosses the link. False when nft
// failed (the reason went to the rig's failures).
bool send_home_host_to_second_relay(Rig& rig);

struct HomeLan {
    Program* web = nullptr;
    Program* names = nullptr;
};

// In home-lan: `files` served over HTTP on port 80, and dnsmasq answering
// `kHomeName` with `kHomeNameAddress` (and no other name under
// home.arpa) and the resolver probe's name, once both listen. None when they did not start (the reason
// went to the rig's failures).
std::optional<HomeLan> start_home_lan(Rig& rig, const std::filesystem::path& files);

// A seed relay list naming `addresses`, in the form the seed relay list
// built into korvane-host has.
std::string seed_relays_text(const std::vector<std::string>& addresses);

}  // namespace korvane::testbed::rig
