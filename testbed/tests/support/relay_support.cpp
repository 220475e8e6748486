/*
 * Starts relays and clients for tests, turning a failed start into a recorded test failure and a
 * null pointer, which the caller must check before use.
 */
#include "support/relay_support.hpp"

namespace korvane::testbed::test {

std::vector<fixture::Place> places() {
    std::vector<fixture::Place> out{fixture::Place::Ipv4Loopback, fixture::Place::Ipv6Loopback};
    if (net::can_make_network_namespaces()) {
        out.push_back(fixture::Place::Namespace);
    }
    return out;
}

std::unique_ptr<fixture::RelayFixture> start_relay(server::Scenario scenario, fixture::Place place,
                                                   std::optional<fixture::ProxySettings> proxy) {
    auto made = fixture::RelayFixture::start({place, std::move(scenario), std::move(proxy)});
    // An ASSERT would not compile here, as it returns no value.
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
}

std::unique_ptr<client::Ngtcp2Client> connect(const fixture::RelayFixture& relay) {
    auto made = client::Ngtcp2Client::connect(relay.client_options());
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
}

std::vector<std::uint8_t> bytes_of(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size);
    // The +1 starts seed 0 at state 1, since xorshift never leaves zero. From 1 the shifts give
    // 0x2001, then 0x2041, and the last leaves the low byte alone, so the first byte is 0x41.
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (auto& byte : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<std::uint8_t>(state);
    }
    return out;
}

}  // namespace korvane::testbed::test
