// The engine handle's operations: what each refuses before it queues a
// command, and what the engine task does with commands around its stop.
#include "support/engine_fixture.hpp"

namespace korvane::corvat::file_transfer::task {
namespace {

using namespace std::chrono_literals;
using io::FileTransferErrorKind;
using test_support::is_open_descriptor;
namespace transfer = relay::api::transfer;
namespace state_code = context::state_code;

// The tests lean on one split: a call on the engine handle checks its arguments and limits and
// answers at once, while the queued command takes effect only when the harness lets the engine
// task run. Whatever is asserted before `settle` or `run_for` is therefore the handle's own work,
// and whatever follows is the task's.
class EngineOperations : public test_support::EngineFixture {};

// Success is reported as `Io`, a kind no test here expects, so an operation that wrongly succeeds
// fails the comparison instead of reading an error that isn't there.
FileTransferErrorKind kind_of(const std::expected<void, FileTransferError>& result) {
    return result ? FileTransferErrorKind::Io : result.error().kind;
}
// The same mapping for operations that return a value, such as the id of a new offer.
template <class T>
FileTransferErrorKind kind_of(const std::expected<T, FileTransferError>& result) {
    return result ? FileTransferErrorKind::Io : result.error().kind;
}

TEST_F(EngineOperations, OffersAreRefusedForUnknownPeersBusyPeersAndBeyondFourAndTheirFilesClosed) {
    // Counted before the first `source()`, so that each descriptor opened for an offer shows up as
    // a difference.
    const std::size_t open_before = test_support::open_descriptor_count();
    EXPECT_EQ(kind_of(engine().offer_file_to_peer("zed", source())), FileTransferErrorKind::UnknownPeer);
    ASSERT_TRUE(engine().offer_file_to_peer("bob", source()));
    ASSERT_TRUE(engine().offer_file_to_peer("bob", source()));
    // Only two offers exist at this point, so the refusal comes from bob's own limit of two and
    // not from the total of four.
    EXPECT_EQ(kind_of(engine().offer_file_to_peer("bob", source())), FileTransferErrorKind::PeerBusy);
    ASSERT_TRUE(engine().offer_file_to_peer("carol", source()));
    ASSERT_TRUE(engine().offer_file_to_peer("carol", source()));
    // Dave has no offers yet, so here it is the total that refuses: two for bob and two for carol
    // make four.
    EXPECT_EQ(kind_of(engine().offer_file_to_peer("dave", source())), FileTransferErrorKind::Capacity);
    // Only the four queued offers hold their files.
    EXPECT_EQ(test_support::open_descriptor_count(), open_before + 4);

    harness_.settle();
    auto table = engine().transfers();
    EXPECT_EQ(table.entries.size(), 4u);
    for (const auto& [id, shown] : table.entries) {
        EXPECT_FALSE(shown.incoming);
        EXPECT_EQ(shown.state, state_code::kOutgoingOffered);
    }
    // The entries are in the table before any Offer frame has gone out; the frames need the clock
    // to move, which `run_for` does next. The counts are unsigned, so a sum of zero means neither
    // peer got one.
    EXPECT_EQ(sent_to<transfer::Offer>("bob").size() + sent_to<transfer::Offer>("carol").size(), 0u);
    harness_.run_for(100ms);
    EXPECT_EQ(sent_to<transfer::Offer>("bob").size(), 2u);

    engine().stop(0);
    harness_.settle();
    EXPECT_EQ(kind_of(engine().offer_file_to_peer("dave", source())), FileTransferErrorKind::Stopped);
    // Back to the starting count: the stop released the four held files, and the offer refused
    // after it closed its own.
    EXPECT_EQ(test_support::open_descriptor_count(), open_before);
}

TEST_F(EngineOperations, AnswersNeedTheirPeerAndTheRightState) {
    auto outgoing = engine().offer_file_to_peer("bob", source());
    ASSERT_TRUE(outgoing);
    auto offered = offer_from("bob", 1);
    ASSERT_EQ(entry(offered)->state, state_code::kIncomingOffered);

    // Another peer's transfer is unknown to that peer.
    EXPECT_EQ(kind_of(engine().accept_offer("carol", offered, sink())), FileTransferErrorKind::UnknownTransfer);
    // Here the peer is right and the id is the unknown part, the reverse of the case above.
    EXPECT_EQ(kind_of(engine().refuse_offer("bob", test_support::filled_id(99), 0)),
              FileTransferErrorKind::UnknownTransfer);
    // The id and the peer match, but the transfer is outgoing, and only an incoming offer can be
    // accepted.
    EXPECT_EQ(kind_of(engine().accept_offer("bob", *outgoing, sink())), FileTransferErrorKind::InvalidState);
    EXPECT_EQ(kind_of(engine().commit_inbound_transfer("bob", offered, true)), FileTransferErrorKind::InvalidState);

    // A refused accept closes its descriptor.
    auto refused_sink = sink();
    // The number is read before the move, and checked straight after the refused call, because a
    // descriptor opened later could take the same number.
    const int fd = refused_sink.get();
    EXPECT_EQ(kind_of(engine().accept_offer("carol", offered, std::move(refused_sink))),
              FileTransferErrorKind::UnknownTransfer);
    EXPECT_FALSE(is_open_descriptor(fd));

    ASSERT_TRUE(engine().accept_offer("bob", offered, sink()));
    // Accepted shows at once, before the task takes the command.
    EXPECT_EQ(entry(offered)->state, state_code::kIncomingReceiving);
    // The task has not run since the first accept, so these two refusals rest on the state the
    // handle itself changed.
    EXPECT_EQ(kind_of(engine().accept_offer("bob", offered, sink())), FileTransferErrorKind::InvalidState);
    EXPECT_EQ(kind_of(engine().refuse_offer("bob", offered, 0)), FileTransferErrorKind::InvalidState);
    harness_.settle();
    EXPECT_EQ(entry(offered)->state, state_code::kIncomingReceiving);
}

TEST_F(EngineOperations, AFileWaitingForItsVerdictCannotBeStoppedOnlyCommitted) {
    // An empty file is whole once the sender's Finish carries the empty digest.
    auto empty = offer_from("bob", 1, 0);
    ASSERT_TRUE(engine().accept_offer("bob", empty, sink()));
    harness_.settle();
    harness_.inject("bob", kAlice, empty, transfer::Finish{test_support::blake3_digest({})});
    ASSERT_TRUE(harness_.run_until([&] { return entry(empty)->state == state_code::kIncomingVerified; }, 5s));
    EXPECT_EQ(alice_.observer->verified, std::vector<context::TransferId>{empty});

    EXPECT_EQ(kind_of(engine().stop_transfer("bob", empty)), FileTransferErrorKind::InvalidState);
    ASSERT_TRUE(engine().commit_inbound_transfer("bob", empty, true));
    harness_.settle();
    auto shown = entry(empty);
    EXPECT_EQ(shown->state, state_code::kCompleted);
    EXPECT_EQ(shown->final_code, 0);
    // The committed Verdict reaches the sender without a stop reason.
    harness_.run_for(100ms);
    auto verdicts = sent_to<transfer::Verdict>("bob");
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(verdicts[0].second.stop_reason, std::nullopt);
}

TEST_F(EngineOperations, AFifthAcceptWaitsForOneOfFourToEnd) {
    std::vector<context::TransferId> offers;
    // Bob gets offers 1 and 2, carol 3 and 4, dave 5. The fifth accept is then dave's first, and
    // only the total of four can refuse it.
    for (std::uint8_t n = 0; n < 5; ++n)
        offers.push_back(offer_from(n < 2 ? "bob" : n < 4 ? "carol" : "dave", n + 1));
    // No `settle` between these accepts and the fifth: an accept counts against the limit as soon
    // as it is queued.
    for (std::size_t i = 0; i < 4; ++i)
        ASSERT_TRUE(engine().accept_offer(i < 2 ? "bob" : "carol", offers[i], sink()));
    auto fifth_sink = sink();
    const int fd = fifth_sink.get();
    EXPECT_EQ(kind_of(engine().accept_offer("dave", offers[4], std::move(fifth_sink))),
              FileTransferErrorKind::Capacity);
    EXPECT_FALSE(is_open_descriptor(fd));

    harness_.settle();
    ASSERT_TRUE(engine().stop_transfer("bob", offers[0]));
    harness_.settle();
    EXPECT_EQ(entry(offers[0])->state, state_code::kStopped);
    // The earlier refusal for capacity left dave's offer open, so the same id can be accepted once
    // a place is free.
    EXPECT_TRUE(engine().accept_offer("dave", offers[4], sink()));
}

TEST_F(EngineOperations, AFullCommandQueueIsCapacityAndLeavesTheEntryAsItWas) {
    auto offered = offer_from("bob", 1);
    // A queued refusal, unlike an accept, doesn't change the entry's state at once, so the same
    // offer can be refused again and again until the slots are full.
    for (std::size_t i = 0; i < context::kCommandSlots; ++i)
        ASSERT_TRUE(engine().refuse_offer("bob", offered, 3));
    EXPECT_EQ(kind_of(engine().refuse_offer("bob", offered, 3)), FileTransferErrorKind::Capacity);
    auto queued_sink = sink();
    const int fd = queued_sink.get();
    EXPECT_EQ(kind_of(engine().accept_offer("bob", offered, std::move(queued_sink))), FileTransferErrorKind::Capacity);
    EXPECT_FALSE(is_open_descriptor(fd));
    EXPECT_EQ(entry(offered)->state, state_code::kIncomingOffered);
    // The accept that found no slot must not keep a place among the accepted transfers either.
    EXPECT_EQ(engine().table()->accepted, 0u);

    // The first refusal ends the offer; the repeats behind it leave its state and code alone.
    harness_.settle();
    auto shown = entry(offered);
    EXPECT_EQ(shown->state, state_code::kRefused);
    EXPECT_EQ(shown->final_code, 3);
}

TEST_F(EngineOperations, AVerdictQueuedBeforeTheStopIsStillAppliedAndOtherCommandsAreNot) {
    auto verified = offer_from("bob", 1, 0);
    ASSERT_TRUE(engine().accept_offer("bob", verified, sink()));
    harness_.settle();
    harness_.inject("bob", kAlice, verified, transfer::Finish{test_support::blake3_digest({})});
    ASSERT_TRUE(harness_.run_until([&] { return entry(verified)->state == state_code::kIncomingVerified; }, 5s));
    auto waiting = offer_from("carol", 2);

    // Queued together, behind the stop: the stop signal wins the next pass.
    ASSERT_TRUE(engine().commit_inbound_transfer("bob", verified, true));
    ASSERT_TRUE(engine().refuse_offer("carol", waiting, 3));
    auto offer = engine().offer_file_to_peer("dave", source());
    ASSERT_TRUE(offer);
    engine().stop(5);
    harness_.run_for(1s);

    EXPECT_EQ(entry(verified)->state, state_code::kCompleted);
    // The refusal was dropped: the offer ended with the engine's reason.
    auto ended = entry(waiting);
    EXPECT_EQ(ended->state, state_code::kStopped);
    EXPECT_EQ(ended->final_code, 5);
    auto never_started = entry(*offer);
    EXPECT_EQ(never_started->state, state_code::kStopped);
    EXPECT_EQ(never_started->final_code, 5);
    EXPECT_EQ(engine().table()->outgoing, 0u);
    // The offer was queued but never begun, so dave hears nothing, while carol, whose offer was
    // known, gets a Stop in place of the refusal.
    EXPECT_TRUE(sent_to<transfer::Offer>("dave").empty());
    EXPECT_TRUE(sent_to<transfer::Refuse>("carol").empty());
    auto stops = sent_to<transfer::Stop>("carol");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].second.reason, 5);
}

TEST_F(EngineOperations, ACommandIsServedBeforeAFrameThatArrivedWithIt) {
    auto offered = offer_from("bob", 1);
    // Both wait when the task next looks: the refusal goes first, and the
    // peer's Stop then finds the transfer ended.
    harness_.inject("bob", kAlice, offered, transfer::Stop{2});
    ASSERT_TRUE(engine().refuse_offer("bob", offered, 3));
    harness_.run_for(100ms);
    auto shown = entry(offered);
    EXPECT_EQ(shown->state, state_code::kRefused);
    EXPECT_EQ(shown->final_code, 3);
}

TEST_F(EngineOperations, ADroppedHandleStopsEveryTransferWithReasonEight) {
    auto offered = offer_from("bob", 1);
    auto outgoing = engine().offer_file_to_peer("carol", source());
    ASSERT_TRUE(outgoing);
    harness_.settle();
    // Taken while the handle still exists, because the entries are read after it is gone.
    auto table = engine().table();

    alice_.engine.reset();
    harness_.run_for(1s);

    // The entries are read directly here, with the task's table still shared, so the mutex is
    // held. `at` also requires that ended transfers keep their entries.
    std::lock_guard lock(table->mutex);
    for (const auto& transfer : {offered, *outgoing}) {
        EXPECT_EQ(table->entries.at(transfer).state, state_code::kStopped);
        EXPECT_EQ(table->entries.at(transfer).final_code, 8);
    }
    for (const char* peer : {"bob", "carol"}) {
        auto stops = sent_to<transfer::Stop>(peer);
        ASSERT_EQ(stops.size(), 1u) << peer;
        EXPECT_EQ(stops[0].second.reason, 8);
    }
}

}  // namespace
}  // namespace korvane::corvat::file_transfer::task

namespace korvane::corvat::file_transfer::task {
namespace {

TEST_F(EngineOperations, AClosedInboundQueueStopsTheEngineWithReasonEight) {
    auto offered = offer_from("bob", 1);
    alice_.inbound.reset();
    harness_.run_for(1s);
    auto shown = entry(offered);
    EXPECT_EQ(shown->state, state_code::kStopped);
    EXPECT_EQ(shown->final_code, 8);
    // The ended transfer is still in the table, so answering it fails on its state, whereas a new
    // offer is refused because the engine has stopped.
    EXPECT_EQ(kind_of(engine().refuse_offer("bob", offered, 0)), FileTransferErrorKind::InvalidState);
    EXPECT_EQ(kind_of(engine().offer_file_to_peer("bob", source())), FileTransferErrorKind::Stopped);
}

}  // namespace
}  // namespace korvane::corvat::file_transfer::task
