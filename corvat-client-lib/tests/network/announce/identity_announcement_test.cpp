// The identity route announcement without a relay to confirm it: its error
// texts, a pass for an unregistered identity or with no relay connected,
// and an announcement task that waits for a relay and ends at once when its
// identity is unregistered.
#include "corvat/network/announce/identity_announcement.hpp"

#include <gtest/gtest.h>

#include "corvat/network/local_identities.hpp"
#include "support/network_manager_fixture.hpp"

namespace korvane::corvat::network::announce {
namespace {

using test::NetworkManagerTest;

TEST(AnnouncementError, DisplayAndDiagnosticForms) {
    using Kind = AnnouncementError::Kind;
    const std::vector<std::tuple<AnnouncementError, std::string, std::string>> rows{
        {{Kind::NotRegistered}, "identity is not registered", "NotRegistered"},
        {{Kind::IdentityChanged}, "identity changed during relay authentication", "IdentityChanged"},
        {{Kind::RelayRefused, "relay-a:443", "relay handshake response timed out"},
         "relay relay-a:443 did not confirm identity route: relay handshake response timed out",
         "RelayRefused { relay: \"relay-a:443\", error: \"relay handshake response timed out\" }"},
    };
    for (const auto& [error, text, debug] : rows) {
        EXPECT_EQ(error.message(), text);
        EXPECT_EQ(error.debug_form(), debug);
    }
}

TEST_F(NetworkManagerTest, APassNeedsARegisteredIdentityAndCountsNoRelayWhileNoneIsConnected) {
    const std::string key = test::identity_starting_with('B')->text();
    const auto unregistered = rt_.block_on(announce_identity_on_relays(manager_, key));
    ASSERT_TRUE(unregistered);
    EXPECT_EQ(*unregistered, std::unexpected(AnnouncementError{AnnouncementError::Kind::NotRegistered}));
    add_identity(test::identity_starting_with('B'));
    const auto alone = rt_.block_on(announce_identity_on_relays(manager_, key));
    ASSERT_TRUE(alone);
    EXPECT_EQ(*alone, 0u);
}

TEST_F(NetworkManagerTest, AWaitingAnnouncementEndsAtOnceWhenItsIdentityIsUnregistered) {
    auto listener = std::make_shared<test::RecordingListener>();
    const std::string key = add_identity(test::identity_starting_with('C'), listener);
    const std::size_t before = rt_.handle().live_tasks();
    start_identity_announcement(manager_, key);
    run_events();
    EXPECT_EQ(listener->events(), std::vector<events::NetworkEvent>{events::AnnouncementStarted{}});
    EXPECT_EQ(rt_.handle().live_tasks(), before + 1) << "waiting for a relay";
    EXPECT_TRUE(manager_->pending_announcements.contains(key));

    unregister_local_identity(*manager_, key);
    run_events();
    EXPECT_EQ(rt_.handle().live_tasks(), before);
}

}  // namespace
}  // namespace korvane::corvat::network::announce
