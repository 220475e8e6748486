// The identity route announcement on two level-2 test relays on UDP
// loopback that the pool connected: a late identity confirmed on both or on
// the one that still answers, and an announcement every relay refuses,
// which posts once and waits for the next relay connection.
// First: it sets the diagnostics the runtime's headers need.
#include "support/relay_pool_channel_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <thread>

#include "corvat/network/announce/identity_announcement.hpp"
#include "corvat/network/texts/short_text.hpp"

namespace korvane::corvat::test {
namespace {

using namespace std::chrono_literals;
using network::announce::announce_identity_on_relays;

TEST_F(RelayPoolChannelTest, APassCountsTheRelaysThatConfirmedALateIdentity) {
    ASSERT_EQ(relays_.size(), 2u);
    make_manager();
    add_identity(50);
    ASSERT_TRUE(connect_both()) << ::testing::PrintToString(logs());

    struct Row {
        std::uint32_t identity;
        bool second_refuses;
        std::size_t confirmed;
    };
    for (const Row& row : {Row{51, false, 2}, Row{52, true, 1}}) {
        SCOPED_TRACE(row.identity);
        node(1).set_answer_script(row.second_refuses ? testbed::relay_node::AnswerScript(refuse) : nullptr);
        const std::string late = add_identity(row.identity);
        const auto announced = runtime_.block_on(announce_identity_on_relays(manager_, late));
        ASSERT_TRUE(announced && *announced) << (announced && !*announced ? (*announced).error().message() : "");
        EXPECT_EQ(**announced, row.confirmed);
        EXPECT_EQ(links(late, node(0).identity_text()), 1u);
        EXPECT_EQ(links(late, node(1).identity_text()), row.second_refuses ? 0u : 1u);
        const std::string refused =
            fmt::format("Relay {} did not confirm identity route: relay handshake response is empty", address(1));
        const std::size_t refusals = row.second_refuses ? 1 : 0;
        EXPECT_TRUE(eventually([&] { return count_logs(refused) == refusals; })) << ::testing::PrintToString(logs());
    }
}

TEST_F(RelayPoolChannelTest, AnAnnouncementEveryRelayRefusesWaitsForTheNextConnection) {
    ASSERT_EQ(relays_.size(), 2u);
    make_manager();
    add_identity(53);
    ASSERT_TRUE(connect_both()) << ::testing::PrintToString(logs());
    // Each relay's receiver has handled the notice of the relay itself, so
    // no stream of the relays is in work when the tasks are counted.
    ASSERT_TRUE(eventually([&] {
        return std::ranges::count_if(
                   logs(), [](const std::string& line) { return line.starts_with("Peer JOINED: Relay "); }) == 2;
    })) << ::testing::PrintToString(logs());
    node(0).set_answer_script(refuse);
    node(1).set_answer_script(refuse);
    const std::string late = add_identity(54);
    // A reader of a notice may still be ending after its line was posted:
    // count once the number holds still.
    std::size_t tasks = runtime_.handle().live_tasks();
    ASSERT_TRUE(eventually([&] {
        const std::size_t before = tasks;
        std::this_thread::sleep_for(20ms);
        tasks = runtime_.handle().live_tasks();
        return tasks == before;
    }));
    network::announce::start_identity_announcement(manager_, late);

    // The pass tries both relays in address order; the last refusal stands.
    const std::string failed = fmt::format(
        "Identity route announcement failed for {}: relay {} did not confirm identity route: relay handshake "
        "response is empty",
        network::texts::short_text_prefix(late), std::max(address(0), address(1)));
    ASSERT_TRUE(eventually([&] { return count_logs(failed) == 1; })) << ::testing::PrintToString(logs());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count_logs(failed), 1u) << "one pass, then it waits";
    EXPECT_TRUE(manager_->pending_announcements.contains(late));
    EXPECT_TRUE(eventually([&] { return runtime_.handle().live_tasks() == tasks + 1; }))
        << runtime_.handle().live_tasks() << " tasks, " << tasks << " before the announcement";

    // The next connection: the first relay's is lost, and once the period
    // allows the pool connects it again and confirms the identity there.
    node(0).set_answer_script(nullptr);
    connection_of(0)->channel_view.transport->close();
    clock_->advance(60s);
    step();
    ASSERT_TRUE(eventually([&] { return idle() && !manager_->pending_announcements.contains(late); }))
        << ::testing::PrintToString(logs());
    EXPECT_EQ(links(late, node(0).identity_text()), 1u);
    EXPECT_TRUE(eventually([&] { return runtime_.handle().live_tasks() == tasks; })) << "the task ended";
    EXPECT_EQ(count_logs(failed), 1u);
}

}  // namespace
}  // namespace korvane::corvat::test
