// How transfers end: the final frame and its repetitions, how long an ended
// transfer stays in the table, and the endings that come from the peer set.
#include "support/engine_fixture.hpp"

namespace korvane::corvat::file_transfer::context {
namespace {

using namespace std::chrono_literals;
namespace transfer = relay::api::transfer;

// An ending shows in three places: the Refuse or Stop frames sent, the table entry with its final
// state and code, and the finishing set, which holds a transfer while its final frame is still
// being repeated.
class TransferEndings : public test_support::EngineFixture {};

TEST_F(TransferEndings, ARefusedOfferIsToldThreeTimesTheResendIntervalApartAndForgottenAfterTheRetention) {
    const TransferId offered = offer_from("bob", 1);
    ASSERT_TRUE(engine().refuse_offer("bob", offered, 3));
    harness_.settle();
    // Read after settle, when the engine has handled the refusal; the retention is measured from
    // here.
    const platform::runtime::Instant refused_at = harness_.clock().now();
    EXPECT_TRUE(engine().transfers().finishing.contains(offered));

    harness_.run_for(10s);
    std::vector<platform::runtime::Instant> told;
    for (const auto& frame : harness_.captured())
        if (const auto* refuse = std::get_if<transfer::Refuse>(&frame.payload)) {
            EXPECT_EQ(refuse->reason, 3);
            told.push_back(frame.at);
        }
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[1] - told[0], 2s);
    EXPECT_EQ(told[2] - told[1], 2s);
    EXPECT_FALSE(engine().transfers().finishing.contains(offered));

    auto shown = entry(offered);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->state, state_code::kRefused);
    EXPECT_EQ(shown->final_code, 3);
    // Ten seconds have run, so this adds 109.999 s and stops 1 ms short of 120 s; the next 2 ms
    // cross it.
    harness_.run_for(refused_at + 120s - harness_.clock().now() - 1ms);
    EXPECT_TRUE(entry(offered));
    harness_.run_for(2ms);
    EXPECT_FALSE(entry(offered));
}

TEST_F(TransferEndings, StoppingAnOfferNeverAcceptedRefusesItWithCodeZero) {
    const TransferId offered = offer_from("bob", 1);
    ASSERT_TRUE(engine().stop_transfer("bob", offered));
    // Shorter than the two-second resend interval, so just the first refusal is seen.
    harness_.run_for(100ms);
    auto shown = entry(offered);
    EXPECT_EQ(shown->state, state_code::kRefused);
    EXPECT_EQ(shown->final_code, 0);
    auto refusals = sent_to<transfer::Refuse>("bob");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].second.reason, 0);
}

TEST_F(TransferEndings, APeerLeavingTheSetStopsItsTransfersWithTheSetsReason) {
    const TransferId from_bob = offer_from("bob", 1);
    const TransferId from_carol = offer_from("carol", 2);
    auto to_bob = engine().offer_file_to_peer("bob", source());
    ASSERT_TRUE(to_bob);
    harness_.run_for(100ms);

    // The new set replaces the old one whole: bob loses his transfers in both directions, carol
    // keeps hers. Bob's offer was never accepted, yet it ends with a Stop, where stop_transfer
    // would have refused it.
    engine().replace_transfer_peers(std::make_shared<const TransferPeerSet>(TransferPeerSet{"carol"}), 3);
    harness_.run_for(100ms);

    for (const TransferId& transfer : {from_bob, *to_bob}) {
        auto shown = entry(transfer);
        EXPECT_EQ(shown->state, state_code::kStopped);
        EXPECT_EQ(shown->final_code, 3);
    }
    EXPECT_EQ(entry(from_carol)->state, state_code::kIncomingOffered);
    auto stops = sent_to<transfer::Stop>("bob");
    ASSERT_EQ(stops.size(), 2u);
    for (const auto& [transfer, stop] : stops)
        EXPECT_EQ(stop.reason, 3);
    EXPECT_EQ(engine().table()->outgoing, 0u);
    // Bob is out of the set: what he sends now goes unheard.
    harness_.inject("bob", kAlice, from_bob, transfer::Ack{0, {}, 64});
    // A late Ack from a peer in the set can bring the final frame again, so the unchanged count
    // shows this one was ignored. The next resend is not yet due.
    harness_.run_for(100ms);
    EXPECT_EQ(sent_to<transfer::Stop>("bob").size(), 2u);
}

TEST_F(TransferEndings, AnOfferWhosePeerLeftBeforeTheTaskTookItEndsWithoutAFrame) {
    // The harness does not run between this call and the change of the set, so the command is
    // still queued when bob leaves.
    auto offered = engine().offer_file_to_peer("bob", source());
    ASSERT_TRUE(offered);
    // The peer set is served before the queued command.
    engine().replace_transfer_peers(std::make_shared<const TransferPeerSet>(TransferPeerSet{"carol"}), 6);
    harness_.run_for(1s);

    auto shown = entry(*offered);
    EXPECT_EQ(shown->state, state_code::kStopped);
    EXPECT_EQ(shown->final_code, 6);
    // A count left behind would go on using up a place for an offer that is over.
    EXPECT_EQ(engine().table()->outgoing, 0u);
    EXPECT_TRUE(engine().table()->outgoing_by_peer.empty());
    EXPECT_TRUE(harness_.captured().empty());
}

}  // namespace
}  // namespace korvane::corvat::file_transfer::context
