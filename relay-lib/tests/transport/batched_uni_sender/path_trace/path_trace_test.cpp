// The send paths' packet-path trace events without a connection: which
// payloads an envelope event follows (sampled envelopes only, nothing while
// the trace is off) and the fields of both event kinds.
#include "relay/transport/batched_uni_sender/path_trace/path_trace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/logging/test_sink.hpp"
#include "relay/metrics/packet_path.hpp"
#include "support/traced_envelopes.hpp"

namespace korvane::relay::transport {
namespace {

namespace logging = platform::logging;
using test::envelope_sampled_as;

// Field order is kept as logged, so a test that compares this list with a literal one fails on a
// renamed, missing, extra or reordered field alike.
std::vector<std::string> keys(const logging::CapturedEvent& event) {
    std::vector<std::string> out;
    for (const auto& [key, value] : event.fields)
        out.push_back(key);
    return out;
}

TEST(PathTrace, StagesAreNamedInOrder) {
    const char* names[] = {
        "transport_queue_insertion_started",
        "transport_admission_started",
        "transport_open_started",
        "transport_stream_member",
        "transport_write_started",
        "transport_write_accepted",
        "transport_fin_accepted",
        "transport_write_failed",
    };
    // The index is cast straight to the stage, so the table has to follow the enum's values from 0
    // upwards. A stage inserted in the middle shifts each later name and fails here, while one
    // appended at the end goes unchecked until its name is added to the table.
    for (std::uint8_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(path_trace_stage_name(static_cast<PathTraceStage>(i)), names[i]);
}

TEST(PathTrace, OnlySampledEnvelopesAreReported) {
    logging::TestSink sink("pirvola::packet_path=trace");
    const auto sampled = envelope_sampled_as(true);
    const auto unsampled = envelope_sampled_as(false);
    // Bytes that do not parse as an envelope take the same quiet path as an unsampled one: the
    // call returns false and logs nothing.
    const std::vector<std::uint8_t> not_an_envelope(100, 0x5a);

    // The return value says whether an event was reported, and the empty sink confirms it
    // independently.
    EXPECT_FALSE(batch_envelope_path_trace(7, unsampled.bytes, PathTraceStage::OpenStarted, std::nullopt));
    EXPECT_FALSE(batch_envelope_path_trace(7, not_an_envelope, PathTraceStage::OpenStarted, std::nullopt));
    EXPECT_TRUE(sink.events().empty());

    // The same envelope is reported first without and then with a position in a stream, so the two
    // events differ only in what the stage and the position add.
    EXPECT_TRUE(batch_envelope_path_trace(7, sampled.bytes, PathTraceStage::OpenStarted, std::nullopt));
    EXPECT_TRUE(batch_envelope_path_trace(7, sampled.bytes, PathTraceStage::StreamMember,
                                          StreamMemberPosition{.stream_id = 6, .member_index = 3}));
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) {
        EXPECT_EQ(event.target, "pirvola::packet_path");
        EXPECT_EQ(event.level, logging::Level::trace);
        EXPECT_EQ(event.message, "encrypted envelope transport");
        EXPECT_EQ(event.field("block_digest"), sampled.block_digest);
        EXPECT_EQ(event.field("stable_connection_id"), "7");
        // The size is that of the whole encoded envelope as handed in, not of a part inside it.
        EXPECT_EQ(event.field("encoded_bytes"), std::to_string(sampled.bytes.size()));
    }
    // Without a position the two stream fields are left out altogether, not logged as empty. With
    // one they sit between the connection id and the size, as the second list shows.
    EXPECT_EQ(keys(events[0]), (std::vector<std::string>{"trace_sequence", "trace_us", "stage", "block_digest",
                                                         "stable_connection_id", "encoded_bytes"}));
    EXPECT_EQ(events[0].field("stage"), "transport_open_started");
    EXPECT_EQ(keys(events[1]),
              (std::vector<std::string>{"trace_sequence", "trace_us", "stage", "block_digest", "stable_connection_id",
                                        "stream_id", "member_index", "encoded_bytes"}));
    EXPECT_EQ(events[1].field("stage"), "transport_stream_member");
    EXPECT_EQ(events[1].field("stream_id"), "6");
    EXPECT_EQ(events[1].field("member_index"), "3");
    // One record number each, in order.
    EXPECT_EQ(std::stoull(*events[1].field("trace_sequence")), std::stoull(*events[0].field("trace_sequence")) + 1);
}

TEST(PathTrace, NothingIsReportedWhileTheTraceIsOff) {
    // The bare trace applies to the other targets. The entry for pirvola is the more specific one,
    // so it holds pirvola::packet_path at info and the trace events stay off.
    logging::TestSink sink("pirvola=info,trace");
    // The envelope is sampled here and the stream below is marked as traced, so the log level is
    // the only thing left that can suppress the two events.
    EXPECT_FALSE(
        batch_envelope_path_trace(7, envelope_sampled_as(true).bytes, PathTraceStage::OpenStarted, std::nullopt));
    batch_member_path_trace(true, 7, 2, 100, PathTraceStage::WriteStarted);
    EXPECT_EQ(sink.count("pirvola::packet_path", "encrypted envelope transport"), 0u);
    EXPECT_EQ(sink.count("pirvola::packet_path", "QUIC stream buffer transition"), 0u);
}

TEST(PathTrace, StreamEventsFollowTracedStreamsOnly) {
    logging::TestSink sink("pirvola::packet_path=trace");
    // The first argument marks the stream as traced. With false the call logs nothing even though
    // the trace is on.
    batch_member_path_trace(false, 7, 2, 100, PathTraceStage::WriteStarted);
    EXPECT_TRUE(sink.events().empty());
    batch_member_path_trace(true, 7, 2, 100, PathTraceStage::FinAccepted);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "QUIC stream buffer transition");
    // A stream event carries no block_digest, unlike an envelope event. It is tied to a connection
    // and a stream only.
    EXPECT_EQ(keys(events[0]), (std::vector<std::string>{"trace_sequence", "trace_us", "stage", "stable_connection_id",
                                                         "stream_id", "encoded_bytes"}));
    EXPECT_EQ(events[0].field("stage"), "transport_fin_accepted");
    EXPECT_EQ(events[0].field("stream_id"), "2");
    EXPECT_EQ(events[0].field("encoded_bytes"), "100");
}

}  // namespace
}  // namespace korvane::relay::transport
