/*
 * Drives LaneQueue directly, with no lane task: it pushes control frames and chunks, pops them and
 * compares the texts that come out. Control frames are keyed by transfer and kind and leave before
 * chunks, while chunks rotate among their transfers. Chunks and unsolicited control frames have
 * limits, and the counts must follow each push, pop and removal. Small fixed cases cover one rule
 * at a time; the last test runs random operations beside a simple model of what the queue should
 * hold.
 */
#include "corvat/file_transfer/lanes/queue/lane_queue.hpp"

#include "support/lane_frames.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

namespace korvane::corvat::file_transfer::lanes {
namespace {

// The random test reads the number back from the id's first byte, so that byte has to be n.
TransferId id(std::uint8_t n) {
    return test_support::filled_id(n);
}
std::vector<std::uint8_t> bytes(std::string_view text) {
    return test_support::text_frame(text);
}

std::string text_of(const LaneItem& item) {
    const auto& b = std::holds_alternative<ControlFrame>(item) ? std::get<ControlFrame>(item).bytes
                                                               : std::get<ChunkFrame>(item).bytes;
    return {b.begin(), b.end()};
}

// Pops everything, as the texts of the frames.
std::vector<std::string> drain(LaneQueue& queue) {
    std::vector<std::string> out;
    while (auto item = queue.pop_lane_frame())
        out.push_back(text_of(*item));
    return out;
}

TEST(LaneQueue, ARepeatedKeyKeepsTheOlderPlaceWithTheNewerContents) {
    LaneQueue queue;
    EXPECT_EQ(queue.push_control({id(1), ControlKind::Ack}, bytes("ack-old"), FrameClass::Transfer),
              ControlPush::Appended);
    queue.push_control({id(1), ControlKind::Finish}, bytes("finish"), FrameClass::Transfer);
    // Another transfer's Ack is a different key.
    queue.push_control({id(2), ControlKind::Ack}, bytes("other-ack"), FrameClass::Transfer);
    EXPECT_EQ(queue.push_control({id(1), ControlKind::Ack}, bytes("ack-new"), FrameClass::Transfer),
              ControlPush::Replaced);

    // Four pushes leave three entries, as the repeated Ack took over an existing one. It also
    // leaves ahead of "finish", although its new contents were pushed later.
    EXPECT_EQ(queue.control_count(), 3u);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"ack-new", "finish", "other-ack"}));
    // Once popped, the key is free again.
    EXPECT_EQ(queue.push_control({id(1), ControlKind::Ack}, bytes("ack-later"), FrameClass::Transfer),
              ControlPush::Appended);
}

// The kinds limit only which control frames go; the transfer's chunks go in any case. Here ack-1,
// refuse-1 and chunk-1 make the 3 removed, and stop-1 stays.
TEST(LaneQueue, RemovingATransfersFramesKeepsTheKindsNotNamedAndOtherTransfers) {
    LaneQueue queue;
    queue.push_control({id(1), ControlKind::Ack}, bytes("ack-1"), FrameClass::Transfer);
    queue.push_control({id(1), ControlKind::Stop}, bytes("stop-1"), FrameClass::Transfer);
    queue.push_control({id(1), ControlKind::Refuse}, bytes("refuse-1"), FrameClass::Unsolicited);
    queue.push_control({id(2), ControlKind::Ack}, bytes("ack-2"), FrameClass::Transfer);
    ASSERT_TRUE(queue.push_chunk(id(1), 0, bytes("chunk-1")));
    ASSERT_TRUE(queue.push_chunk(id(2), 0, bytes("chunk-2")));

    EXPECT_EQ(queue.remove_transfer_frames(id(1), {ControlKind::Ack, ControlKind::Refuse}), 3u);
    // The unsolicited count has to fall with the removed Refuse, or frames no longer queued would
    // go on using up the bound.
    EXPECT_EQ(queue.unsolicited_count(), 0u);
    EXPECT_EQ(queue.chunk_count(), 1u);
    // A removed key can be queued again.
    EXPECT_EQ(queue.push_control({id(1), ControlKind::Ack}, bytes("ack-again"), FrameClass::Transfer),
              ControlPush::Appended);
    // The second Ack of transfer 1 lines up behind ack-2: its old place went with the removal.
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"stop-1", "ack-2", "ack-again", "chunk-2"}));

    queue.push_control({id(3), ControlKind::Verdict}, bytes("verdict"), FrameClass::Transfer);
    EXPECT_EQ(queue.remove_transfer_frames(id(3), ControlKinds::all()), 1u);
    EXPECT_TRUE(queue.empty());
}

TEST(LaneQueue, UnsolicitedFramesAreBoundedAndTransferFramesAreNot) {
    LaneQueue queue;
    // A different id each time makes each push a new key; a repeated key would be Replaced and not
    // test the bound.
    for (std::uint8_t n = 0; n < kMaxUnsolicitedFrames; ++n)
        ASSERT_EQ(queue.push_control({id(n), ControlKind::Refuse}, bytes("refuse"), FrameClass::Unsolicited),
                  ControlPush::Appended);
    EXPECT_EQ(queue.push_control({id(200), ControlKind::Refuse}, bytes("33rd"), FrameClass::Unsolicited),
              ControlPush::Dropped);
    // These share transfer ids with the Refuse frames above, but Stop makes them different keys,
    // so they are appended.
    for (std::uint8_t n = 0; n < 100; ++n)
        ASSERT_EQ(queue.push_control({id(n), ControlKind::Stop}, bytes("stop"), FrameClass::Transfer),
                  ControlPush::Appended);
    EXPECT_EQ(queue.unsolicited_count(), kMaxUnsolicitedFrames);
    EXPECT_EQ(queue.control_count(), kMaxUnsolicitedFrames + 100);

    // Writing one frees a place.
    ASSERT_TRUE(queue.pop_lane_frame());
    // The Refuse frames were queued first, so the frame popped is one of them and the unsolicited
    // count drops by one.
    EXPECT_EQ(queue.unsolicited_count(), kMaxUnsolicitedFrames - 1);
    EXPECT_EQ(queue.push_control({id(201), ControlKind::Refuse}, bytes("again"), FrameClass::Unsolicited),
              ControlPush::Appended);
}

TEST(LaneQueue, RefusesTheChunkBeyondTheLimit) {
    LaneQueue queue;
    // Spread over three transfers, which shows that the limit holds for the queue as a whole and
    // not for each transfer.
    for (std::uint32_t i = 0; i < kMaxQueuedChunks; ++i)
        ASSERT_TRUE(queue.push_chunk(id(static_cast<std::uint8_t>(i % 3)), i, bytes("c")));
    EXPECT_FALSE(queue.push_chunk(id(0), 999, bytes("129th")));
    EXPECT_EQ(queue.chunk_count(), kMaxQueuedChunks);
    ASSERT_TRUE(queue.pop_lane_frame());
    // Index 999 doesn't follow the last index of transfer 0: the queue takes indices as given and
    // asks for no unbroken run.
    EXPECT_TRUE(queue.push_chunk(id(0), 999, bytes("fits now")));
}

TEST(LaneQueue, ControlFramesLeaveFirstAndTransfersTakeTurnsOneChunkEach) {
    LaneQueue queue;
    queue.push_chunk(id(1), 0, bytes("a0"));
    queue.push_chunk(id(1), 1, bytes("a1"));
    queue.push_chunk(id(1), 2, bytes("a2"));
    queue.push_chunk(id(2), 0, bytes("b0"));
    queue.push_chunk(id(2), 1, bytes("b1"));
    queue.push_control({id(2), ControlKind::Offer}, bytes("offer"), FrameClass::Transfer);

    ASSERT_EQ(text_of(*queue.pop_lane_frame()), "offer");
    queue.push_chunk(id(3), 0, bytes("c0"));
    ASSERT_EQ(text_of(*queue.pop_lane_frame()), "a0");
    // A control frame queued between chunks still goes next.
    queue.push_control({id(1), ControlKind::Finish}, bytes("finish"), FrameClass::Transfer);
    // When a0 leaves, transfer 1 goes to the back, behind 2 and the newly queued 3. The turns are
    // then b0, c0, a1, b1, a2, and transfer 3 drops out after its only chunk.
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"finish", "b0", "c0", "a1", "b1", "a2"}));
    EXPECT_TRUE(queue.empty());
}

TEST(LaneQueue, AStoppedQueueStillGivesItsControlFramesAndDropsItsChunks) {
    LaneQueue queue;
    queue.push_chunk(id(1), 0, bytes("a0"));
    queue.push_control({id(1), ControlKind::Refuse}, bytes("refuse"), FrameClass::Unsolicited);
    queue.push_chunk(id(2), 0, bytes("b0"));
    queue.set_stopped();

    auto first = queue.pop_lane_frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(text_of(*first), "refuse");
    // Two chunks were queued, yet nothing comes out after the Refuse, and the chunk count is zero
    // by then.
    EXPECT_FALSE(queue.pop_lane_frame());
    EXPECT_EQ(queue.chunk_count(), 0u);
    EXPECT_TRUE(queue.stopped());
}

TEST(LaneQueue, ControlKindIsThePayloadKindWithoutChunks) {
    namespace t = relay::api::transfer;
    EXPECT_EQ(control_kind(t::Offer{}), ControlKind::Offer);
    EXPECT_EQ(control_kind(t::Refuse{}), ControlKind::Refuse);
    EXPECT_EQ(control_kind(t::Chunk{}), std::nullopt);
    EXPECT_EQ(control_kind(t::Ack{}), ControlKind::Ack);
    EXPECT_EQ(control_kind(t::Stop{}), ControlKind::Stop);
}

// Random pushes and pops against what must always hold: nothing is lost or
// written twice but the refused frames, control frames pass chunks, each
// transfer's chunks keep their order, the bounds hold.
TEST(LaneQueue, RandomUseKeepsEveryPromise) {
    // The seeds are fixed and the raw generator output is used without a distribution, so a
    // failing seed repeats the same steps on any platform.
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        std::mt19937_64 random(seed);
        LaneQueue queue;
        // The model's copy of the queued control frames: a key enters when its push is Appended
        // and leaves when its frame is popped.
        std::set<ControlKey> queued_keys;
        std::map<std::uint8_t, std::uint32_t> next_chunk;    // per transfer: next index to push
        std::map<std::uint8_t, std::uint32_t> popped_chunk;  // per transfer: next index expected out
        std::size_t chunks_in = 0;
        for (int step = 0; step < 3000; ++step) {
            auto transfer = static_cast<std::uint8_t>(random() % 6);
            // Half the steps push a chunk and only a quarter pop, so the chunk limit is reached
            // within a run.
            switch (random() % 4) {
                case 0: {
                    auto kind = static_cast<ControlKind>(random() % 8);
                    auto frame_class = random() % 3 == 0 ? FrameClass::Unsolicited : FrameClass::Transfer;
                    ControlKey key{id(transfer), kind};
                    auto pushed = queue.push_control(key, bytes("c"), frame_class);
                    // Holds in both directions: a key already queued is replaced even when the
                    // unsolicited bound is reached, and a new key is never reported as Replaced.
                    ASSERT_EQ(pushed == ControlPush::Replaced, queued_keys.contains(key));
                    if (pushed == ControlPush::Appended) queued_keys.insert(key);
                    break;
                }
                case 1:
                case 2: {
                    bool queued = queue.push_chunk(id(transfer), next_chunk[transfer], bytes("k"));
                    ASSERT_EQ(queued, chunks_in < kMaxQueuedChunks);
                    if (queued) {
                        // Advances only when the chunk was taken. If index 40 is refused, 40 is
                        // offered again next time, so the indices that come out have no gaps.
                        ++next_chunk[transfer];
                        ++chunks_in;
                    }
                    break;
                }
                default: {
                    // Read before the pop, which may take the last control frame.
                    bool had_control = queue.control_count() > 0;
                    auto item = queue.pop_lane_frame();
                    ASSERT_EQ(item.has_value(), had_control || chunks_in > 0);
                    // Leaves the switch only; the bounds below are still checked for this step.
                    if (!item) break;
                    if (auto* control = std::get_if<ControlFrame>(&*item)) {
                        // Erasing exactly one key shows that the frame was queued and had not come
                        // out before.
                        ASSERT_EQ(queued_keys.erase(control->key), 1u);
                    } else {
                        ASSERT_FALSE(had_control);
                        auto& chunk = std::get<ChunkFrame>(*item);
                        ASSERT_EQ(chunk.index, popped_chunk[chunk.transfer[0]]++);
                        --chunks_in;
                    }
                }
            }
            // Only the upper bound can be checked, as the model doesn't record which class a
            // queued frame has.
            ASSERT_LE(queue.unsolicited_count(), kMaxUnsolicitedFrames);
            ASSERT_EQ(queue.control_count(), queued_keys.size());
            ASSERT_EQ(queue.chunk_count(), chunks_in);
        }
    }
}

}  // namespace
}  // namespace korvane::corvat::file_transfer::lanes
