/*
 * Checks the counters kept for UDP sends and the log event built from them. Table rows drive a
 * UdpSubmissionRecord through its note_ calls with made-up times; `emitted` then logs the record
 * to a test sink and reads the fields back, so counting and field names are checked together. The
 * rows own the PendingTransmit and move accepted_offset forward themselves between submissions.
 * The remaining tests pin the order of the fields, the optional connection id, and the conditions
 * under which a record is made or emitted.
 */
#include "quic/driver/udp_submission.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/logging/test_sink.hpp"
#include "support/connection_fixture.hpp"
#include "support/recording_controller.hpp"

namespace korvane::quic::driver {
namespace {

namespace logging = platform::logging;

constexpr std::string_view kResidence = "UDP submission residence";

// Times are offsets from one fixed start, so the durations a row expects follow from its
// arguments: generated at at_ms(0) and accepted at at_ms(2) gives 2000 us.
Instant at_ms(std::uint64_t ms) {
    return test::kStart + Duration::from_millis(ms);
}

// `accepted` is what the socket took before the call under test, not the amount being taken now.
// Without a segment size the transmit is a single datagram; 3600 bytes with segments of 1200 are
// three.
PendingTransmit transmit(std::size_t size, std::optional<std::size_t> segment, std::size_t accepted = 0) {
    PendingTransmit t;
    t.transmit.size = size;
    t.transmit.segment_size = segment;
    t.accepted_offset = accepted;
    return t;
}

// The fields of the one residence event `record` emits, by name.
std::map<std::string, std::string> emitted(const UdpSubmissionRecord& record) {
    // The sink has to exist before the record is emitted, or there is nothing to collect the
    // event. If no event arrives the map stays empty, which callers see as missing fields.
    logging::TestSink sink;
    emit_submission_record(record);
    std::map<std::string, std::string> fields;
    for (const auto& event : sink.events()) {
        // Should the event come twice, later values would overwrite earlier ones in the map; that
        // exactly one is emitted is checked in the field order test.
        if (event.message != kResidence) continue;
        for (const auto& [key, value] : event.fields)
            fields[key] = value;
    }
    return fields;
}

// One table row: `steps` fills a fresh record and `expected` lists the fields to compare. Fields
// left out of `expected` are not checked, so a row names just those its case is about.
struct Scenario {
    // Also used as the suffix of the generated test name, so it must be unique among the rows and
    // consist of letters, digits and underscores.
    const char* name;
    std::function<void(UdpSubmissionRecord&)> steps;
    std::map<std::string, std::string> expected;
};

class Counting : public ::testing::TestWithParam<Scenario> {};

TEST_P(Counting, CountsWhatTheSocketAbsorbed) {
    UdpSubmissionRecord record;
    GetParam().steps(record);
    const auto fields = emitted(record);
    for (const auto& [key, value] : GetParam().expected) {
        // A missing field ends the test before the lookup with `at`, which throws for an absent
        // key.
        ASSERT_TRUE(fields.contains(key)) << key;
        EXPECT_EQ(fields.at(key), value) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Counting,
                         ::testing::Values(
                             // 3 segments of 1200 bytes: 1 segment at 2 ms, the other 2 at 7 ms.
                             Scenario{"accepted_in_two_submissions",
                                      [](UdpSubmissionRecord& r) {
                                          auto t = transmit(3600, 1200);
                                          r.note_transmit_generated(at_ms(0), 3600);
                                          // 1200 of 3600 bytes leaves a remainder, which makes
                                          // this the one partial accept. It also settles the
                                          // first-accept time at 2 ms; the second submission does
                                          // not touch it.
                                          r.note_submission_accepted(t, 1200, 1, at_ms(2));
                                          // The record is handed the offset as it stood before
                                          // each submission, so the row advances it by hand: 1200
                                          // bytes already taken plus 2400 now make 3600, the whole
                                          // transmit.
                                          t.accepted_offset = 1200;
                                          r.note_writable_pending();
                                          // The full-accept time runs from the generation at 0 ms
                                          // and so is 7000 us; measured from the first acceptance
                                          // it would be 5000.
                                          r.note_submission_accepted(t, 2400, 2, at_ms(7));
                                      },
                                      {{"generated_transmits", "1"},
                                       {"generated_bytes", "3600"},
                                       {"accepted_bytes", "3600"},
                                       {"accepted_datagrams", "3"},
                                       {"first_accepted_transmits", "1"},
                                       {"first_accept_from_drive_poll_total_us", "2000"},
                                       {"first_accept_from_drive_poll_max_us", "2000"},
                                       {"partial_accepts", "1"},
                                       {"fully_accepted_transmits", "1"},
                                       {"full_accept_from_drive_poll_total_us", "7000"},
                                       {"full_accept_from_drive_poll_max_us", "7000"},
                                       {"writable_pending", "1"}}},
                             // Accepted whole at once: counted as first and full with one time.
                             Scenario{"accepted_whole",
                                      [](UdpSubmissionRecord& r) {
                                          r.note_transmit_generated(at_ms(0), 1200);
                                          // 1200 bytes from offset 0 complete a transmit of 1200
                                          // in one call, so both times are 1000 us and no partial
                                          // accept is counted.
                                          r.note_submission_accepted(transmit(1200, std::nullopt), 1200, 1, at_ms(1));
                                      },
                                      {{"first_accepted_transmits", "1"},
                                       {"fully_accepted_transmits", "1"},
                                       {"first_accept_from_drive_poll_total_us", "1000"},
                                       {"full_accept_from_drive_poll_total_us", "1000"},
                                       {"partial_accepts", "0"}}},
                             // Part accepted, then a send error: only the unsent bytes count.
                             Scenario{"partly_accepted_then_discarded",
                                      [](UdpSubmissionRecord& r) {
                                          auto t = transmit(3600, 1200);
                                          r.note_transmit_generated(at_ms(0), 3600);
                                          r.note_submission_accepted(t, 1200, 1, at_ms(1));
                                          // Makes the discarded amount 3600 - 1200 = 2400 bytes.
                                          // An offset above 0 goes with a partially accepted count
                                          // of 1, where the retired row, with offset 0, expects 0.
                                          t.accepted_offset = 1200;
                                          r.note_would_block();
                                          r.note_transmit_discarded(t);
                                      },
                                      {{"send_error_discarded_transmits", "1"},
                                       {"send_error_discarded_bytes", "2400"},
                                       {"send_error_partially_accepted_transmits", "1"},
                                       {"would_block", "1"},
                                       {"fully_accepted_transmits", "0"}}},
                             // Still pending when the connection drains: counted once, under
                             // retirement.
                             Scenario{"pending_when_retired",
                                      [](UdpSubmissionRecord& r) {
                                          r.note_transmit_generated(at_ms(0), 2400);
                                          // The offset is left at its default of 0, so all 2400
                                          // bytes count as retired, and the send-error counters
                                          // stay at 0 because the two ways of losing a transmit
                                          // are kept apart.
                                          r.note_transmit_retired(transmit(2400, 1200));
                                      },
                                      {{"retired_buffered_transmits", "1"},
                                       {"retired_buffered_bytes", "2400"},
                                       {"retired_partially_accepted_transmits", "0"},
                                       {"send_error_discarded_transmits", "0"}}},
                             // An acceptance after the transmit was given up adds bytes but no
                             // times; a clock reading before the generation counts as 0 us.
                             Scenario{"times_only_while_in_flight",
                                      [](UdpSubmissionRecord& r) {
                                          r.note_transmit_generated(at_ms(5), 1200);
                                          // Acceptance at 3 ms against generation at 5 ms would be
                                          // -2 ms, which is recorded as 0 us. The call also
                                          // completes the transmit, so nothing is in flight
                                          // afterwards.
                                          r.note_submission_accepted(transmit(1200, std::nullopt), 1200, 1, at_ms(3));
                                          // Adds 1200 bytes for a total of 2400, but the completed
                                          // count stays at 1 and the maximum at 0, not the 4000 us
                                          // between 5 ms and 9 ms.
                                          r.note_submission_accepted(transmit(1200, std::nullopt), 1200, 1, at_ms(9));
                                      },
                                      {{"accepted_bytes", "2400"},
                                       {"fully_accepted_transmits", "1"},
                                       {"full_accept_from_drive_poll_max_us", "0"}}},
                             // Counters stop at the largest value.
                             Scenario{"counters_saturate",
                                      [](UdpSubmissionRecord& r) {
                                          // Set directly, since the maximum cannot be reached by
                                          // counting. A plain unsigned increment from here would
                                          // wrap to 0.
                                          r.would_block = UINT64_MAX;
                                          r.note_would_block();
                                      },
                                      {{"would_block", "18446744073709551615"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares the names as a sequence, because `emitted` stores them in a map and loses their order.
// A field added, removed or moved in the event has to be matched in the list.
TEST(UdpSubmissionRecord, EmitsItsFieldsInTheirFixedOrder) {
    UdpSubmissionRecord record;
    record.stable_connection_id = 42;
    logging::TestSink sink;
    emit_submission_record(record);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, kUdpSubmissionTarget);
    EXPECT_EQ(events[0].level, logging::Level::debug);
    EXPECT_EQ(events[0].message, kResidence);
    std::vector<std::string> names;
    for (const auto& field : events[0].fields)
        names.push_back(field.first);
    const std::vector<std::string> order = {"stable_connection_id",
                                            "generated_transmits",
                                            "generated_bytes",
                                            "accepted_bytes",
                                            "accepted_datagrams",
                                            "first_accepted_transmits",
                                            "first_accept_from_drive_poll_total_us",
                                            "first_accept_from_drive_poll_max_us",
                                            "fully_accepted_transmits",
                                            "full_accept_from_drive_poll_total_us",
                                            "full_accept_from_drive_poll_max_us",
                                            "partial_accepts",
                                            "writable_pending",
                                            "would_block",
                                            "send_error_discarded_transmits",
                                            "send_error_discarded_bytes",
                                            "send_error_partially_accepted_transmits",
                                            "retired_buffered_transmits",
                                            "retired_buffered_bytes",
                                            "retired_partially_accepted_transmits"};
    EXPECT_EQ(names, order);
    EXPECT_EQ(events[0].field("stable_connection_id"), "42");

    // Without a stable identifier the field is left out.
    sink.clear();
    // A default record has no identifier. The event is still emitted, with the field absent rather
    // than present and empty.
    emit_submission_record(UdpSubmissionRecord{});
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_FALSE(sink.events()[0].field("stable_connection_id"));
}

// Builds a client connection whose congestion controller is created with `rate`; nullopt gives a
// controller without a pacing rate. The factory is put in the config before the connection is
// built from it.
std::unique_ptr<QuicConnection> connection_with_rate(congestion::PacingRate rate) {
    auto config = test::test_transport_config();
    config->congestion_controller_factory =
        std::make_shared<test::RecordingFactory>(std::make_shared<test::ControllerLog>(), rate);
    return test::client_connection(config);
}

TEST(UdpSubmissionRecord, ExistsOnlyWithDebugOnAndAPacingRateAtTheStart) {
    const auto paced = connection_with_rate(1'000'000);
    const auto unpaced = connection_with_rate(std::nullopt);
    {
        // The block ends this sink's lifetime before the sink with debug off is created, so the
        // two settings do not overlap.
        logging::TestSink debug_on("debug");
        EXPECT_TRUE(new_submission_record(*paced));
        EXPECT_FALSE(new_submission_record(*unpaced));
    }
    // The named target stops at info while everything else logs at trace. No record is made even
    // so, which shows that the target's own level decides and not the general one.
    logging::TestSink debug_off("vaskel::connection::udp_submission=info,trace");
    EXPECT_FALSE(new_submission_record(*paced));
    // A record made while debug was on is not emitted while it is off.
    emit_submission_record(UdpSubmissionRecord{});
    EXPECT_EQ(debug_off.count(kUdpSubmissionTarget, kResidence), 0u);
}

}  // namespace
}  // namespace korvane::quic::driver
