// korvane-test-relay: a level-2 test relay, or two linked ones, for local
// trials against our client and for the tests that run programs in network
// namespaces of their own. It prints each relay's identity and port, then
// serves until interrupted. Built with the tests only; never installed or
// shipped.
//
//   korvane-test-relay [--address 127.0.0.1:8888] [--seed <64 hex digits>]
//                      [--address <second address> [--seed <64 hex digits>]]
//   korvane-test-relay --help
//
// Each --address starts a relay (the first --seed is the first relay's,
// the second the second's; port 0 takes a free port); two relays are
// linked, so that a circuit may cross both. The default address is the first shipped seed relay's. A
// relay binds a loopback address anywhere, any other address only when the
// program runs outside the initial network namespace (in a namespace a
// test made); in the initial namespace such an address is refused, so the
// relay is never reachable from another machine.
//
// It prints, for each relay in order, "identity <identity text>" and
// "port <port>"; when it stops, for each relay in order, "forwarded <n>
// linked <m>": the session packets it forwarded, and how many of them went
// to the linked relay.

#include <arpa/inet.h>
#include <signal.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/net/address.hpp"
#include "testbed/net/initial_namespace.hpp"
#include "testbed/relay_node/quic_relay.hpp"

namespace {

using korvane::testbed::net::SocketAddress;

constexpr std::string_view kUsage =
    "usage: korvane-test-relay [--address <ip>:<port>] [--seed <64 hex digits>]"
    " [--address <ip>:<port> [--seed <64 hex digits>]]\n";
// --help: the usage line and what the program does, on standard output.
constexpr std::string_view kHelp =
    "\n"
    "Runs a test relay on loopback (127.0.0.1:8888 unless --address names another;\n"
    "port 0 takes a free port), or two linked relays when --address is given twice.\n"
    "Prints \"identity <identity text>\" and \"port <port>\" for each relay, then serves\n"
    "until interrupted (Ctrl-C or SIGTERM) and prints \"forwarded <n> linked <m>\".\n"
    "\n"
    "  --address <ip>:<port>  where a relay listens (\"[<ipv6>]:<port>\" for IPv6); a\n"
    "                         loopback address, unless run in a network namespace\n"
    "  --seed <64 hex digits> the relay's identity seed (by default a fixed one)\n"
    "  --help                 print this text and exit\n";

// The first relay's identity unless --seed names another; the second
// relay's is the next byte.
constexpr std::uint8_t kDefaultSeedByte = 0x52;
constexpr std::size_t kMostRelays = 2;

bool is_loopback(const SocketAddress& address) {
    if (address.family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.data());
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.data());
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
}

// "<ip>:<port>" or "[<ipv6>]:<port>"; port 0 takes a free port, which the
// relay prints.
std::optional<SocketAddress> socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string_view port_text = text.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
    return SocketAddress::parse(host, port);
}

std::optional<std::array<std::uint8_t, 32>> seed_from_hex(std::string_view text) {
    std::array<std::uint8_t, 32> seed{};
    if (text.size() != 64) return std::nullopt;
    for (std::size_t i = 0; i < seed.size(); ++i) {
        const auto [end, error] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, seed[i], 16);
        if (error != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
    }
    return seed;
}

int refuse(const std::string& text) {
    std::fprintf(stderr, "korvane-test-relay: %s\n", text.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<SocketAddress> addresses;
    std::vector<std::array<std::uint8_t, 32>> seeds;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage.data(), stdout);
            std::fputs(kHelp.data(), stdout);
            return 0;
        }
        if (i + 1 >= argc || (argument != "--address" && argument != "--seed")) {
            std::fputs(kUsage.data(), stderr);
            return 2;
        }
        const std::string value = argv[++i];
        if (argument == "--address") {
            const auto address = socket_address(value);
            if (!address) return refuse("refusing " + value + ": not an IP address with a port");
            if (!is_loopback(*address) && !korvane::testbed::net::outside_initial_network_namespace())
                return refuse("refusing " + value + ": only a loopback address in the initial network namespace");
            if (addresses.size() == kMostRelays) return refuse("at most two relays");
            addresses.push_back(*address);
        } else {
            const auto parsed = seed_from_hex(value);
            if (!parsed) return refuse("the seed must be 64 hex digits");
            if (seeds.size() == kMostRelays) return refuse("at most two seeds");
            seeds.push_back(*parsed);
        }
    }
    if (addresses.empty()) addresses.push_back(*SocketAddress::parse("127.0.0.1", 8888));
    if (seeds.size() > addresses.size()) return refuse("a seed for a relay without an address");
    while (seeds.size() < addresses.size()) {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(static_cast<std::uint8_t>(kDefaultSeedByte + seeds.size()));
        seeds.push_back(seed);
    }

    // SIGINT and SIGTERM are taken by sigwait below, on this thread only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    namespace relay_node = korvane::testbed::relay_node;
    std::vector<std::unique_ptr<relay_node::QuicRelay>> relays;
    for (std::size_t n = 0; n < addresses.size(); ++n) {
        relay_node::QuicRelayOptions options;
        options.node.seed = seeds[n];
        options.node.address = addresses[n].to_string();
        options.node.assignment = relay_node::test_bandwidth_assignment();
        options.bind = addresses[n];
        auto relay = relay_node::QuicRelay::start(std::move(options));
        if (!relay) {
            std::fprintf(stderr, "korvane-test-relay: %s\n", korvane::testbed::relay::message(relay.error()).c_str());
            return 1;
        }
        relays.push_back(std::move(*relay));
    }
    if (relays.size() == 2) relay_node::QuicRelay::link(*relays[0], *relays[1]);
    for (const auto& relay : relays)
        std::printf("identity %s\nport %u\n", relay->node().identity_text().c_str(),
                    static_cast<unsigned>(relay->address().port()));
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    for (const auto& relay : relays)
        std::printf("forwarded %zu linked %zu\n", relay->node().forwarded_session_packets(),
                    relay->node().session_packets_to_links());
    std::fflush(stdout);
    return 0;
}
