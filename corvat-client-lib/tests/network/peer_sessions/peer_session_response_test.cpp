// The answering tasks of inbound peer-session control and the control send
// below them, on a manager without relays and on a manual clock: a reply
// needs the current registration and one of 32 permits; a reply whose
// route never comes is reported once, as timed out when its route wait
// takes the whole 10 s, as the route error when the wait is shorter; a
// registration that changes ends the reply without a word; an identity
// that is not registered gets "Peer session state is unavailable" from the
// control send, and a failed initiator send leaves no route evidence.
#include "corvat/network/peer_sessions/peer_session_response.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/peer_sessions/control_send.hpp"
#include "support/network_manager_fixture.hpp"
#include "support/relay_channel_fixture.hpp"

namespace korvane::corvat::network::peer_sessions {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using test::NetworkManagerTest;

class PeerSessionResponseTest : public NetworkManagerTest {
protected:
    // A manager whose circuit set-up time-out is `verify_timeout_secs`.
    void remake(std::uint64_t verify_timeout_secs) {
        manager_ = create_network_manager(test::test_network_options(verify_timeout_secs), rt_.handle(), clock_);
        listeners_.clear();
        local_key_ = add_identity(local_);
    }

    void SetUp() override { remake(30); }

    std::shared_ptr<relay::circuit::PeerSessionManager> token() {
        return identity_peer_sessions(*manager_, local_key_);
    }
    bool spawn() { return spawn_peer_session_response(manager_, local_key_, token(), {1, 2, 3}, peer_->text()); }

    std::vector<std::string> failures() const {
        std::vector<std::string> reported;
        for (const auto& line : listeners_.back()->logs())
            if (line.starts_with("Peer session response failed: ")) reported.push_back(line);
        return reported;
    }

    std::size_t free_permits() const { return manager_->peer_response_permits.available_permits(); }

    std::shared_ptr<const relay::crypto::IdentityKey> local_ = test::identity_starting_with('a');
    std::shared_ptr<const relay::crypto::IdentityKey> peer_ = test::identity_starting_with('p');
    std::string local_key_;
};

TEST_F(PeerSessionResponseTest, RepliesNeedTheCurrentRegistrationAndOneOfThirtyTwoPermits) {
    EXPECT_FALSE(spawn_peer_session_response(manager_, "unknown", token(), {1}, peer_->text()));
    EXPECT_FALSE(spawn_peer_session_response(manager_, local_key_, nullptr, {1}, peer_->text()));

    for (std::size_t n = 0; n < kPeerResponsePermits; ++n) {
        ASSERT_TRUE(spawn()) << n;
    }
    run_events();
    EXPECT_EQ(free_permits(), 0u) << "32 replies wait for a route";
    EXPECT_FALSE(spawn()) << "the 33rd";
    EXPECT_EQ(manager_->peer_response_tasks.size(), kPeerResponsePermits);

    const auto old_token = token();
    add_identity(local_);
    EXPECT_FALSE(spawn_peer_session_response(manager_, local_key_, old_token, {1}, peer_->text()))
        << "made for the older registration";
    run_events();
    EXPECT_EQ(free_permits(), kPeerResponsePermits) << "the replies of the ended registration stopped";
    EXPECT_TRUE(failures().empty());
}

TEST_F(PeerSessionResponseTest, AReplyWhoseRouteWaitTakesTheWholeTenSecondsIsReportedAsTimedOut) {
    ASSERT_TRUE(spawn());
    run_events();
    clock_->advance(9'999ms);
    run_events();
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ(free_permits(), kPeerResponsePermits - 1);
    clock_->advance(1ms);
    run_events();
    EXPECT_EQ(failures(), std::vector<std::string>{"Peer session response failed: peer session response timed out"});
    EXPECT_EQ(free_permits(), kPeerResponsePermits);
}

TEST_F(PeerSessionResponseTest, AShorterRouteWaitReportsTheTransportFailureWithTheRouteError) {
    remake(3);
    ASSERT_TRUE(spawn());
    run_events();
    clock_->advance(3s);
    run_events();
    const auto reported = failures();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_TRUE(reported[0].starts_with("Peer session response failed: Peer session transport failed: "))
        << reported[0];
    EXPECT_EQ(free_permits(), kPeerResponsePermits);
}

TEST_F(PeerSessionResponseTest, UnregisteringEndsAWaitingReplyWithoutAReport) {
    ASSERT_TRUE(spawn());
    run_events();
    unregister_local_identity(*manager_, local_key_);
    run_events();
    EXPECT_EQ(free_permits(), kPeerResponsePermits);
    clock_->advance(10s);
    run_events();
    EXPECT_TRUE(failures().empty());
}

TEST_F(PeerSessionResponseTest, TheControlSendOfAnUnregisteredIdentityIsStateUnavailableAndLeavesNoEvidence) {
    const auto unknown = rt_.block_on(send_peer_session_control(manager_, "unknown", peer_->text(), {1}, false));
    ASSERT_TRUE(unknown);
    ASSERT_FALSE(*unknown);
    EXPECT_EQ(to_string(unknown->error()), "Peer session state is unavailable");

    remake(1);
    auto sending = rt_.spawn(send_peer_session_control(manager_, local_key_, peer_->text(), {1}, false));
    run_events();
    clock_->advance(1s);
    const auto joined = rt_.block_on(sending.join());
    ASSERT_TRUE(joined && *joined);
    const auto& failed = **joined;
    ASSERT_FALSE(failed);
    EXPECT_TRUE(to_string(failed.error()).starts_with("Peer session transport failed: ")) << to_string(failed.error());
    EXPECT_EQ(manager_->route_evidence->size(), 0u);
}

}  // namespace
}  // namespace korvane::corvat::network::peer_sessions
