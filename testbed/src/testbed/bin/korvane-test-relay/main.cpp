// korvane-test-relay: one level-2 test relay on a loopback address, for
// local trials against our client. It prints its identity and port, then
// serves until interrupted. Built with the tests only; never installed or
// shipped.
//
//   korvane-test-relay [--address 127.0.0.1:8888] [--seed <64 hex digits>]
//
// The default address is the first shipped seed relay's; an address that is
// not a loopback address is refused, so the relay is never reachable from
// another machine.

#include <arpa/inet.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "testbed/net/address.hpp"
#include "testbed/relay_node/quic_relay.hpp"

namespace {

using korvane::testbed::net::SocketAddress;

constexpr std::string_view kUsage =
    "usage: korvane-test-relay [--address <loopback ip>:<port>] [--seed <64 hex digits>]\n";

// The relay's identity unless --seed names another.
constexpr std::uint8_t kDefaultSeedByte = 0x52;

std::optional<SocketAddress> loopback_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string_view port_text = text.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0) return std::nullopt;
    const auto address = SocketAddress::parse(host, port);
    if (!address) return std::nullopt;
    if (address->family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address->data());
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    } else {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address->data());
        if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return std::nullopt;
    }
    return address;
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

}  // namespace

int main(int argc, char** argv) {
    std::optional<SocketAddress> address = SocketAddress::parse("127.0.0.1", 8888);
    std::array<std::uint8_t, 32> seed{};
    seed.fill(kDefaultSeedByte);
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (i + 1 >= argc || (argument != "--address" && argument != "--seed")) {
            std::fputs(kUsage.data(), stderr);
            return 2;
        }
        const std::string_view value = argv[++i];
        if (argument == "--address") {
            address = loopback_address(value);
            if (!address) {
                std::fprintf(stderr, "korvane-test-relay: refusing %.*s: only a loopback address with a port\n",
                             static_cast<int>(value.size()), value.data());
                return 2;
            }
        } else {
            const auto parsed = seed_from_hex(value);
            if (!parsed) {
                std::fputs("korvane-test-relay: the seed must be 64 hex digits\n", stderr);
                return 2;
            }
            seed = *parsed;
        }
    }

    // SIGINT and SIGTERM are taken by sigwait below, on this thread only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    korvane::testbed::relay_node::QuicRelayOptions options;
    options.node.seed = seed;
    options.node.address = address->to_string();
    options.node.assignment = korvane::testbed::relay_node::test_bandwidth_assignment();
    options.bind = *address;
    auto relay = korvane::testbed::relay_node::QuicRelay::start(std::move(options));
    if (!relay) {
        std::fprintf(stderr, "korvane-test-relay: %s\n", korvane::testbed::relay::message(relay.error()).c_str());
        return 1;
    }
    std::printf("identity %s\nport %u\n", (*relay)->node().identity_text().c_str(),
                static_cast<unsigned>((*relay)->address().port()));
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    return 0;
}
