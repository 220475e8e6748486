/*
 * Echoes 16 MiB through a proxy that loses, repeats and delays datagrams both ways, and checks
 * that QUIC still delivers the bytes intact.
 */
#include "testbed/proxy/impairment_proxy.hpp"

#include <gtest/gtest.h>

#include "support/relay_support.hpp"

namespace korvane::testbed::proxy {
namespace {

using namespace std::chrono_literals;

TEST(ImpairmentProxy, A16MiBEchoThroughLossReorderingAndDuplicationArrivesByteExact) {
    Impairment impaired;
    impaired.loss = 0.01;
    impaired.duplicate = 0.01;
    impaired.reorder = 0.02;
    impaired.reorder_delay = 2ms;
    impaired.delay = 1ms;
    auto relay = test::start_relay({}, fixture::Place::Ipv4Loopback, fixture::ProxySettings{impaired, impaired, 11});
    ASSERT_TRUE(relay);
    auto client = test::connect(*relay);
    ASSERT_TRUE(client);
    const auto bytes = test::bytes_of(16u << 20, 12);
    const auto echoed = client->exchange(bytes, 120s);
    ASSERT_TRUE(echoed) << echoed.error();
    // Compared as a bool, so a failure does not print megabytes of data.
    EXPECT_TRUE(*echoed == bytes);

    // Without these counts the test could pass with no impairment at all. Each direction must show
    // its own.
    for (const Direction direction : {Direction::ToTarget, Direction::ToClient}) {
        const ImpairmentCounts counts = relay->proxy()->counts(direction);
        EXPECT_GT(counts.lost, 0u);
        EXPECT_GT(counts.duplicated, 0u);
        EXPECT_GT(counts.reordered, 0u);
        EXPECT_EQ(counts.send_failed, 0u);
    }
}

}  // namespace
}  // namespace korvane::testbed::proxy
