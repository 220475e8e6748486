// Receive half of a stream: the final-size and flow-control error table,
// reset rules, reading to the end, and stream-credit announcements.
#include "quic/streams/receive_half.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::quic::streams {
namespace {

// Feeds frames and resets to a ReceiveHalf by hand, with the tests standing in for the connection:
// each call passes the bytes received so far on the connection and its limit. Accepted data is
// buffered by ingest() and handed out by next_chunk(). Reading earns credit, and
// announce_max_stream_data() turns that credit into the higher limit that later frames are checked
// against.
constexpr std::uint64_t kWindow = 1000;
// Far above kWindow, so the stream's own limit is met first unless a case passes a received total
// close to this one.
constexpr std::uint64_t kConnLimit = 1'000'000;

SharedBytes zeros(std::size_t n) {
    return SharedBytes::from_vector(std::vector<std::uint8_t>(n, 0));
}

TEST(ReceiveHalf, ErrorTable) {
    struct Case {
        ReceiveError error;
        std::uint64_t code;
        std::string_view reason;
    };
    // Several errors share a QUIC transport code, so the code alone does not tell them apart; the
    // table pins code and reason together.
    for (const Case c : {Case{ReceiveError::OffsetTooLarge, 0x03, "maximum stream offset too large"},
                         Case{ReceiveError::FlowControl, 0x03, ""}, Case{ReceiveError::FinalSize, 0x06, ""},
                         Case{ReceiveError::FinalSizeInconsistent, 0x06, "inconsistent value"},
                         Case{ReceiveError::FinalSizeBelowHighWater, 0x06, "lower than high water mark"},
                         Case{ReceiveError::TooManyGaps, 0x01, "too many gaps in stream buffer"}}) {
        EXPECT_EQ(transport_code(c.error), c.code);
        EXPECT_EQ(reason_text(c.error), c.reason);
    }
}

TEST(ReceiveHalf, IngestChecks) {
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::size_t length;
        bool fin;
        std::uint64_t data_recvd;
        std::optional<ReceiveError> error;
    };
    // Each limit is tried at its edge. Offset 1 plus 1,000 bytes ends at 1,001, one past the
    // window; 10 bytes on top of kConnLimit - 9 go one over, while kConnLimit - 10 lands exactly
    // on the limit and passes. The frame ending at 2^62 is also far beyond the window, so its
    // error shows that the offset check comes first.
    const Case cases[] = {
        {"within the window", 0, 1000, false, 0, std::nullopt},
        {"beyond the stream limit", 1, 1000, false, 0, ReceiveError::FlowControl},
        {"beyond the connection limit", 0, 10, false, kConnLimit - 9, ReceiveError::FlowControl},
        {"at the connection limit", 0, 10, false, kConnLimit - 10, std::nullopt},
        {"offset at 2^62", (std::uint64_t{1} << 62) - 1, 1, false, 0, ReceiveError::OffsetTooLarge},
    };
    for (const Case& c : cases) {
        ReceiveHalf r(kWindow);
        const auto result = r.ingest(c.offset, zeros(c.length), c.fin, c.length, c.data_recvd, kConnLimit);
        if (c.error) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(result->new_bytes, c.offset + c.length) << c.name;
        }
    }
}

TEST(ReceiveHalf, FinalSizeRules) {
    ReceiveHalf r(kWindow);
    ASSERT_TRUE(r.ingest(0, zeros(100), true, 100, 0, kConnLimit));
    EXPECT_EQ(r.final_size(), std::optional<std::uint64_t>(100));
    // A duplicate FIN at 100 is fine and brings nothing new.
    const auto dup = r.ingest(50, zeros(50), true, 50, 100, kConnLimit);
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->new_bytes, 0u);
    // Data ending at 101, or a FIN elsewhere, is a final-size error.
    EXPECT_EQ(r.ingest(100, zeros(1), false, 1, 100, kConnLimit).error(), ReceiveError::FinalSize);
    EXPECT_EQ(r.ingest(0, zeros(99), true, 99, 100, kConnLimit).error(), ReceiveError::FinalSize);
    // A reset must carry the same final size.
    EXPECT_EQ(r.reset(7, 101, 100, kConnLimit).error(), ReceiveError::FinalSizeInconsistent);
    // True for the reset that takes effect, false for a repeat, so a caller can tell the two
    // apart.
    EXPECT_EQ(r.reset(7, 100, 100, kConnLimit).value(), true);
    EXPECT_EQ(r.reset(7, 100, 100, kConnLimit).value(), false);
    // 90 is also below the 100 bytes received, but once the final size is known, disagreeing with
    // it is the error reported.
    EXPECT_EQ(r.reset(7, 90, 100, kConnLimit).error(), ReceiveError::FinalSizeInconsistent);
}

// A FIN below data already received names a final size the stream has
// already passed; it is refused like a reset below the high-water mark.
TEST(ReceiveHalf, FinBelowTheHighWaterMark) {
    ReceiveHalf r(kWindow);
    ASSERT_TRUE(r.ingest(0, zeros(60), false, 60, 0, kConnLimit));
    EXPECT_EQ(r.ingest(0, zeros(50), true, 50, 60, kConnLimit).error(), ReceiveError::FinalSize);
    // The refused FIN leaves no final size behind, so a correct one can still set it.
    EXPECT_FALSE(r.final_size_known());
    // A FIN at the high-water mark, or above it, is fine.
    ASSERT_TRUE(r.ingest(0, zeros(60), true, 60, 60, kConnLimit));
    EXPECT_EQ(r.final_size(), std::optional<std::uint64_t>(60));
}

TEST(ReceiveHalf, ResetBelowTheHighWaterMark) {
    ReceiveHalf r(kWindow);
    ASSERT_TRUE(r.ingest(0, zeros(60), false, 60, 0, kConnLimit));
    EXPECT_EQ(r.reset(1, 50, 60, kConnLimit).error(), ReceiveError::FinalSizeBelowHighWater);
    // A reset's final size is held to the window as data would be: 1,001 is one past 1,000.
    EXPECT_EQ(r.reset(1, 1001, 60, kConnLimit).error(), ReceiveError::FlowControl);
    // 80 is accepted although bytes 60 to 79 never arrived. The 60 buffered bytes are dropped
    // unread.
    ASSERT_TRUE(r.reset(1, 80, 60, kConnLimit));
    EXPECT_EQ(r.assembler().buffered(), 0u);
    // The reader sees the reset, then again.
    EXPECT_TRUE(std::holds_alternative<ReadReset>(r.next_chunk(100)));
    EXPECT_EQ(std::get<ReadReset>(r.next_chunk(100)).error_code, 1u);
}

TEST(ReceiveHalf, ReadsToTheEnd) {
    ReceiveHalf r(kWindow);
    EXPECT_TRUE(std::holds_alternative<ReadBlocked>(r.next_chunk(10)));
    ASSERT_TRUE(r.ingest(5, zeros(5), true, 5, 0, kConnLimit));
    // Bytes 5 to 9 and the FIN are here, but bytes 0 to 4 are missing, so an ordered read still
    // has to wait.
    EXPECT_TRUE(std::holds_alternative<ReadBlocked>(r.next_chunk(10)));
    ASSERT_TRUE(r.ingest(0, zeros(5), false, 5, 5, kConnLimit));
    EXPECT_EQ(std::get<StreamChunk>(r.next_chunk(3)).bytes.size(), 3u);
    std::uint64_t total = 3;
    ReadOutcome next = r.next_chunk(10);
    // How the remaining 7 bytes are split into chunks is left open; they only have to follow on
    // from offset 3 without a gap.
    while (const auto* chunk = std::get_if<StreamChunk>(&next)) {
        EXPECT_EQ(chunk->offset, total);
        total += chunk->bytes.size();
        next = r.next_chunk(10);
    }
    EXPECT_EQ(total, 10u);
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(next));
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(r.next_chunk(10)));
}

TEST(ReceiveHalf, OrderedAfterUnorderedIsRefused) {
    ReceiveHalf r(kWindow);
    EXPECT_TRUE(r.begin_read(true));
    EXPECT_TRUE(r.begin_read(false));
    // One unordered read rules out ordered reading from then on, while unordered reading stays
    // allowed even after this refusal.
    EXPECT_FALSE(r.begin_read(true));
    EXPECT_TRUE(r.begin_read(false));
}

TEST(ReceiveHalf, StoppedStreamsDropDataButLearnTheirEnd) {
    ReceiveHalf r(kWindow);
    r.stop();
    const auto result = r.ingest(0, zeros(10), true, 10, 0, kConnLimit);
    ASSERT_TRUE(result);
    // Dropped bytes still count as new, so the connection's total can include them even though
    // nothing is buffered.
    EXPECT_EQ(result->new_bytes, 10u);
    EXPECT_TRUE(result->closed);
    EXPECT_EQ(r.assembler().buffered(), 0u);
}

TEST(ReceiveHalf, AnEighthOfTheWindowReadAnnouncesCredit) {
    ReceiveHalf r(kWindow);
    ASSERT_TRUE(r.ingest(0, zeros(200), false, 200, 0, kConnLimit));
    ASSERT_TRUE(std::holds_alternative<StreamChunk>(r.next_chunk(124)));
    EXPECT_FALSE(r.wants_max_stream_data(kWindow));  // 124 < 125
    ASSERT_TRUE(std::holds_alternative<StreamChunk>(r.next_chunk(1)));
    EXPECT_TRUE(r.wants_max_stream_data(kWindow));
    // The new limit is what has been read plus the window: 125 + 1,000. Announcing it also records
    // it as sent, which is why no further announcement is wanted until more is read.
    EXPECT_EQ(r.announce_max_stream_data(kWindow), 1125u);
    EXPECT_FALSE(r.wants_max_stream_data(kWindow));
    EXPECT_EQ(r.sent_max_stream_data(), 1125u);
    // The raised limit admits more data; beyond it is still an error.
    EXPECT_TRUE(r.ingest(200, zeros(925), false, 925, 200, kConnLimit));
    EXPECT_EQ(r.ingest(1125, zeros(1), false, 1, 1125, kConnLimit).error(), ReceiveError::FlowControl);
}

}  // namespace
}  // namespace korvane::quic::streams
