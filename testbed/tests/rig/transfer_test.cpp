// A file moved from the client host to home-host by two korvane-transfer-peer
// processes through korvane-test-relay in the relay host, over the rig's
// routed links: through one relay that both ends attach to, and through two
// linked relays, each end attached to one, over two-hop circuits. `b3sum`
// compares what arrived with the source.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/rig_support.hpp"
#include "testbed/rig/rig.hpp"
#include "testbed/rig/standard_hosts.hpp"

namespace korvane::testbed::rig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kFileSize = 16u << 20;
// The payload of one file-transfer chunk (the relay protocol's
// `kFileChunkBytes`).
constexpr std::uint64_t kChunkBytes = 49'152;
// A transfer of 16 MiB between two programs built with the sanitizers, on
// a machine shared with other builds.
constexpr std::chrono::seconds kTransferLimit{300};

struct Route {
    const char* name;
    std::size_t relays;
};

class EndToEndTransfer : public ::testing::TestWithParam<Route> {};

TEST_P(EndToEndTransfer, SixteenMebibytesArriveWhole) {
    if (const auto why = Rig::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const Route& route = GetParam();
    auto rig = Rig::start(standard_topology(), test::fail_the_test());
    ASSERT_TRUE(rig);
    const auto relays = start_test_relays(*rig, route.relays);
    ASSERT_TRUE(relays);
    const auto source = rig->folder() / "holiday.bin";
    const auto received = rig->folder() / "received.bin";
    test::write_known_file(source, kFileSize, 96);

    const auto peer_program = built_program("testbed/korvane-transfer-peer");
    const std::string hops = std::to_string(route.relays);
    // The client offers; it learns the receiver's identity on its input.
    auto* offering = rig->host(kClientHost)
                         .start({.name = "offering-peer",
                                 .path = peer_program,
                                 .arguments = {"--relay", relays->relays.front().address, "--hops", hops, "--offer",
                                               source.string()},
                                 .input = true});
    ASSERT_NE(offering, nullptr);
    const auto sender = offering->wait_for_line("identity ", 60s);
    ASSERT_TRUE(sender) << offering->log();
    auto* receiving = rig->host(kHomeHost).start({.name = "receiving-peer",
                                                  .path = peer_program,
                                                  .arguments = {"--relay", relays->relays.back().address, "--hops",
                                                                hops, "--peer", *sender, "--into", received.string()},
                                                  .input = true});
    ASSERT_NE(receiving, nullptr);
    const auto receiver = receiving->wait_for_line("identity ", 60s);
    ASSERT_TRUE(receiver) << receiving->log();
    ASSERT_TRUE(offering->wait_for_line("ready", 120s)) << offering->log();
    ASSERT_TRUE(offering->write_input("peer " + *receiver + "\n"));

    const std::string size = std::to_string(kFileSize);
    EXPECT_EQ(receiving->wait_for_line("offered ", 120s), size) << receiving->log();
    EXPECT_EQ(receiving->wait_for_line("completed ", kTransferLimit), size) << receiving->log();
    EXPECT_EQ(offering->wait_for_line("completed ", 60s), size) << offering->log();
    // Both seen the end: their inputs close and each exits.
    for (Program* peer : {receiving, offering}) {
        peer->close_input();
        const auto end = peer->wait(60s);
        ASSERT_TRUE(end) << peer->log();
        EXPECT_EQ(end->text(), "exit status 0") << peer->log();
    }
    ASSERT_TRUE(fs::exists(received));
    EXPECT_EQ(fs::file_size(received), kFileSize);
    EXPECT_EQ(test::b3sum(received), test::b3sum(source));

    // Every chunk went through the relays as the route says: with two, from
    // the client's relay across the link to home-host's.
    EXPECT_TRUE(relays->program->stop().process.clean());
    const auto counts = relays->program->wait_for_lines("forwarded ", route.relays, 10s);
    ASSERT_EQ(counts.size(), route.relays) << relays->program->log();
    std::size_t forwarded = 0;
    std::size_t linked = 0;
    ASSERT_EQ(std::sscanf(counts.front().c_str(), "%zu linked %zu", &forwarded, &linked), 2) << counts.front();
    EXPECT_GT(forwarded, kFileSize / kChunkBytes);
    if (route.relays == 1) {
        EXPECT_EQ(linked, 0u);
    } else {
        EXPECT_GT(linked, kFileSize / kChunkBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, EndToEndTransfer,
                         ::testing::Values(Route{"one_relay", 1}, Route{"two_linked_relays", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::testbed::rig
