// Helpers the testbed's own tests share: starting a relay fixture (failing
// the test when it cannot), the places a test runs in, and byte strings.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "testbed/fixture/relay_fixture.hpp"

namespace korvane::testbed::test {

// The places every host offers, and a namespace when this process may make one.
std::vector<fixture::Place> places();

std::unique_ptr<fixture::RelayFixture> start_relay(server::Scenario scenario = {},
                                                   fixture::Place place = fixture::Place::Ipv4Loopback,
                                                   std::optional<fixture::ProxySettings> proxy = std::nullopt);

std::unique_ptr<client::Ngtcp2Client> connect(const fixture::RelayFixture& relay);

// `size` bytes that differ from one offset to the next, from `seed`.
std::vector<std::uint8_t> bytes_of(std::size_t size, std::uint64_t seed);

}  // namespace korvane::testbed::test
