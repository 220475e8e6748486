// Pacing admission: the quantum, the write-side rules and first
// packetization through a real stream table, the in-order admission of
// blocked writers, accounting faults and the close step.
#include "quic/admission/pacing_admission.hpp"

#include <gtest/gtest.h>

#include "quic/admission/pacing_quantum.hpp"
#include "quic/streams/stream_table.hpp"

namespace korvane::quic {
namespace {

using streams::SendError;
using streams::SendHalf;
using streams::StreamTable;

Instant at_ms(std::uint64_t ms) {
    return Instant::from_origin(Duration::from_millis(ms));
}

// The expected values fit one rule: two milliseconds of the rate, raised to ten datagrams where
// ten milliseconds of the rate reach that far, then held between 1 and 256 datagrams. At 600,000
// bytes/s, two ms is 1,200 and ten ms is 6,000, less than ten datagrams, so 6,000 results. At
// 100,000 bytes/s, ten ms is only 1,000, so the floor of one 1,200-byte datagram applies.
TEST(PacingQuantum, FollowsTheRateOrTheWindowOverRtt) {
    struct Case {
        const char* name;
        PacingHint hint;
        std::uint64_t window;
        std::optional<Duration> smoothed;
        std::uint64_t expected;
    };
    // This RTT counts only when there is neither a smoothed nor an override value. 120,000 bytes
    // over 40 ms is 3 MB/s, two ms of which is 6,000 bytes, so the ten-datagram step lifts the
    // result to 12,000.
    const Duration latest = Duration::from_millis(40);
    const Case cases[] = {
        {"two ms of 6 MB/s is ten datagrams", PacingRateHint{6'000'000}, 0, std::nullopt, 12'000},
        {"ten ms of a slow rate", PacingRateHint{600'000}, 0, std::nullopt, 6'000},
        {"at least one datagram", PacingRateHint{100'000}, 0, std::nullopt, 1'200},
        {"zero rate", PacingRateHint{0}, 0, std::nullopt, 1'200},
        {"256 datagrams at most", PacingRateHint{10'000'000'000}, 0, std::nullopt, 307'200},
        {"window over smoothed RTT", std::monostate{}, 120'000, Duration::from_millis(10), 24'000},
        {"latest RTT without a smoothed one", std::monostate{}, 120'000, std::nullopt, 12'000},
        {"override RTT", PacingRttOverride{Duration::from_millis(5)}, 120'000, Duration::from_millis(10), 48'000},
        {"empty override", PacingRttOverride{}, 120'000, Duration::from_millis(10), 24'000},
        {"zero RTT hits the ceiling", PacingRttOverride{Duration::zero()}, 120'000, std::nullopt, 307'200},
    };
    for (const Case& c : cases) {
        // Without a rate hint the rate is window over RTT: 120,000 bytes over 10 ms is 12 MB/s,
        // and two ms of that is 24,000 bytes. An override of 5 ms doubles it to 48,000, even
        // though a smoothed RTT is present.
        QuantumInputs in{1200, c.window, c.hint, c.smoothed, latest, {}};
        EXPECT_EQ(compute_pacing_quantum(in), c.expected) << c.name;
    }
}

// The window and RTT alone give 24,000 bytes here. The model's tokens can only raise that figure,
// up to the 256-datagram ceiling, and only while its window and MTU equal those of the inputs. A
// window off by a single byte is enough to have them ignored.
TEST(PacingQuantum, HeldBackModelTokensRaiseTheQuantum) {
    struct Case {
        const char* name;
        std::uint64_t tokens;
        Instant clock;
        std::uint64_t model_window;
        std::uint16_t model_mtu;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"tokens above the quantum", 50'000, at_ms(1), 120'000, 1200, 50'000},
        {"capped at 256 datagrams", 400'000, at_ms(1), 120'000, 1200, 307'200},
        {"tokens below the quantum", 1'000, at_ms(1), 120'000, 1200, 24'000},
        {"not held back at the refill instant", 50'000, at_ms(2), 120'000, 1200, 24'000},
        {"model rate for a larger window", 50'000, at_ms(1), 120'001, 1200, 24'000},
        {"model rate for another MTU", 50'000, at_ms(1), 120'000, 1500, 24'000},
    };
    for (const Case& c : cases) {
        // The first instant of the model view is fixed at 2 ms and each case sets the second.
        // Tokens count when the second is earlier (1 ms) and no longer count when the two are
        // equal.
        QuantumInputs in{1200,
                         120'000,
                         std::monostate{},
                         Duration::from_millis(10),
                         Duration::from_millis(10),
                         PacingModelView{at_ms(2), c.clock, c.model_window, c.model_mtu, c.tokens}};
        EXPECT_EQ(compute_pacing_quantum(in), c.expected) << c.name;
    }
}

TEST(PacingAdmissionActivation, RefusesClosedConnectionsAndEarlyData) {
    PacingAdmission a;
    EXPECT_EQ(a.activate(true, 0, 12'000), std::unexpected(StreamAdmissionError::Closed));
    // One byte of stream data accepted before activation is enough for a refusal, because the
    // account would start without it.
    EXPECT_EQ(a.activate(false, 1, 12'000), std::unexpected(StreamAdmissionError::DataBeforeActivation));
    // A refusal leaves no partial state, so the same object can be activated successfully further
    // down.
    EXPECT_EQ(a.state(), AdmissionState::Inactive);
    EXPECT_FALSE(a.snapshot(12'000));
    EXPECT_EQ(stream_admission_error_text(StreamAdmissionError::Closed), "connection is closed");
    EXPECT_EQ(stream_admission_error_text(StreamAdmissionError::DataBeforeActivation),
              "stream data was accepted before pacing admission activation");

    ASSERT_TRUE(a.activate(false, 0, 12'000));
    a.on_write_accepted(100, 12'000, 50'000);
    // Activating again resets nothing, even after data was written.
    ASSERT_TRUE(a.activate(false, 100, 9'000));
    const auto s = a.snapshot(7'000);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, AdmissionState::Active);
    EXPECT_EQ(s->never_first_packetized_stream_bytes, 100u);
    EXPECT_EQ(s->pacing_quantum_bytes, 7'000u);  // computed at the snapshot
}

// A stream table with admission woven in, peer credit plentiful.
class AdmittedStreams : public ::testing::Test, public streams::AdmissionStreams {
protected:
    // The peer grants 4,000 bytes per stream and 500,000 per connection, while the pacing quantum
    // starts at 3,000. Pacing is therefore the first limit a single stream meets, and tests raise
    // the quantum when they want the stream's own credit to run out first.
    AdmittedStreams()
        : table(streams::StreamLimits{Side::Client, 100, 100, 1'000'000, 1'000'000, 100'000}, &admission) {
        TransportParameters p;
        p.initial_max_data = VarInt::from_u64_unchecked(500'000);
        p.initial_max_stream_data_uni = VarInt::from_u64_unchecked(4'000);
        p.initial_max_streams_uni = VarInt::from_u64_unchecked(100);
        table.apply_peer_parameters(p);
        // Activation comes before any write, since data accepted earlier would make it fail.
        EXPECT_TRUE(admission.activate(false, 0, 3'000));
    }

    // Readiness as the stream table shows it.
    std::optional<bool> unblock(std::uint64_t id) override {
        const SendHalf* half = table.send_half(StreamId(id));
        if (half == nullptr) {
            return std::nullopt;
        }
        return half->state == SendHalf::State::Ready && !half->stop_reason && half->buffer.offset() < half->max_data;
    }

    std::expected<std::uint64_t, SendError> write(StreamId id, std::size_t n) {
        return table.write(id, std::vector<std::uint8_t>(n, 0x33), true);
    }

    // Writing frames is what moves bytes from the account to the first-packetized total. The
    // returned records name the ranges sent, so a test can hand one back as lost.
    std::vector<streams::StreamFrameRecord> packetize(std::size_t room) {
        OutputBuffer out;
        return table.write_stream_frames(out, room, true);
    }

    // The dereference relies on the constructor having activated admission. The argument only
    // fills in the reported quantum and leaves the credit in force unchanged.
    SendAdmissionSnapshot figures() const { return *admission.snapshot(3'000); }

    // Declared before the table, which receives its address, so that it is constructed first and
    // destroyed last.
    PacingAdmission admission;
    StreamTable table;
};

TEST_F(AdmittedStreams, PacingCreditLimitsThenRefusesWrites) {
    const StreamId a = *table.open(Dir::Uni, true);
    // A write that ends exactly at the pacing credit is accepted in full, yet counts as limited.
    // The refused write after it counts as both limited and blocked, which gives 2 and 1.
    EXPECT_EQ(write(a, 3'000).value(), 3'000u);  // exactly the credit
    EXPECT_EQ(figures().pacing_budget_limited_writes, 1u);
    EXPECT_EQ(figures().pacing_budget_blocked_writes, 0u);
    EXPECT_EQ(write(a, 10).error().kind, SendError::Kind::Blocked);
    EXPECT_EQ(figures().pacing_budget_limited_writes, 2u);
    EXPECT_EQ(figures().pacing_budget_blocked_writes, 1u);
    EXPECT_EQ(figures().peer_connection_credit_blocked_writes, 0u);
    // Weight 1 marks a stream held up by pacing alone: it has used 3,000 of its 4,000 bytes of
    // peer credit and could go on once pacing allows.
    EXPECT_EQ(table.blocked_writers().find(a.value())->weight, 1);
    EXPECT_EQ(figures().peak_never_first_packetized_stream_bytes, 3'000u);

    // A stream out of its own credit enters with weight 0.
    const StreamId b = *table.open(Dir::Uni, true);
    // With 3,000 bytes on the account, a quantum of 7,000 leaves 4,000, the same as the second
    // stream's own credit. Its 5,000-byte write is cut to 4,000, and the next byte finds both
    // limits used up.
    admission.refresh_quantum(true, 7'000);
    EXPECT_EQ(write(b, 5'000).value(), 4'000u);
    EXPECT_EQ(write(b, 1).error().kind, SendError::Kind::Blocked);
    EXPECT_EQ(table.blocked_writers().find(b.value())->weight, 0);
    // The total is the sum of the weights, so the weight-0 member adds nothing although it is in
    // the index.
    EXPECT_EQ(table.blocked_writers().total_weight(), 1u);
}

TEST_F(AdmittedStreams, OnlyBytesBeyondTheHighestSentOffsetAreCharged) {
    const StreamId a = *table.open(Dir::Uni, true);
    ASSERT_EQ(write(a, 2'000).value(), 2'000u);
    const auto records = packetize(1'200);
    ASSERT_EQ(records.size(), 1u);
    // Frame overhead and the 1,200 bytes of room keep this below 2,000, so the size is taken from
    // the record instead of being assumed.
    const std::uint64_t first = records[0].end - records[0].start;
    EXPECT_EQ(admission.account(), 2'000 - first);
    EXPECT_EQ(figures().first_packetized_stream_bytes, first);

    // The resent range was charged when it first went out. Charging it again would take more off
    // the account than was ever put on it and fault the admission, which is why the state is
    // checked at the end.
    table.retransmit_stream_frame(records[0]);
    packetize(1'200);  // the resend, then fresh bytes after it
    packetize(5'000);
    EXPECT_EQ(admission.account(), 0u);
    EXPECT_EQ(figures().first_packetized_stream_bytes, 2'000u);
    EXPECT_EQ(admission.state(), AdmissionState::Active);
}

TEST_F(AdmittedStreams, ZeroRttReplayResendsUnchargedAndRejectionWritesOff) {
    const StreamId a = *table.open(Dir::Uni, true);
    ASSERT_EQ(write(a, 1'000).value(), 1'000u);
    packetize(5'000);
    // The account holds only these 500 bytes when the replay starts, as the first 1,000 have
    // already been charged. The total must end at 1,500 and not 2,500, and charging the replayed
    // range would underflow.
    ASSERT_EQ(write(a, 500).value(), 500u);
    table.zero_rtt_replay();
    packetize(5'000);  // [0, 1000) again, then the 500 new bytes
    EXPECT_EQ(figures().first_packetized_stream_bytes, 1'500u);
    EXPECT_EQ(admission.account(), 0u);

    ASSERT_EQ(write(a, 700).value(), 700u);
    table.zero_rtt_rejected();
    EXPECT_EQ(admission.account(), 0u);
    // Only the 700 bytes still waiting are written off. The 1,500 sent earlier have left the
    // account and must not appear as discarded.
    EXPECT_EQ(figures().discarded_never_packetized_stream_bytes, 700u);
    EXPECT_EQ(admission.state(), AdmissionState::Active);
}

TEST_F(AdmittedStreams, BlockedWritersAreAdmittedInOrder) {
    const StreamId a = *table.open(Dir::Uni, true);
    const StreamId b = *table.open(Dir::Uni, true);
    const StreamId c = *table.open(Dir::Uni, true);
    const StreamId full = *table.open(Dir::Uni, true);
    // 4,000 bytes for one stream and 3,000 for another fill the quantum of 7,000 exactly, so each
    // further write is refused.
    admission.refresh_quantum(true, 7'000);
    ASSERT_EQ(write(full, 4'000).value(), 4'000u);  // its own credit used up
    ASSERT_EQ(write(a, 3'000).value(), 3'000u);
    // The order of these refusals is the order of admission checked below. It differs from the
    // order in which the streams were opened, so admission by stream id would fail the test.
    for (const StreamId id : {b, full, c, a}) {
        ASSERT_EQ(write(id, 100).error().kind, SendError::Kind::Blocked);
    }
    table.blocked_writers().insert(999, 0);  // a stream that is gone
    const std::uint64_t limit = table.connection_write_limit();
    EXPECT_FALSE(admission.has_admissible(limit, table.blocked_writers()));
    // With the account at the quantum the step yields nothing and also takes nothing out of the
    // index, as the later steps still find the members in their order.
    EXPECT_FALSE(admission.admission_step(table.blocked_writers(), limit, *this));

    packetize(10'000);               // credit returns
    // The reset happens before this stream's turn, so the steps go from the second member straight
    // to the last writer without popping it.
    ASSERT_TRUE(table.reset(c, 0));  // a reset stream leaves the index itself
    const auto step = [&] { return admission.admission_step(table.blocked_writers(), limit, *this); };
    EXPECT_TRUE(admission.has_admissible(limit, table.blocked_writers()));
    EXPECT_EQ(step(), b.value());
    EXPECT_TRUE(table.blocked_writers().contains(b.value()));  // a member until it writes
    EXPECT_FALSE(step());                                      // at its own limit: dropped, nothing yielded
    EXPECT_FALSE(table.blocked_writers().contains(full.value()));
    EXPECT_EQ(step(), a.value());
    EXPECT_FALSE(step());  // no send record
    EXPECT_FALSE(table.blocked_writers().contains(999));
    EXPECT_FALSE(step());
    // Four pops: the two streams yielded, the one at its own limit and the one without a send
    // record. Only the two yielded count as writable events.
    EXPECT_EQ(figures().blocked_writer_index_pops, 4u);
    EXPECT_EQ(figures().indexed_writable_events, 2u);

    EXPECT_EQ(write(b, 100).value(), 100u);
    EXPECT_FALSE(table.blocked_writers().contains(b.value()));
}

TEST_F(AdmittedStreams, CloseWritesOffTheAccountAndEmptiesTheIndex) {
    const StreamId a = *table.open(Dir::Uni, true);
    // The first stream stops at its own 4,000 bytes and the second takes the remaining 1,000. The
    // refused byte then puts a member of weight 1 in the index, so both its size and its total
    // weight have something to lose at close.
    admission.refresh_quantum(true, 5'000);
    ASSERT_EQ(write(a, 5'000).value(), 4'000u);
    const StreamId b = *table.open(Dir::Uni, true);
    ASSERT_EQ(write(b, 1'000).value(), 1'000u);
    ASSERT_EQ(write(b, 1).error().kind, SendError::Kind::Blocked);
    admission.close(table.blocked_writers());
    EXPECT_EQ(admission.account(), 0u);
    EXPECT_EQ(figures().discarded_never_packetized_stream_bytes, 5'000u);
    EXPECT_EQ(table.blocked_writers().size(), 0u);
    EXPECT_EQ(table.blocked_writers().total_weight(), 0u);
    // The account is empty after close, so charging anything written from here on would underflow.
    // The total stays at zero and the state stays active.
    packetize(5'000);
    EXPECT_EQ(figures().first_packetized_stream_bytes, 0u);
    EXPECT_EQ(admission.state(), AdmissionState::Active);
    // Closing again finds an empty account and adds nothing to the discarded bytes.
    admission.close(table.blocked_writers());
    EXPECT_EQ(figures().discarded_never_packetized_stream_bytes, 5'000u);
}

TEST(PacingAdmissionFaults, EndTheConnectionWithTheFaultNamed) {
    struct Case {
        bool overflow;
        const char* reason;
    };
    for (const Case c : {Case{true, "never-first-packetized stream accounting overflow"},
                         Case{false, "never-first-packetized stream accounting underflow"}}) {
        PacingAdmission a;
        ASSERT_TRUE(a.activate(false, 0, 12'000));
        a.on_write_accepted(100, 12'000, 12'000);
        if (c.overflow) {
            // The account holds 100, and adding 2^64 - 1 wraps to 99. The fault is recorded while
            // the account keeps that wrapped value.
            a.on_write_accepted(UINT64_MAX, UINT64_MAX, UINT64_MAX);
            EXPECT_EQ(a.account(), 99u);  // the wrapped value
        } else {
            a.note_first_packetized(101);
        }
        EXPECT_EQ(a.state(), AdmissionState::Faulted);
        // A fault shuts off writing whatever connection limit is passed in, and the weight-1
        // member inserted below does not become admissible either.
        EXPECT_EQ(a.write_limit(50'000), 0u);
        streams::BlockedWriterIndex index;
        index.insert(2, 1);
        EXPECT_FALSE(a.has_admissible(50'000, index));
        const auto s = a.snapshot(12'000);
        EXPECT_EQ(s->accounting_fault, c.overflow ? AccountingFault::Overflow : AccountingFault::Underflow);
        // A second fault keeps the first one.
        a.note_first_packetized(UINT64_MAX);
        EXPECT_EQ(a.snapshot(0)->accounting_fault, s->accounting_fault);

        EXPECT_FALSE(a.refresh_quantum(false, 12'000));  // already closing: no second end
        // The call made for a closing connection did not use up the pending end: the first call
        // with true still returns it, with the code and the reason that name the fault.
        const auto kill = a.refresh_quantum(true, 12'000);
        ASSERT_TRUE(kill);
        EXPECT_EQ(kill->code, TransportErrorCode::INTERNAL_ERROR);
        EXPECT_EQ(kill->reason, c.reason);
    }
}

TEST(PacingAdmissionCounters, SaturateAndSayTheyDid) {
    PacingAdmission a;
    ASSERT_TRUE(a.activate(false, 0, 12'000));
    // Zero-length updates are harmless at an empty account: no underflow and no overflow flag.
    a.note_first_packetized(0);
    a.write_off_never_packetized(0);
    a.on_write_accepted(0, 0, 0);
    EXPECT_FALSE(a.snapshot(0)->counter_overflowed);
    // Bytes charged beyond the largest count saturate the first-packetized total.
    a.on_write_accepted(UINT64_MAX - 1, UINT64_MAX - 1, UINT64_MAX);
    // This brings the account back to zero, so the five bytes that follow fit. Only the running
    // total passes its range: 2^64 - 2 plus 5 stays at the largest value and sets the flag. A
    // saturated statistic is not an accounting fault, so admission remains active.
    a.note_first_packetized(UINT64_MAX - 1);
    a.on_write_accepted(5, 12'000, 12'000);
    a.note_first_packetized(5);
    const auto s = a.snapshot(0);
    EXPECT_EQ(s->first_packetized_stream_bytes, UINT64_MAX);
    EXPECT_TRUE(s->counter_overflowed);
    EXPECT_EQ(s->state, AdmissionState::Active);
}

TEST(PacingAdmissionInactive, LeavesTheStreamLayerAlone) {
    PacingAdmission a;
    EXPECT_FALSE(a.admission_in_force());
    // Before activation the limit passes through unchanged and the notes below leave no mark. The
    // comparison at the end proves it, as each field other than state and quantum still has its
    // default.
    EXPECT_EQ(a.write_limit(777), 777u);
    a.on_write_refused(streams::WriteRefusal{StreamId(2), 5, true, true});
    a.on_write_accepted(10, 10, 20);
    a.note_first_packetized(10);
    EXPECT_FALSE(a.snapshot(0));
    ASSERT_TRUE(a.activate(false, 0, 1'000));
    EXPECT_EQ(*a.snapshot(1'000),
              (SendAdmissionSnapshot{.state = AdmissionState::Active, .pacing_quantum_bytes = 1'000}));
}

}  // namespace
}  // namespace korvane::quic
