// The ring of sent-packet records against an ordered map holding the same
// numbers: every lookup, bound and walk agrees while records are added at
// the front and back, settled in any order and the ring grows and wraps.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "quic/spaces/sent_packet.hpp"
#include "support/connection_fixture.hpp"

namespace korvane::quic {
namespace {

SentPacketRecord record_of(std::uint64_t number) {
    SentPacketRecord record = test::sent_packet(test::kStart, number % 3 != 0, static_cast<std::uint16_t>(number));
    // Tags the record with its own number, so a record found under the wrong number is noticed.
    // The size cannot serve for this, since it wraps at 65536.
    record.path_id = number;
    return record;
}

// The model maps each number to the expected path_id. A failed ASSERT leaves only this helper, so
// the calling test goes on.
void expect_same(const SentPacketMap& ring, const std::map<std::uint64_t, std::uint64_t>& model,
                 std::uint64_t highest) {
    ASSERT_EQ(ring.size(), model.size());
    ASSERT_EQ(ring.empty(), model.empty());
    auto m = model.begin();
    for (const auto& [number, record] : ring) {
        ASSERT_NE(m, model.end());
        ASSERT_EQ(number, m->first);
        ASSERT_EQ(record.path_id, m->second);
        ++m;
    }
    // Catches a walk of the ring that ends too early; the check inside the loop catches one that
    // runs too long.
    ASSERT_EQ(m, model.end());
    // Starts below the oldest record and ends past the newest, so that bounds before, between and
    // behind the records are all tried.
    for (std::uint64_t n = 0; n <= highest + 2; ++n) {
        ASSERT_EQ(ring.contains(n), model.contains(n)) << n;
        const auto lower = ring.lower_bound(n);
        const auto model_lower = model.lower_bound(n);
        // Both sides must agree on the end first, as an end position has no number to compare.
        ASSERT_EQ(lower == ring.end(), model_lower == model.end()) << n;
        if (model_lower != model.end()) {
            ASSERT_EQ(lower->first, model_lower->first) << n;
        }
        const auto upper = ring.upper_bound(n);
        const auto model_upper = model.upper_bound(n);
        ASSERT_EQ(upper == ring.end(), model_upper == model.end()) << n;
        if (model_upper != model.end()) {
            ASSERT_EQ(upper->first, model_upper->first) << n;
        }
    }
}

TEST(SentPacketMap, AgreesWithAnOrderedMapThroughRecordsSettlementsAndLookups) {
    // The fixed seed repeats the same steps on each run, so a failure can be reproduced.
    std::mt19937_64 random(7);
    SentPacketMap ring;
    std::map<std::uint64_t, std::uint64_t> model;
    // Starting above 0 leaves room to add records below the oldest one.
    std::uint64_t next = 40;
    for (int step = 0; step < 3000; ++step) {
        // Of 100 rolls 45 append, 3 add at an unusual place and 52 settle. Settling has a slight
        // edge, so the ring keeps shrinking back instead of only growing.
        const auto roll = random() % 100;
        if (roll < 45) {
            // The next number, now and then one skipped.
            next += random() % 8 == 0 ? 2 : 1;
            const auto [it, inserted] = ring.try_emplace(next, record_of(next));
            ASSERT_TRUE(inserted);
            ASSERT_EQ(it->first, next);
            model.emplace(next, next);
        } else if (roll < 48) {
            // A number below the oldest record, or one already taken.
            if (model.empty() || model.begin()->first < 4) {
                // Up to 3 is subtracted from the oldest number below; with at least 4 there, the
                // unsigned result stays at 1 or more.
                continue;
            }
            // Roll 45 repeats the newest number, which must be refused. Rolls 46 and 47 go one to
            // three below the oldest, which puts a record in front and can leave a gap.
            const std::uint64_t number = roll == 45 ? model.rbegin()->first : model.begin()->first - 1 - random() % 3;
            const bool fresh = !model.contains(number);
            EXPECT_EQ(ring.emplace(number, record_of(number)).second, fresh);
            model.emplace(number, number);
        } else if (!model.empty()) {
            // Settles the oldest, the newest or one in between.
            auto m = roll < 70   ? model.begin()
                     : roll < 80 ? std::prev(model.end())
                                 : model.lower_bound(model.begin()->first + random() % (next + 1));
            // The random offset can reach past the newest record: from an oldest of 50, an offset
            // of 40 finds nothing when 80 is the newest. The oldest is settled then.
            if (m == model.end()) {
                m = model.begin();
            }
            // Copied out first, because erasing from the model invalidates m.
            const std::uint64_t number = m->first;
            // erase returns the next record still held, across any gap, just as the map does.
            const auto after = ring.erase(ring.find(number));
            const auto model_after = model.erase(m);
            ASSERT_EQ(after == ring.end(), model_after == model.end());
            if (model_after != model.end()) {
                ASSERT_EQ(after->first, model_after->first);
            }
        }
        // The full comparison tries every number up to the newest, so it runs only on each
        // hundredth step.
        if (step % 100 == 0) {
            expect_same(ring, model, next);
        }
    }
    expect_same(ring, model, next);

    // Moved whole; the source is left empty and usable.
    SentPacketMap moved = std::move(ring);
    expect_same(moved, model, next);
    EXPECT_TRUE(ring.empty());
    ring.emplace(5, record_of(5));
    EXPECT_EQ(ring.at(5).path_id, 5u);
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_TRUE(moved.begin() == moved.end());
}

TEST(SentPacketMap, SettlingEveryRecordLeavesItEmptyAndTheNextRecordStartsAnew) {
    SentPacketMap ring;
    for (std::uint64_t n = 0; n < 100; ++n) {
        ring.emplace(n, record_of(n));
    }
    // Settling from the newest down means that no record ever follows the erased one.
    for (std::uint64_t n = 99; n > 0; --n) {
        const auto after = ring.erase(ring.find(n));
        EXPECT_TRUE(after == ring.end()) << n;
    }
    const auto after = ring.erase(ring.begin());
    EXPECT_TRUE(after == ring.end());
    EXPECT_TRUE(ring.empty());
    EXPECT_FALSE(ring.contains(0));
    // Far from the numbers used before: an emptied ring must take its start from the new record
    // and not from where it last stood.
    ring.emplace(1'000'000, record_of(1'000'000));
    EXPECT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring.begin()->first, 1'000'000u);
    EXPECT_EQ(ring.lower_bound(3)->first, 1'000'000u);
    EXPECT_TRUE(ring.upper_bound(1'000'000) == ring.end());
}

// A packet's STREAM frames come back in the order they were written, those
// kept in place and those beyond them alike, and through a move into the
// ring and out again.
TEST(StreamFrameList, VisitsEveryFrameInWrittenOrderAcrossThePlaceKeptAndTheRest) {
    // The sizes sit on both sides of the limit for frames kept in place: none, one, exactly full,
    // one beyond and far beyond.
    for (const std::size_t frames : {std::size_t{0}, std::size_t{1}, StreamFrameList::kInline,
                                     StreamFrameList::kInline + 1, 3 * StreamFrameList::kInline}) {
        SCOPED_TRACE(frames);
        SentPacketRecord record = record_of(7);
        // Each frame's values follow from its index, so any mix-up in the order shows: frame 1 has
        // stream 6 and the range 100 to 150. Only the last one has the final flag set.
        for (std::size_t i = 0; i < frames; ++i)
            record.stream_frames.push_back(
                streams::StreamFrameRecord{StreamId(4 * i + 2), i * 100, i * 100 + 50, i + 1 == frames});
        SentPacketMap ring;
        ring.emplace(7, std::move(record));
        // The reference stays valid because the ring is not changed after this.
        const StreamFrameList& kept = ring.find(7)->second.stream_frames;
        EXPECT_EQ(kept.size(), frames);
        EXPECT_EQ(kept.empty(), frames == 0);
        std::size_t seen = 0;
        kept.for_each([&](const streams::StreamFrameRecord& frame) {
            EXPECT_EQ(frame, (streams::StreamFrameRecord{StreamId(4 * seen + 2), seen * 100, seen * 100 + 50,
                                                         seen + 1 == frames}));
            ++seen;
        });
        // Without this count, a walk that visits too few frames would pass.
        EXPECT_EQ(seen, frames);
    }
}

}  // namespace
}  // namespace korvane::quic
