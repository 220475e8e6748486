// Frames from peers reaching an engine: offers taken up or refused, late
// frames of ended transfers, frames that fail their checks, and frames that
// name transfers of other peers.
#include "relay/schema/generated/file_transfer_generated.h"
#include "support/engine_fixture.hpp"

namespace korvane::corvat::file_transfer::context {
namespace {

using namespace std::chrono_literals;
using test_support::filled_id;
namespace transfer = relay::api::transfer;
namespace fb = relay::schema::file_transfer;

// The tests play the peers: they inject frames addressed to alice, move the clock, and judge the
// engine by its table and the frames it sends. offer_from has the engine take the offer before it
// returns, so the table can be checked at once.
class FrameDispatch : public test_support::EngineFixture {};

// An offer frame as an encoder that checks nothing would write it.
std::vector<std::uint8_t> raw_offer(const TransferId& id, std::uint16_t version, const std::string& name,
                                    std::uint64_t size, std::uint32_t chunk_count) {
    flatbuffers::FlatBufferBuilder b;
    // FlatBuffers cannot build a vector or table inside one still being built, so the id and the
    // offer are finished first and the frame refers to them by offset.
    const auto transfer_id = b.CreateVector(id.data(), id.size());
    const auto offer = fb::CreateOfferDirect(b, name.c_str(), nullptr, size, relay::api::kFileChunkBytes, chunk_count);
    const auto root = fb::CreateFileTransferFrame(b, version, transfer_id, fb::TransferPayload::Offer, offer.Union());
    fb::FinishFileTransferFrameBuffer(b, root);
    // Copies the bytes out, since the builder frees its buffer on return.
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Two limits are at work: eight offers waiting in all and two transfers per peer. Four peers with
// two offers each reach both, using ids 1 to 8.
TEST_F(FrameDispatch, TheNinthWaitingOfferIsRefusedOnceWithReasonOneUntilOneIsAnswered) {
    std::vector<TransferId> waiting;
    std::uint8_t n = 1;
    for (const char* peer : {"bob", "carol", "dave", "erin"})
        for (int i = 0; i < 2; ++i)
            waiting.push_back(offer_from(peer, n++));
    EXPECT_EQ(alice_.observer->offers.size(), 8u);

    const TransferId ninth = offer_from("frank", 50);
    // Long enough to show repetitions: a refusal made through refuse_offer goes out three times
    // within five seconds, this one once.
    harness_.run_for(10s);
    auto refusals = sent_to<transfer::Refuse>("frank");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].first, ninth);
    EXPECT_EQ(refusals[0].second.reason, reason::kTooManyTransfers);
    // The application never saw it.
    EXPECT_FALSE(entry(ninth));

    // Declining one makes room, but not for a third transfer of one peer.
    ASSERT_TRUE(engine().refuse_offer("carol", waiting[2], 0));
    // The decline must take effect first. Seven offers then wait, so bob's third can only fail on
    // the limit per peer, and frank's takes the eighth place.
    harness_.settle();
    const TransferId third = offer_from("bob", 51);
    EXPECT_FALSE(entry(third));
    const TransferId room = offer_from("frank", 52);
    ASSERT_TRUE(entry(room));
    EXPECT_EQ(entry(room)->state, state_code::kIncomingOffered);
    harness_.run_for(1s);
    auto to_bob = sent_to<transfer::Refuse>("bob");
    ASSERT_EQ(to_bob.size(), 1u);
    EXPECT_EQ(to_bob[0].first, third);
    EXPECT_EQ(to_bob[0].second.reason, reason::kTooManyTransfers);
    // Taken-up offers were answered with OfferReceived.
    EXPECT_EQ(sent_to<transfer::OfferReceived>("frank").size(), 1u);
}

TEST_F(FrameDispatch, OffersAreRefusedWithReasonFourWhileReceivingIsOff) {
    engine().set_receive_enabled(false);
    // Lets the engine take up the switch before the offer arrives.
    harness_.settle();
    const TransferId off = offer_from("bob", 1);
    engine().set_receive_enabled(true);
    harness_.settle();
    const TransferId on = offer_from("bob", 2);
    harness_.run_for(100ms);
    auto refusals = sent_to<transfer::Refuse>("bob");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].first, off);
    EXPECT_EQ(refusals[0].second.reason, reason::kNotAccepting);
    EXPECT_TRUE(entry(on));
}

TEST_F(FrameDispatch, ALateAckGetsTheFinalFrameAgainAndALateStopGetsNothing) {
    const TransferId refused = offer_from("bob", 1);
    ASSERT_TRUE(engine().refuse_offer("bob", refused, 3));
    // The refusal goes out three times, two seconds apart. Five seconds see the last of them, so a
    // fourth can only be the answer to the late Ack.
    harness_.run_for(5s);
    ASSERT_EQ(sent_to<transfer::Refuse>("bob").size(), 3u);

    harness_.inject("bob", kAlice, refused, transfer::Ack{0, {}, 64});
    harness_.run_for(100ms);
    auto refusals = sent_to<transfer::Refuse>("bob");
    ASSERT_EQ(refusals.size(), 4u);
    EXPECT_EQ(refusals.back().second.reason, 3);

    harness_.inject("bob", kAlice, refused, transfer::Stop{0});
    harness_.inject("bob", kAlice, refused, transfer::Verdict{std::nullopt});
    harness_.run_for(100ms);
    EXPECT_EQ(sent_to<transfer::Refuse>("bob").size(), 4u);

    // A transfer the peer itself ended has no final frame to repeat.
    const TransferId stopped = offer_from("bob", 2);
    harness_.inject("bob", kAlice, stopped, transfer::Stop{0});
    harness_.run_for(100ms);
    EXPECT_EQ(entry(stopped)->state, state_code::kStopped);
    // Counts frames of every type, so an answer other than a Refuse would show too.
    const std::size_t sent = harness_.captured().size();
    harness_.inject("bob", kAlice, stopped, transfer::Ack{0, {}, 64});
    harness_.run_for(100ms);
    EXPECT_EQ(harness_.captured().size(), sent);
}

TEST_F(FrameDispatch, AGarbledOfferIsRefusedByWhatIsWrongAndGarbageIsNot) {
    const struct {
        const char* what;
        std::vector<std::uint8_t> frame;
        // The code the Refuse must carry. Row i uses filled_id(i + 1), which the check loop relies
        // on, so a new row needs the next id.
        std::uint8_t reason;
    } rows[] = {
        {"unsupported version", raw_offer(filled_id(1), 2, "a.txt", 10, 1), 8},
        {"file too large", raw_offer(filled_id(2), 1, "a.txt", (std::uint64_t{4} << 30) + 1, 87'382), 2},
        {"inconsistent chunk count", raw_offer(filled_id(3), 1, "a.txt", 10, 2), 7},
        {"control character in the name", raw_offer(filled_id(4), 1, "a\tb", 10, 1), 7},
    };
    for (const auto& row : rows)
        harness_.inject("bob", kAlice, row.frame);
    // FlatBuffers keeps the file identifier in bytes 4 to 7, so a tag stands where one is looked
    // for, but the root offset, 0x5a5a5a5a, points far past the 64 bytes. No transfer id can be
    // read, so a refusal would have nothing to name.
    std::vector<std::uint8_t> garbage(64, 0x5a);
    std::memcpy(garbage.data() + 4, "RLFT", 4);
    harness_.inject("bob", kAlice, garbage);
    harness_.run_for(100ms);

    auto refusals = sent_to<transfer::Refuse>("bob");
    ASSERT_EQ(refusals.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(refusals[i].first, filled_id(static_cast<std::uint8_t>(i + 1))) << rows[i].what;
        EXPECT_EQ(refusals[i].second.reason, rows[i].reason) << rows[i].what;
    }
    EXPECT_EQ(harness_.captured().size(), std::size(rows));
    EXPECT_TRUE(engine().transfers().entries.empty());

    // A garbled offer for a transfer that exists is not answered.
    const TransferId live = offer_from("bob", 9);
    // Version 2 drew reason 8 above for an unknown id. Here a Refuse would name bob's live
    // transfer, so the count stays at four.
    harness_.inject("bob", kAlice, raw_offer(live, 2, "a.txt", 10, 1));
    harness_.run_for(100ms);
    EXPECT_EQ(sent_to<transfer::Refuse>("bob").size(), std::size(rows));
}

TEST_F(FrameDispatch, APeerCannotReachAnotherPeersTransferNorSpeakFromOutsideTheSet) {
    const TransferId bobs = offer_from("bob", 1);
    // Carol names bob's transfer: neither a Stop nor an offer of her own
    // with that identifier changes it.
    harness_.inject("carol", kAlice, bobs, transfer::Stop{0});
    // The clash of ids leaves bob as the entry's peer, shows the observer no second offer, and
    // brings carol no refusal.
    offer_from("carol", 1);
    EXPECT_EQ(entry(bobs)->state, state_code::kIncomingOffered);
    EXPECT_EQ(entry(bobs)->peer, "bob");
    EXPECT_EQ(alice_.observer->offers.size(), 1u);

    // Zed is not in the peer set: his offer is not even refused.
    offer_from("zed", 2);
    harness_.run_for(100ms);
    EXPECT_TRUE(sent_to<transfer::Refuse>("zed").empty());
    EXPECT_TRUE(sent_to<transfer::Refuse>("carol").empty());
    EXPECT_FALSE(entry(filled_id(2)));
}

}  // namespace
}  // namespace korvane::corvat::file_transfer::context
