// The peer-session manager's answering side and its view of the sessions
// in force, with every control carried as a signed command-37 envelope:
// the refusals of controls, a repeated challenge request, an establishment
// bound to the peer who asked for the challenge, and which session objects
// are still valid for sending.
#include "relay/circuit/peer_session_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/session/session_peer_control.hpp"
#include "support/hop_sessions.hpp"
#include "support/peer_session_pair.hpp"

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
using session::Bytes32;
using test::carry_control;
using test::deliver;
using test::PeerEnd;
namespace rt = platform::runtime;

Bytes32 filled(std::uint8_t value) {
    Bytes32 out{};
    out.fill(value);
    return out;
}

std::vector<std::uint8_t> control(std::uint8_t request, const session::PeerSessionControlStep& step) {
    return session::encode_peer_session_control(filled(request), step);
}

// The reply a control from `from` got at `to`, read back; or the refusal.
std::expected<session::PeerSessionControlMessage, std::string> exchange(const PeerEnd& from, const PeerEnd& to,
                                                                        std::vector<std::uint8_t> message) {
    auto reply = deliver(to, carry_control(*from.identity, std::move(message), to.text()));
    if (!reply) return std::unexpected(reply.error());
    if (!*reply) return std::unexpected(std::string("no reply"));
    auto carried = test::open_carried_control(**reply);
    if (!carried) return std::unexpected(carried.error());
    auto read = session::read_peer_session_control(carried->control);
    if (!read) return std::unexpected(session::to_string(read.error()));
    return std::move(*read);
}

struct ManagerTest : ::testing::Test {
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    PeerEnd local{111, clock};
    PeerEnd peer{112, clock};
};

TEST_F(ManagerTest, RefusesControlsItCannotAnswer) {
    const struct {
        const char* name;
        bool from_itself;
        std::vector<std::uint8_t> message;
        std::string refusal;
    } rows[] = {
        {"from the local identity", true, {0xFF}, "Peer session cannot target the local identity"},
        {"over 4,096 bytes", false, std::vector<std::uint8_t>(4097, 0), "Peer session control exceeds its size limit"},
        {"unreadable", false, {1, 2, 3, 4, 5, 6, 7, 8}, "Malformed peer session control"},
        {"a challenge with no set-up", false, control(1, session::PeerSessionChallenge{filled(9)}),
         "Peer session control has an unexpected phase or request"},
        {"a confirmation with no set-up", false, control(1, session::PeerSessionConfirmation{filled(9)}),
         "Peer session control has an unexpected phase or request"},
        {"an establishment with no challenge", false,
         control(1, session::PeerSessionEstablishment{std::vector<std::uint8_t>(64, 1)}),
         "No matching pending session challenge exists"},
    };
    for (const auto& row : rows) {
        const PeerEnd& from = row.from_itself ? local : peer;
        const auto answered = exchange(from, local, row.message);
        EXPECT_EQ(answered ? std::string("answered") : answered.error(), row.refusal) << row.name;
    }
    EXPECT_EQ(local.manager->registry->state.entry_count, 0u);
}

TEST_F(ManagerTest, ARepeatedChallengeRequestGetsTheSameChallenge) {
    const auto first = exchange(peer, local, control(1, session::PeerSessionRequest{}));
    ASSERT_TRUE(first) << first.error();
    const auto* challenge = std::get_if<session::PeerSessionChallenge>(&first->step);
    ASSERT_TRUE(challenge);
    EXPECT_EQ(first->request_id, filled(1));
    const auto again = exchange(peer, local, control(1, session::PeerSessionRequest{}));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(std::get<session::PeerSessionChallenge>(again->step).challenge, challenge->challenge);
}

// The registry files a challenge under the identity that asked for it, as
// its envelope proved it; another peer cannot answer it, even with the
// request id and the challenge in hand.
TEST_F(ManagerTest, AnEstablishmentCountsOnlyForThePeerWhoAskedForTheChallenge) {
    const PeerEnd intruder(113, clock);
    const auto asked = exchange(peer, local, control(1, session::PeerSessionRequest{}));
    ASSERT_TRUE(asked) << asked.error();
    const Bytes32 challenge = std::get<session::PeerSessionChallenge>(asked->step).challenge;
    const session::SessionBindingParameters binding{0, peer_session_context().second};
    const auto answer_of = [&](const PeerEnd& signer) {
        auto initiated = session::build_session_establishment(*signer.identity, local.identity->public_key(), binding,
                                                              challenge, kOutgoingPeerSessionLifetime, clock->now());
        EXPECT_TRUE(initiated);
        return control(1, session::PeerSessionEstablishment{initiated->certificate});
    };
    EXPECT_EQ(exchange(intruder, local, answer_of(intruder)).error(), "No matching pending session challenge exists");
    EXPECT_EQ(exchange(intruder, local, answer_of(peer)).error(), "No matching pending session challenge exists");

    const auto confirmed = exchange(peer, local, answer_of(peer));
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_TRUE(std::holds_alternative<session::PeerSessionConfirmation>(confirmed->step));
    EXPECT_EQ(local.manager->registry->sessions.size(), 1u);
}

TEST_F(ManagerTest, OnlyThePeersCurrentUsableSessionIsValid) {
    const std::string name = peer.text();
    const auto older = test_support::hop_session(clock->now(), 600s);
    const auto newer = test_support::hop_session(clock->now(), 600s);
    const auto spent = test_support::hop_session(clock->now(), 600s, session::kSessionSequenceLimit);
    EXPECT_FALSE(drop_peer_session(*local.manager, name).value());

    local.manager->sessions.insert(name, older);
    EXPECT_TRUE(peer_session_still_valid(*local.manager, name, older));
    local.manager->sessions.insert(name, newer);
    EXPECT_FALSE(peer_session_still_valid(*local.manager, name, older)) << "replaced by a newer one";
    EXPECT_TRUE(peer_session_still_valid(*local.manager, name, newer));
    EXPECT_EQ(peer_session_expiry(*local.manager, name), newer->expiry());
    clock->advance(600s);
    EXPECT_FALSE(peer_session_still_valid(*local.manager, name, newer)) << "expired";
    EXPECT_EQ(peer_session_expiry(*local.manager, name), std::nullopt);

    local.manager->sessions.insert(name, spent);
    EXPECT_FALSE(peer_session_still_valid(*local.manager, name, spent)) << "its counter reached 2^22";
    EXPECT_EQ(usable_peer_session(*local.manager, name), nullptr);
    EXPECT_TRUE(drop_peer_session(*local.manager, name).value());
    EXPECT_TRUE(local.manager->sessions.empty());
}

}  // namespace
}  // namespace korvane::relay::circuit
