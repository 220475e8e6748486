// Whole files between two engines over the in-memory link, into real files
// that `b3sum` compares with their sources: clean and lossy links, a sink
// that cannot write, and a peer that goes silent.
#include "../../../../platform/tests/support/temp_folder.hpp"
#include "support/engine_harness.hpp"
#include "support/transfer_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace korvane::corvat::file_transfer::task {
namespace {

using namespace std::chrono_literals;
namespace state_code = context::state_code;
using test_support::EngineHarness;
using test_support::HarnessEngine;

constexpr const char* kAlice = "alice";
constexpr const char* kBob = "bob";

// Alice offers a file to Bob; Bob accepts it into `into` when it arrives.
struct Pair {
    // Both engine references are initialised from harness.add_engine, so harness has to stay
    // declared before alice and bob. Each side is also given the other's name as its only peer.
    explicit Pair(std::uint64_t seed = 1, test_support::LinkImpairment impairment = {})
        : harness(seed, impairment),
          alice(harness.add_engine(kAlice, {kBob})),
          bob(harness.add_engine(kBob, {kAlice})) {}

    // Offers `source` and waits for it at Bob's; its transfer identifier.
    context::TransferId offer(const std::filesystem::path& source) {
        auto offered = alice.engine->offer_file_to_peer(kBob, test_support::transfer_source(source, "holiday.bin"));
        if (!offered) throw std::runtime_error("offer refused: " + debug_form(offered.error()));
        // The count must be exactly 1, so this helper serves the first offer of a Pair. Failures
        // throw because a gtest ASSERT cannot leave a function that returns a value; gtest reports
        // the exception as a failed test.
        if (!harness.run_until([&] { return bob.observer->offers.size() == 1; }, 5s))
            throw std::runtime_error("the offer did not arrive");
        return *offered;
    }

    // Empty while that side has no entry for the transfer. An empty optional compares unequal to a
    // state code, so a run_until condition built on this keeps waiting instead of failing.
    std::optional<std::uint8_t> state_at(const HarnessEngine& side, const context::TransferId& transfer) const {
        auto shown = side.entry(transfer);
        return shown ? std::optional(shown->state) : std::nullopt;
    }

    // Members are destroyed in reverse order, so the folder goes last, after the harness whose
    // engines work on files inside it.
    korvane::test_support::TempFolder folder;
    EngineHarness harness;
    HarnessEngine& alice;
    HarnessEngine& bob;
};

struct FileCase {
    const char* name;
    std::uint64_t size;
    bool lossy;
};

class EngineTransfers : public ::testing::TestWithParam<FileCase> {};

TEST_P(EngineTransfers, ArriveWholeAndAreCommitted) {
    const FileCase& row = GetParam();
    test_support::LinkImpairment impairment;
    if (row.lossy) impairment = {0.01, 0.01, 10ms, 5ms};
    // The seed depends on the size alone, so a clean row and its lossy twin share one, and a rerun
    // starts from the same seed.
    Pair pair(row.size + 17, impairment);
    const auto source = pair.folder.path() / "source.bin";
    const auto received = pair.folder.path() / "received.korvane-part";
    test_support::write_patterned_file(source, row.size, row.size);

    const context::TransferId transfer = pair.offer(source);
    const context::TransferEntry offered = pair.bob.observer->offers[0].second;
    EXPECT_EQ(offered.name, "holiday.bin");
    EXPECT_EQ(offered.size, row.size);
    EXPECT_EQ(offered.peer, kAlice);
    ASSERT_TRUE(pair.bob.engine->accept_offer(kAlice, transfer, test_support::receiving_file(received)));

    // Bob's side rests at verified until the application commits, so the received file is hashed
    // and measured here, before commit_inbound_transfer.
    ASSERT_TRUE(
        pair.harness.run_until([&] { return pair.state_at(pair.bob, transfer) == state_code::kIncomingVerified; }, 1h));
    EXPECT_EQ(pair.bob.observer->verified, std::vector<context::TransferId>{transfer});
    EXPECT_EQ(test_support::b3sum(received), test_support::b3sum(source));
    EXPECT_EQ(std::filesystem::file_size(received), row.size);
    ASSERT_TRUE(pair.bob.engine->commit_inbound_transfer(kAlice, transfer, true));

    // Alice learns of the commit over the link, so her state changes after Bob's; once hers is
    // Completed, his can be checked without another wait.
    ASSERT_TRUE(
        pair.harness.run_until([&] { return pair.state_at(pair.alice, transfer) == state_code::kCompleted; }, 1min));
    auto sent = *pair.alice.entry(transfer);
    auto got = *pair.bob.entry(transfer);
    EXPECT_EQ(got.state, state_code::kCompleted);
    EXPECT_EQ(sent.bytes_done, row.size);
    EXPECT_EQ(got.bytes_done, row.size);
    // Of the three sizes only 64 MiB passes 1 MiB (1,048,576 bytes); the rate of the 0 and 49,153
    // byte rows is left unchecked.
    if (row.size > 1u << 20) {
        EXPECT_GT(got.rate, 0u);
    }
    // 64 MiB is 1,366 chunks, so at 1 percent about 13 losses are expected. The small rows send
    // too few frames to promise even one.
    if (row.lossy && row.size > 1u << 20) {
        EXPECT_GT(pair.harness.link().frames_lost(), 0u);
        EXPECT_GT(pair.harness.link().frames_duplicated(), 0u);
    }
}

// A chunk is 49,152 bytes, so 49,153 makes one full chunk and one of a single byte, while 0 makes
// no chunk and still has to be verified and committed.
INSTANTIATE_TEST_SUITE_P(Sizes, EngineTransfers,
                         ::testing::Values(FileCase{"empty", 0, false}, FileCase{"chunk_and_a_byte", 49'153, false},
                                           FileCase{"sixty_four_mebibytes", 64u << 20, false},
                                           FileCase{"empty_lossy", 0, true},
                                           FileCase{"chunk_and_a_byte_lossy", 49'153, true},
                                           FileCase{"sixty_four_mebibytes_lossy", 64u << 20, true}),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST(EngineTransferFailures, ASinkThatCannotWriteEndsBothSidesWithStopSix) {
    Pair pair;
    const auto source = pair.folder.path() / "source.bin";
    test_support::write_patterned_file(source, 3 * 49'152, 5);
    const auto unwritable = pair.folder.path() / "read-only";
    // The empty file has to exist first, since the open below does not create it.
    test_support::write_patterned_file(unwritable, 0, 0);
    const context::TransferId transfer = pair.offer(source);
    // Accepting succeeds even though the descriptor is open for reading only; the failure appears
    // when the sink first writes. A read-only descriptor refuses writes whatever the user's
    // rights, which file permissions would not do for root.
    ASSERT_TRUE(pair.bob.engine->accept_offer(kAlice, transfer,
                                              platform::io::OwnedFd(::open(unwritable.c_str(), O_RDONLY | O_CLOEXEC))));

    // The fault is on Bob's side, so waiting for Alice proves that the stop also crossed the link.
    ASSERT_TRUE(
        pair.harness.run_until([&] { return pair.state_at(pair.alice, transfer) == state_code::kStopped; }, 1min));
    for (const HarnessEngine* side : {&pair.alice, &pair.bob}) {
        auto shown = side->entry(transfer);
        EXPECT_EQ(shown->state, state_code::kStopped) << side->identity;
        EXPECT_EQ(shown->final_code, 6) << side->identity;
    }
    EXPECT_TRUE(pair.bob.observer->verified.empty());
}

TEST(EngineTransferFailures, ASourceThatShrinksAfterItsOfferEndsBothSidesWithStopFive) {
    Pair pair;
    const auto source = pair.folder.path() / "source.bin";
    test_support::write_patterned_file(source, 5 * 49'152, 4);
    const context::TransferId transfer = pair.offer(source);
    // The order matters: the offer has already promised 5 chunks (245,760 bytes), and the source
    // is not read until Bob accepts. What is left is 98,404 bytes, so chunks 0 and 1 read whole
    // and chunk 2 comes up short.
    std::filesystem::resize_file(source, 2 * 49'152 + 100);
    ASSERT_TRUE(
        pair.bob.engine->accept_offer(kAlice, transfer, test_support::receiving_file(pair.folder.path() / "received")));

    // Here the reading side, Alice, meets the fault, so the wait is on Bob.
    ASSERT_TRUE(
        pair.harness.run_until([&] { return pair.state_at(pair.bob, transfer) == state_code::kStopped; }, 1min));
    for (const HarnessEngine* side : {&pair.alice, &pair.bob}) {
        auto shown = side->entry(transfer);
        EXPECT_EQ(shown->state, state_code::kStopped) << side->identity;
        EXPECT_EQ(shown->final_code, 5) << side->identity;
    }
}

TEST(EngineTransferFailures, APeerThatFallsSilentStopsBothSidesWithReasonFourAfterSixtySeconds) {
    // A slow link, so the transfer is still sending when its progress shows.
    Pair pair(3, {0.0, 0.0, 100ms, 0ms});
    const auto source = pair.folder.path() / "source.bin";
    const auto received = pair.folder.path() / "received";
    // 8 MiB is 171 chunks, far more than the 64 that may be in flight, so the first progress
    // cannot also be the end.
    test_support::write_patterned_file(source, 8u << 20, 9);
    const context::TransferId transfer = pair.offer(source);
    ASSERT_TRUE(pair.bob.engine->accept_offer(kAlice, transfer, test_support::receiving_file(received)));
    // The link goes down while chunks flow.
    ASSERT_TRUE(pair.harness.run_until([&] { return pair.alice.entry(transfer)->bytes_done > 0; }, 5s));
    // Two states past offered is sending, in the order the sending window counts them: offer sent,
    // offer received, sending. Cutting the link in another state would measure a different
    // deadline.
    ASSERT_EQ(pair.state_at(pair.alice, transfer), state_code::kOutgoingOffered + 2);
    pair.harness.link().cut();
    const platform::runtime::Instant silent_from = pair.harness.clock().now();

    std::map<std::string, platform::runtime::Duration> ended_after;
    for (HarnessEngine* side : {&pair.alice, &pair.bob})
        side->observer->on_change = [&, side] {
            // Keeps the first instant at which a side shows stopped; later changes must not move
            // it.
            if (!ended_after.contains(side->identity) && pair.state_at(*side, transfer) == state_code::kStopped)
                ended_after[side->identity] = pair.harness.clock().now() - silent_from;
        };
    ASSERT_TRUE(pair.harness.run_until([&] { return ended_after.size() == 2; }, 2min));
    for (HarnessEngine* side : {&pair.alice, &pair.bob}) {
        EXPECT_EQ(side->entry(transfer)->final_code, 4) << side->identity;
        // Each side's 60 s run from its last progress, which came shortly before the cut. Measured
        // from the cut, the end therefore falls a little under 60 s and never over.
        EXPECT_GE(ended_after[side->identity], 59s) << side->identity;
        EXPECT_LE(ended_after[side->identity], 60s) << side->identity;
        // The callback refers to ended_after, which is destroyed before pair, so it must not stay
        // installed in the engines.
        side->observer->on_change = nullptr;
    }
}

}  // namespace
}  // namespace korvane::corvat::file_transfer::task
