// Whole transfers between a sending and a receiving window, through two
// lanes and an in-memory link that loses, duplicates and reorders frames.
#include "support/transfer_link.hpp"

#include <gtest/gtest.h>

namespace korvane::corvat::file_transfer::window {
namespace {

using namespace std::chrono_literals;
using test_support::run_transfer;
using test_support::TransferRunOptions;

struct LinkCase {
    const char* name;
    std::size_t size;
    bool lossy;
};

class WholeTransfers : public ::testing::TestWithParam<LinkCase> {};

TEST_P(WholeTransfers, ArriveWithTheSameDigest) {
    const LinkCase& row = GetParam();
    auto file = test_support::patterned_file(row.size, row.size + 3);
    TransferRunOptions options;
    // Gives each row its own seed: one byte runs with 7 when clean and 8 when lossy.
    options.seed = row.size * 7 + (row.lossy ? 1 : 0);
    if (row.lossy) options.impairment = {0.05, 0.05, 10ms, 15ms};

    auto run = run_transfer(file, options);

    ASSERT_TRUE(run.receiver_end);
    EXPECT_EQ(*run.receiver_end, WindowOutcome(outcome::Completed{}));
    ASSERT_TRUE(run.sender_end);
    // The sender never declares success itself; it ends on the receiver's committed verdict, which
    // is why its outcome is EndedByPeer with code 0.
    EXPECT_EQ(*run.sender_end, WindowOutcome(outcome::EndedByPeer{EndStatus::Completed, 0}));
    EXPECT_EQ(test_support::blake3_digest(run.received), test_support::blake3_digest(file));
    // Every chunk reached the sink once, in order, whatever the link did.
    auto chunks =
        static_cast<std::uint32_t>((row.size + relay::api::kFileChunkBytes - 1) / relay::api::kFileChunkBytes);
    // The division rounds up: 0 bytes give 0 chunks, 49,152 give 1, and 49,153 give 98,304 /
    // 49,152 = 2.
    ASSERT_EQ(run.sink_indices.size(), chunks);
    for (std::uint32_t i = 0; i < chunks; ++i)
        ASSERT_EQ(run.sink_indices[i], i);
    EXPECT_LE(run.largest_congestion_window, 64u);
    EXPECT_LE(run.largest_in_flight, 64u);
    // Only the 10 MiB row, with 214 chunks, gets here. At 5 percent about 10 of those are lost,
    // whereas a row of one or two chunks may well lose none.
    if (row.lossy && chunks > 100) {
        EXPECT_GT(run.frames_lost, 0u);
        EXPECT_GT(run.duplicate_chunk_frames, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WholeTransfers,
    ::testing::Values(LinkCase{"empty", 0, false}, LinkCase{"one_byte", 1, false}, LinkCase{"one_chunk", 49'152, false},
                      LinkCase{"chunk_and_a_byte", 49'153, false}, LinkCase{"ten_mebibytes", 10u << 20, false},
                      LinkCase{"empty_lossy", 0, true}, LinkCase{"one_byte_lossy", 1, true},
                      LinkCase{"one_chunk_lossy", 49'152, true}, LinkCase{"chunk_and_a_byte_lossy", 49'153, true},
                      LinkCase{"ten_mebibytes_lossy", 10u << 20, true}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

TEST(WholeTransfers, AWrongDigestEndsWithANegativeVerdict) {
    auto file = test_support::patterned_file(3 * 49'152 + 17, 11);
    TransferRunOptions options;
    // The receiver is made to compare against a digest that does not fit the data. It answers with
    // Verdict 7, and the sender ends with the code it was sent, so both sides report 7.
    options.wrong_digest = Digest{0xee};
    auto run = run_transfer(file, options);
    ASSERT_TRUE(run.receiver_end);
    EXPECT_EQ(*run.receiver_end, WindowOutcome(outcome::Failed{EndStatus::Stopped, 7, TerminalFrame::Verdict, 7}));
    ASSERT_TRUE(run.sender_end);
    EXPECT_EQ(*run.sender_end, WindowOutcome(outcome::EndedByPeer{EndStatus::Stopped, 7}));
}

TEST(WholeTransfers, APacedSenderKeepsFewerChunksInFlight) {
    auto file = test_support::patterned_file(2u << 20, 5);
    TransferRunOptions options;
    options.upload_rate = 500'000;
    auto run = run_transfer(file, options);
    ASSERT_TRUE(run.receiver_end);
    EXPECT_EQ(*run.receiver_end, WindowOutcome(outcome::Completed{}));
    EXPECT_EQ(test_support::blake3_digest(run.received), test_support::blake3_digest(file));
    // 500,000 B/s over at most 260 ms of round trip is under 3 chunks.
    EXPECT_LE(run.largest_in_flight, 3u);
    // The same 43-chunk file without a rate is the control: it shows that the limit above came
    // from pacing and not from a file too small to fill the window.
    auto unpaced = run_transfer(file, {});
    EXPECT_GT(unpaced.largest_in_flight, 3u);
}

}  // namespace
}  // namespace korvane::corvat::file_transfer::window
