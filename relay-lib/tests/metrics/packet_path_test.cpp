#include "relay/metrics/packet_path.hpp"

#include "platform/logging/test_sink.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvane::relay::metrics {
namespace {

namespace logging = korvane::platform::logging;

PacketDigest digest_starting(std::uint8_t first) {
    PacketDigest d{};
    d[0] = first;
    return d;
}

TEST(PacketPath, SamplingKeepsDigestsWithTheLowFourBitsClear) {
    logging::TestSink on("pirvola::packet_path=trace");
    for (std::uint8_t kept : {0x00, 0x10, 0xF0})
        EXPECT_TRUE(sample_packet_trace_digest(digest_starting(kept))) << +kept;
    for (std::uint8_t dropped : {0x01, 0x0F, 0xFF})
        EXPECT_FALSE(sample_packet_trace_digest(digest_starting(dropped))) << +dropped;
    EXPECT_EQ(packet_digest_hex(digest_starting(0xA5)), "a5" + std::string(62, '0'));
}

TEST(PacketPath, BytesAreSampledByTheirBlake3Digest) {
    logging::TestSink on("pirvola::packet_path=trace");
    // BLAKE3 of no bytes starts with 0xaf: not sampled. Find sampled and
    // unsampled one-byte packets by the same rule.
    EXPECT_FALSE(sample_packet_trace_bytes({}));
    int sampled = 0;
    for (int b = 0; b < 256; ++b) {
        std::uint8_t byte = static_cast<std::uint8_t>(b);
        auto digest = sample_packet_trace_bytes(std::span(&byte, 1));
        if (digest) {
            ++sampled;
            EXPECT_TRUE(packet_trace_sampled(*digest));
        }
    }
    EXPECT_GT(sampled, 0);
    EXPECT_LT(sampled, 64);  // about one in sixteen
}

TEST(PacketPath, TracingOffCostsNothingAndLeavesTheBudgetUntouched) {
    std::optional<PacketTraceRecord> before;
    {
        logging::TestSink on("pirvola::packet_path=trace");
        EXPECT_TRUE(packet_trace_enabled());
        EXPECT_TRUE(packet_trace_now_us());
        before = begin_packet_trace_record();
        ASSERT_TRUE(before);
    }
    {
        logging::TestSink off("pirvola=info,trace");  // trace elsewhere, not on this target
        EXPECT_FALSE(packet_trace_enabled());
        EXPECT_FALSE(packet_trace_now_us());
        EXPECT_FALSE(sample_packet_trace_digest(digest_starting(0)));
        EXPECT_FALSE(sample_packet_trace_bytes(std::vector<std::uint8_t>(64, 0)));
        for (int i = 0; i < 5; ++i)
            EXPECT_FALSE(begin_packet_trace_record());
    }
    // Switched on again, numbering continues where it stopped.
    logging::TestSink on("pirvola::packet_path=trace");
    auto after = begin_packet_trace_record();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->trace_sequence, before->trace_sequence + 1);
    EXPECT_GE(after->trace_us, before->trace_us);
}

TEST(PacketPath, BudgetEndsWithExactlyOneExhaustionEvent) {
    logging::TestSink sink("pirvola::packet_path=trace");
    PacketTraceBudget budget;
    auto now = [] { return std::uint64_t{42}; };
    for (std::uint64_t i = 0; i < packet_trace_record_limit; ++i) {
        auto r = budget.claim(now);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->trace_sequence, i);
    }
    EXPECT_FALSE(budget.claim(now));
    EXPECT_FALSE(budget.claim(now));
    auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "pirvola::packet_path");
    EXPECT_EQ(events[0].level, logging::Level::trace);
    EXPECT_EQ(events[0].field("trace_sequence"), "131072");
    EXPECT_EQ(events[0].field("trace_us"), "42");
    EXPECT_EQ(events[0].field("stage"), "record_budget_exhausted");
    EXPECT_EQ(events[0].field("record_limit"), "131072");
}

TEST(PacketPath, ThreadsRacingForTheLastRecordGetItOnceAndOneExhaustionEvent) {
    logging::TestSink sink("pirvola::packet_path=trace");
    constexpr std::uint64_t limit = 1024;
    for (int round = 0; round < 20; ++round) {
        sink.clear();
        PacketTraceBudget budget(limit);
        std::atomic<int> go{0};
        std::vector<std::vector<std::uint64_t>> got(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                go.fetch_add(1);
                while (go.load() < 8) {
                }
                for (int i = 0; i < 200; ++i)
                    if (auto r = budget.claim([] { return std::uint64_t{1}; })) got[t].push_back(r->trace_sequence);
            });
        for (auto& t : threads)
            t.join();
        std::vector<bool> seen(limit, false);
        std::size_t total = 0;
        for (const auto& per_thread : got) {
            for (std::size_t i = 1; i < per_thread.size(); ++i)
                EXPECT_LT(per_thread[i - 1], per_thread[i]);
            for (auto s : per_thread) {
                ASSERT_LT(s, limit);
                EXPECT_FALSE(seen[s]);
                seen[s] = true;
                ++total;
            }
        }
        EXPECT_EQ(total, limit);
        EXPECT_EQ(sink.events().size(), 1u);
        EXPECT_EQ(sink.events()[0].field("trace_sequence"), std::to_string(limit));
    }
}

}  // namespace
}  // namespace korvane::relay::metrics
