// The stream layer: ids and stream-count limits, the write and flow-control
// rules, the peer frame error table, freeing and new stream credit, stream
// frame scheduling, control frames, and a loopback transfer through real
// frame encoding with loss, duplication and reordering.
#include "quic/streams/stream_table.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "congestion/capture_sink.hpp"
#include "quic/frame/frame_decoder.hpp"

namespace korvane::quic::streams {
namespace {

// The fifth value is the connection receive window and the sixth the window of each stream; both
// are what this endpoint grants, while its own sending is bound by peer_parameters().
StreamLimits limits(Side side, std::uint64_t streams = 100, std::uint64_t window = 1'000'000,
                    std::uint64_t stream_window = 100'000) {
    return StreamLimits{side, streams, streams, 10'000'000, window, stream_window};
}

// All three per-stream limits get the same value, so a test does not depend on which of them
// applies to a given stream. The conversions are unchecked, so callers must pass values below
// 2^62.
TransportParameters peer_parameters(std::uint64_t streams = 100, std::uint64_t data = 1'000'000,
                                    std::uint64_t stream_data = 100'000) {
    TransportParameters p;
    p.initial_max_data = VarInt::from_u64_unchecked(data);
    p.initial_max_stream_data_bidi_local = VarInt::from_u64_unchecked(stream_data);
    p.initial_max_stream_data_bidi_remote = VarInt::from_u64_unchecked(stream_data);
    p.initial_max_stream_data_uni = VarInt::from_u64_unchecked(stream_data);
    p.initial_max_streams_bidi = VarInt::from_u64_unchecked(streams);
    p.initial_max_streams_uni = VarInt::from_u64_unchecked(streams);
    return p;
}

// The content is constant because callers of this helper care only about counts; tests that check
// order build their own patterns.
std::vector<std::uint8_t> bytes(std::size_t n) {
    return std::vector<std::uint8_t>(n, 0x5a);
}

// Admission switched on, with a fixed pacing credit.
class AdmissionInForce : public StreamHooks {
public:
    bool admission_in_force() const override { return true; }
    // The smaller limit wins: a connection limit of 1'000'000 with a credit of 1000 gives 1000.
    std::uint64_t write_limit(std::uint64_t connection_limit) const override {
        return std::min(connection_limit, credit);
    }
    // Writes do not use this up; a test sets it by hand. At the default of 0 nothing can be
    // written, so a test that needs data accepted must raise it first.
    std::uint64_t credit = 0;
};

TEST(StreamTable, StreamIdsBySide) {
    StreamTable client(limits(Side::Client));
    client.apply_peer_parameters(peer_parameters());
    // The low two bits of an id hold the side and the direction, and the index sits above them.
    // The client's second bidirectional stream is therefore 4 * 1 + 0 = 4, and the unidirectional
    // one opened in between takes no bidirectional index.
    EXPECT_EQ(client.open(Dir::Bi, true)->value(), 0u);
    EXPECT_EQ(client.open(Dir::Uni, true)->value(), 2u);
    EXPECT_EQ(client.open(Dir::Bi, true)->value(), 4u);
    StreamTable server(limits(Side::Server));
    server.apply_peer_parameters(peer_parameters());
    EXPECT_EQ(server.open(Dir::Bi, true)->value(), 1u);
    EXPECT_EQ(server.open(Dir::Uni, true)->value(), 3u);
    EXPECT_FALSE(server.open(Dir::Uni, false));  // closing connection
}

TEST(StreamTable, OpeningWaitsForThePeersLimit) {
    StreamTable t(limits(Side::Client));
    // The peer allows no streams at first, so the open fails for lack of credit and not because
    // the connection is closing.
    t.apply_peer_parameters(peer_parameters(0));
    EXPECT_FALSE(t.open(Dir::Uni, true));
    // MAX_STREAMS carries the total number of streams allowed so far, not an increment.
    t.received_max_streams(Dir::Uni, 1);
    // The notice names a direction only. No stream exists yet, so its id is the default one.
    EXPECT_EQ(t.poll_event(true), (StreamNotice{StreamNotice::Kind::Available, Dir::Uni, StreamId{}}));
    EXPECT_TRUE(t.open(Dir::Uni, true));
    // The limit of 1 was used up by the open just above.
    EXPECT_FALSE(t.open(Dir::Uni, true));
}

TEST(StreamTable, WriteRulesWithoutAdmission) {
    StreamTable t(limits(Side::Client));
    t.apply_peer_parameters(peer_parameters(10, 1'000'000, 1000));
    const StreamId id = *t.open(Dir::Uni, true);
    // A write takes what fits and returns that count: 1500 bytes against a stream limit of 1000
    // give 1000, not an error.
    EXPECT_EQ(t.write(id, bytes(1500), true).value(), 1000u);  // stream limit
    // At the stream limit even an empty write is blocked, outside the index.
    EXPECT_EQ(t.write(id, {}, true).error().kind, SendError::Kind::Blocked);
    // Without admission the index does not list a writer held back by its own stream limit; new
    // credit for that stream announces it through a notice instead, as
    // NewStreamCreditMakesAWriterWritable shows.
    EXPECT_FALSE(t.blocked_writers().contains(id.value()));
    // An id with no send half here is answered as closed, not as blocked.
    EXPECT_EQ(t.write(StreamId{99}, bytes(1), true).error().kind, SendError::Kind::ClosedStream);
    EXPECT_EQ(t.write(id, bytes(1), false).error().kind, SendError::Kind::Blocked);
    // The three refused writes left both counters at the 1000 bytes accepted first.
    EXPECT_EQ(t.data_sent(), 1000u);
    EXPECT_EQ(t.unacked_data(), 1000u);
}

// Pins the order of the checks in write(). The stream is stopped and the connection has no credit
// at once, so the error returned shows which condition was looked at first.
TEST(StreamTable, StoppedStreamWithoutCreditDependsOnAdmission) {
    for (const bool admission : {false, true}) {
        AdmissionInForce hooks;
        StreamTable t(limits(Side::Client), admission ? &hooks : nullptr);
        t.apply_peer_parameters(peer_parameters(10, 0));  // no connection credit
        const StreamId id = *t.open(Dir::Uni, true);
        // The peer's code 9 must come back in the Stopped error.
        t.received_stop_sending(StopSending{id, VarInt::from_u32(9)});
        const SendError e = t.write(id, bytes(10), true).error();
        if (admission) {
            EXPECT_EQ(e, (SendError{SendError::Kind::Stopped, 9}));
        } else {
            // Without admission the missing connection credit is met first and hides the stop. The
            // writer is also entered in the index, unlike one held by its stream limit.
            EXPECT_EQ(e.kind, SendError::Kind::Blocked);
            EXPECT_TRUE(t.blocked_writers().contains(id.value()));
        }
    }
}

TEST(StreamTable, PacingOnlyRefusalsWeighOne) {
    AdmissionInForce hooks;
    StreamTable t(limits(Side::Client), &hooks);
    t.apply_peer_parameters(peer_parameters(10, 1'000'000, 1000));
    const StreamId a = *t.open(Dir::Uni, true);
    const StreamId b = *t.open(Dir::Uni, true);
    // Credit is raised just long enough to let b fill its stream limit of 1000, then taken away so
    // that both writers are refused under the same pacing.
    hooks.credit = 1000;
    ASSERT_EQ(t.write(b, bytes(1000), true).value(), 1000u);  // b at its own limit
    hooks.credit = 0;
    EXPECT_EQ(t.write(a, bytes(10), true).error().kind, SendError::Kind::Blocked);
    EXPECT_EQ(t.write(b, bytes(10), true).error().kind, SendError::Kind::Blocked);
    // Stream a still has stream and connection credit, so pacing alone holds it and it weighs 1.
    // Stream b is also at its own limit, where more pacing credit would not help, so it weighs 0.
    EXPECT_EQ(t.blocked_writers().find(a.value())->weight, 1);
    EXPECT_EQ(t.blocked_writers().find(b.value())->weight, 0);
    // With admission in force, new stream credit parks a writer that was at
    // its limit in the index instead of announcing it writable.
    const StreamId c = *t.open(Dir::Uni, true);
    // Stream c is accepted in full and lands exactly on its limit. It has not been refused, so it
    // is not in the index until the new stream credit puts it there.
    hooks.credit = 1000;
    ASSERT_EQ(t.write(c, bytes(1000), true).value(), 1000u);
    ASSERT_FALSE(t.blocked_writers().contains(c.value()));
    ASSERT_TRUE(t.received_max_stream_data(c, 2000));
    EXPECT_TRUE(t.blocked_writers().contains(c.value()));
    EXPECT_FALSE(t.poll_event(false));
}

// A shared write is held to the same limits as a copying one: the stream
// takes the front of the bytes it has credit for, the writer hands over the
// rest later, and the send buffer holds them in order.
TEST(StreamTable, SharedWritesTakeWhatFlowControlAllows) {
    StreamTable t(limits(Side::Client));
    t.apply_peer_parameters(peer_parameters(10, 1'000'000, 1000));
    const StreamId id = *t.open(Dir::Uni, true);
    std::vector<std::uint8_t> source(1500);
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats. 1000 is not
    // a multiple of 256, so a second write that wrongly started at the front again would not
    // match.
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<std::uint8_t>(i * 7);
    const SharedBytes shared = SharedBytes::copy_of(std::span<const std::uint8_t>(source));
    EXPECT_EQ(t.write_shared(id, shared, true).value(), 1000u);
    // slice_from(1000) is the part not yet taken. The stream has used 1000 of 1000, so nothing
    // more fits.
    EXPECT_EQ(t.write_shared(id, shared.slice_from(1000), true).error().kind, SendError::Kind::Blocked);
    EXPECT_EQ(t.write_shared(id, shared, false).error().kind, SendError::Kind::Blocked);
    // The limit is an absolute offset. With 1000 bytes written, 3000 leaves room for 2000, and the
    // remaining 500 go in whole.
    ASSERT_TRUE(t.received_max_stream_data(id, 3000));
    EXPECT_EQ(t.write_shared(id, shared.slice_from(1000), true).value(), 500u);
    EXPECT_EQ(t.data_sent(), 1500u);
    std::vector<std::uint8_t> held;
    // Nothing has been sent or acknowledged, so the buffer must still hold the whole range from 0
    // up to, but not including, 1500.
    t.send_half(id)->buffer.copy_range(0, 1500, held);
    EXPECT_EQ(held, source);
}

TEST(StreamTable, NewStreamCreditMakesAWriterWritable) {
    StreamTable t(limits(Side::Client));
    t.apply_peer_parameters(peer_parameters(10, 1'000'000, 1000));
    const StreamId id = *t.open(Dir::Bi, true);
    ASSERT_EQ(t.write(id, bytes(1000), true).value(), 1000u);
    ASSERT_TRUE(t.received_max_stream_data(id, 3000));
    EXPECT_EQ(t.poll_event(true), (StreamNotice{StreamNotice::Kind::Writable, Dir::Bi, id}));
    // The new limit of 3000 less the 1000 already written leaves 2000 of the 5000 offered.
    EXPECT_EQ(t.write(id, bytes(5000), true).value(), 2000u);
}

TEST(StreamTable, PeerFrameErrorTable) {
    // One peer frame that must be refused. The act gets a new table with streams 0 and 2 open, may
    // send frames that set up the fault, and returns the answer to the last one.
    struct Case {
        const char* name;
        std::function<std::optional<TransportError>(StreamTable&)> act;
        // The QUIC transport error code: 3 is flow control, 4 the stream limit, 5 the stream state
        // and 6 the final size.
        std::uint64_t code;
        // Compared exactly, so an empty string means that the error must carry no reason.
        std::string reason;
    };
    // Builds a frame of zero bytes. The payload size is passed separately to
    // received_stream_frame().
    auto stream = [](std::uint64_t id, std::uint64_t offset, std::size_t len, bool fin = false) {
        return Stream{StreamId{id}, offset, fin, SharedBytes::from_vector(std::vector<std::uint8_t>(len))};
    };
    // The calls may return different success types, so a generic lambda reduces each answer to the
    // error, or to nothing on success.
    auto err = [](auto result) -> std::optional<TransportError> {
        if (result) return std::nullopt;
        return result.error();
    };
    // With four streams allowed each way, 4 * 4 + 1 = 17 is the server's bidirectional stream of
    // index 4, the first one beyond the limit. Id 8 is a client stream not opened here. The frame
    // at 2^62 - 1 with one byte ends past the largest offset QUIC can encode; it is also beyond
    // the stream credit, and the expected reason shows that the offset check comes first.
    const std::vector<Case> cases = {
        {"peer stream beyond the limit",
         [&](StreamTable& t) { return err(t.received_stream_frame(stream(4 * 4 + 1, 0, 1), 1)); }, 0x04, ""},
        {"send-only stream", [&](StreamTable& t) { return err(t.received_stream_frame(stream(2, 0, 1), 1)); }, 0x05,
         "illegal operation on send-only stream"},
        {"unopened stream", [&](StreamTable& t) { return err(t.received_stream_frame(stream(8, 0, 1), 1)); }, 0x05,
         "operation on unopened stream"},
        {"reset of send-only stream",
         [&](StreamTable& t) {
             // Stream 2 is the client's own unidirectional stream, so the peer has no sending side
             // there to reset.
             return err(t.received_reset(ResetStream{StreamId{2}, VarInt::from_u32(0), VarInt::from_u32(0)}));
         },
         0x05, "illegal operation on send-only stream"},
        {"MAX_STREAM_DATA on recv-only",
         [&](StreamTable& t) { return err(t.received_max_stream_data(StreamId{3}, 10)); }, 0x05,
         "MAX_STREAM_DATA on recv-only stream"},
        {"MAX_STREAM_DATA on unopened",
         [&](StreamTable& t) { return err(t.received_max_stream_data(StreamId{8}, 10)); }, 0x05,
         "MAX_STREAM_DATA on unopened stream"},
        {"beyond stream credit", [&](StreamTable& t) { return err(t.received_stream_frame(stream(1, 0, 1001), 1001)); },
         0x03, ""},
        {"offset too large",
         [&](StreamTable& t) { return err(t.received_stream_frame(stream(1, (std::uint64_t{1} << 62) - 1, 1), 1)); },
         0x03, "maximum stream offset too large"},
        {"data beyond the final size",
         [&](StreamTable& t) {
             (void)t.received_stream_frame(stream(1, 0, 100, true), 100);
             // The first frame fixed the final size at 100, and this one ends at 101. That is well
             // inside the 1000 byte window, so the final size is what refuses it, not flow
             // control.
             return err(t.received_stream_frame(stream(1, 100, 1), 1));
         },
         0x06, ""},
        {"inconsistent reset",
         [&](StreamTable& t) {
             (void)t.received_stream_frame(stream(1, 0, 100, true), 100);
             // The last field is the final size; 99 contradicts the 100 already fixed by the end
             // of the stream.
             return err(t.received_reset(ResetStream{StreamId{1}, VarInt::from_u32(0), VarInt::from_u32(99)}));
         },
         0x06, "inconsistent value"},
        {"reset below high water",
         [&](StreamTable& t) {
             (void)t.received_stream_frame(stream(1, 0, 60), 60);
             // No final size is known yet, but 60 bytes have arrived, so a stream cannot end at
             // 50.
             return err(t.received_reset(ResetStream{StreamId{1}, VarInt::from_u32(0), VarInt::from_u32(50)}));
         },
         0x06, "lower than high water mark"},
    };
    for (const Case& c : cases) {
        // A new table for each case keeps the state of one fault out of the next. The stream
        // window of 1000 is what the 1001 byte frame exceeds.
        StreamTable t(StreamLimits{Side::Client, 4, 4, 1'000'000, 1'000'000, 1000});
        t.apply_peer_parameters(peer_parameters());
        ASSERT_TRUE(t.open(Dir::Bi, true));   // stream 0
        ASSERT_TRUE(t.open(Dir::Uni, true));  // stream 2
        const std::optional<TransportError> e = c.act(t);
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->code.code(), c.code) << c.name;
        EXPECT_EQ(e->reason, c.reason) << c.name;
    }
}

TEST(StreamTable, FinishedPeerStreamsGrantNewOnes) {
    StreamTable server(limits(Side::Server, 100));
    server.apply_peer_parameters(peer_parameters());
    for (std::uint64_t i = 0; i < 4; ++i) {
        const StreamId id = StreamId::make(Side::Client, Dir::Uni, i);
        // The ten bytes and the end of the stream come in one frame, so reading can complete the
        // stream at once.
        ASSERT_TRUE(server.received_stream_frame(
            Stream{id, 0, true, SharedBytes::from_vector(std::vector<std::uint8_t>(10))}, 10));
        ASSERT_TRUE(server.accept(Dir::Uni));
        auto cursor = server.begin_read(id, true);
        ASSERT_TRUE(cursor);
        // Reads until the outcome is something other than data, which here is the end of the
        // stream.
        while (std::holds_alternative<StreamChunk>(cursor->next(100))) {
        }
        cursor->finish();
    }
    // Each fully read peer stream lets the peer open one more: 100 + 4 = 104.
    EXPECT_EQ(server.max_remote(Dir::Uni), 104u);
    // Four new streams are not yet worth a MAX_STREAMS frame (more than 12).
    EXPECT_FALSE(server.pending().max_streams_uni);
    EXPECT_FALSE(server.wants_max_streams(Dir::Uni));

    // A peer bidirectional stream whose receive half is still open grants
    // nothing when its send half finishes.
    const StreamId bidi = StreamId::make(Side::Client, Dir::Bi, 0);
    // One byte without the end marker creates the stream and leaves its receive half open.
    ASSERT_TRUE(server.received_stream_frame(Stream{bidi, 0, false, SharedBytes::from_vector({1})}, 1));
    ASSERT_TRUE(server.write(bidi, bytes(5), true));
    // The five bytes and the end of the stream go out in one frame, so acknowledging that single
    // record completes the send half.
    ASSERT_TRUE(server.finish(bidi));
    OutputBuffer packet;
    const auto records = server.write_stream_frames(packet, 1200, true);
    ASSERT_EQ(records.size(), 1u);
    server.on_stream_frame_acked(records[0]);
    // The limit stays at 100 because a bidirectional stream counts as done only when both halves
    // are.
    EXPECT_EQ(server.max_remote(Dir::Bi), 100u);
}

TEST(StreamTable, SchedulingByPriorityAndFairness) {
    for (const bool fair : {true, false}) {
        StreamTable t(limits(Side::Client));
        t.apply_peer_parameters(peer_parameters());
        const StreamId low = *t.open(Dir::Uni, true);
        const StreamId a = *t.open(Dir::Uni, true);
        const StreamId b = *t.open(Dir::Uni, true);
        // This stream was opened first and has the smallest id, so its place at the end of the
        // order can only come from its priority.
        ASSERT_TRUE(t.set_priority(low, -1));
        for (const StreamId id : {low, a, b})
            ASSERT_TRUE(t.write(id, bytes(3000), true));
        std::vector<std::uint64_t> order;
        for (;;) {
            OutputBuffer packet;
            // A room of 1000 bytes is less than a stream has waiting, so the order shows which
            // stream the scheduler picks for each packet.
            const auto records = t.write_stream_frames(packet, 1000, fair);
            // An empty result means that nothing is left to send, which ends the loop.
            if (records.empty()) break;
            for (const auto& r : records)
                order.push_back(r.id.value());
        }
        // 3000 bytes are three full frames and a short fourth.
        const std::uint64_t A = a.value(), B = b.value(), L = low.value();
        // In fair mode a stream goes behind the others of its priority after each frame, so a and
        // b alternate. Otherwise one stream is drained before the next starts. In both modes the
        // lower priority waits for the higher one to run dry.
        if (fair) {
            EXPECT_EQ(order, (std::vector<std::uint64_t>{A, B, A, B, A, B, A, B, L, L, L, L}));
        } else {
            EXPECT_EQ(order, (std::vector<std::uint64_t>{A, A, A, A, B, B, B, B, L, L, L, L}));
        }
    }
}

TEST(StreamTable, LostFramesAreSentFirst) {
    StreamTable t(limits(Side::Client));
    t.apply_peer_parameters(peer_parameters());
    const StreamId a = *t.open(Dir::Uni, true);
    const StreamId b = *t.open(Dir::Uni, true);
    ASSERT_TRUE(t.write(a, bytes(500), true));
    OutputBuffer first;
    const auto sent = t.write_stream_frames(first, 1200, true);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(t.write(b, bytes(500), true));
    // Stream b was queued before this loss is reported, yet the lost frame must still go out ahead
    // of it.
    t.retransmit_stream_frame(sent[0]);
    OutputBuffer second;
    const auto again = t.write_stream_frames(second, 1200, true);
    ASSERT_EQ(again.size(), 2u);
    // The retransmission covers the same range as the lost frame, so the two records compare
    // equal.
    EXPECT_EQ(again[0], sent[0]);
    EXPECT_EQ(again[1].id, b);
    // With 25 bytes of room or fewer nothing is attempted.
    OutputBuffer full(1175);
    // This puts data back in the queue, so the empty result below comes from the lack of room and
    // not from having nothing to send.
    t.retransmit_stream_frame(sent[0]);
    EXPECT_TRUE(t.write_stream_frames(full, 1200, true).empty());
}

TEST(StreamTable, ControlFrames) {
    StreamTable t(StreamLimits{Side::Client, 100, 100, 1'000'000, 8000, 1000});
    t.apply_peer_parameters(peer_parameters());
    const StreamId out_stream = *t.open(Dir::Uni, true);
    const StreamId gone = *t.open(Dir::Uni, true);
    // These 700 bytes are written but not put in a packet. The reset still reports a final size of
    // 700, because that size follows what was written.
    ASSERT_TRUE(t.write(out_stream, bytes(700), true));
    ASSERT_TRUE(t.reset(out_stream, 42));
    ASSERT_TRUE(t.reset(gone, 1));
    t.on_reset_acked(gone);  // freed: its queued RESET_STREAM is dropped
    const StreamId in = StreamId::make(Side::Server, Dir::Uni, 0);
    // The frame fills the stream window of 1000 exactly.
    ASSERT_TRUE(t.received_stream_frame(Stream{in, 0, false, SharedBytes::from_vector(bytes(1000))}, 1000));
    {
        // The block ends the cursor's life before the table is used for anything else.
        auto cursor = t.begin_read(in, true);
        ASSERT_TRUE(cursor);
        ASSERT_TRUE(std::holds_alternative<StreamChunk>(cursor->next(1000)));
        // True means that the read has made a credit frame due.
        EXPECT_TRUE(cursor->finish());
    }
    // No frame has arrived for this stream, but it is within the peer's limit and can already be
    // stopped.
    ASSERT_TRUE(t.stop(StreamId::make(Side::Server, Dir::Uni, 1), 7));

    PendingStreamFrames sent;
    StreamFrameCounts counts;
    OutputBuffer packet;
    // Written frames move from the pending set into sent, so that a lost packet can have them
    // merged back, as the loopback test does.
    t.write_stream_control_frames(packet, 1200, sent, counts);
    std::vector<Frame> frames;
    FrameDecoder decoder(SharedBytes::from_vector(packet));
    // The decoder yields an optional result: no value at the end of the packet, otherwise a frame
    // or a decoding error. Hence the first dereference is checked and the second takes the frame.
    while (auto f = decoder.next()) {
        ASSERT_TRUE(*f);
        frames.push_back(**f);
    }
    // Two resets were requested, but only one is written, since the other stream was freed before
    // the packet was built.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(std::get<ResetStream>(frames[0]), (ResetStream{out_stream, VarInt::from_u32(42), VarInt::from_u32(700)}));
    EXPECT_EQ(std::get<StopSending>(frames[1]),
              (StopSending{StreamId::make(Side::Server, Dir::Uni, 1), VarInt::from_u32(7)}));
    EXPECT_EQ(std::get<MaxData>(frames[2]).value.value(), 9000u);  // 1000 read of an 8000 window
    // 1000 bytes read plus the stream window of 1000 gives the new absolute limit of 2000.
    EXPECT_EQ(std::get<MaxStreamData>(frames[3]), (MaxStreamData{in, 2000}));
    EXPECT_EQ(counts.reset_stream, 1u);
    EXPECT_EQ(t.sent_max_data(), 9000u);
    EXPECT_TRUE(t.pending().empty());
    EXPECT_TRUE(sent.max_data);
}

// Records what the stream layer tells admission and the registration.
class RecordingHooks : public AdmissionInForce {
public:
    // The hooks add up the amounts of all calls, so bytes reported twice would show in the totals.
    // The credit inherited from the base starts at 0 and has to be raised before a write.
    void write_off_never_packetized(std::uint64_t bytes) override { written_off += bytes; }
    void note_first_packetized(std::uint64_t bytes) override { packetized += bytes; }
    void on_zero_rtt_replay() override { ++replays; }
    void on_zero_rtt_rejected() override { ++rejections; }
    std::uint64_t written_off = 0;
    std::uint64_t packetized = 0;
    int replays = 0;
    int rejections = 0;
};

TEST(StreamTable, AcknowledgingARangeTwiceFreesTheWindowOnce) {
    StreamTable t(limits(Side::Client));
    t.apply_peer_parameters(peer_parameters());
    const StreamId a = *t.open(Dir::Uni, true);
    const StreamId b = *t.open(Dir::Uni, true);
    ASSERT_TRUE(t.write(a, bytes(1000), true));
    ASSERT_TRUE(t.write(b, bytes(1000), true));
    OutputBuffer first;
    const auto sent = t.write_stream_frames(first, 1200, true);
    // Stream a's 1000 bytes leave some of the 1200 free, so the packet also takes the first part
    // of b.
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].id, a);
    // A's frame is declared lost and sent again; then both copies arrive.
    t.retransmit_stream_frame(sent[0]);
    OutputBuffer again;
    const auto resent = t.write_stream_frames(again, 1200, true);
    ASSERT_FALSE(resent.empty());
    ASSERT_EQ(resent[0], sent[0]);
    t.on_stream_frame_acked(sent[0]);
    // The second acknowledgement covers a range that is already released. Subtracting it again
    // would take the count from 1000 to 0 while b's bytes are still outstanding.
    t.on_stream_frame_acked(resent[0]);
    EXPECT_EQ(t.unacked_data(), 1000u);  // B's bytes still count
}

TEST(StreamTable, ResetWritesOffWhatWasNeverSent) {
    RecordingHooks hooks;
    hooks.credit = 100'000;
    StreamTable t(limits(Side::Client), &hooks);
    t.apply_peer_parameters(peer_parameters());
    const StreamId id = *t.open(Dir::Uni, true);
    ASSERT_TRUE(t.write(id, bytes(3000), true));
    OutputBuffer packet;
    ASSERT_EQ(t.write_stream_frames(packet, 1200, true).size(), 1u);
    // Despite its name, unsent() gives the offset of the first byte not yet sent, which equals the
    // number of bytes put in packets so far.
    EXPECT_EQ(hooks.packetized, t.send_half(id)->buffer.unsent());
    // The bytes past that offset. If 1100 had gone out, 1900 would be left to write off.
    const std::uint64_t unsent = 3000 - t.send_half(id)->buffer.unsent();
    ASSERT_TRUE(t.reset(id, 5));
    // Only bytes that were not charged as packetized may be written off; the sent part has already
    // been reported through the other hook.
    EXPECT_EQ(hooks.written_off, unsent);
    EXPECT_EQ(t.unacked_data(), 0u);
    EXPECT_EQ(t.reset(id, 5).error().kind, SendError::Kind::ClosedStream);
    // A stream that has been reset must leave the send queue, or the scheduler would still pick it
    // for data.
    EXPECT_FALSE(t.send_queue().contains(id.value()));
}

TEST(StreamTable, ZeroRttReplaySendsEverythingAgain) {
    RecordingHooks hooks;
    hooks.credit = 100'000;
    StreamTable t(limits(Side::Client), &hooks);
    t.apply_peer_parameters(peer_parameters());
    const StreamId id = *t.open(Dir::Uni, true);
    ASSERT_TRUE(t.write(id, bytes(500), true));
    OutputBuffer first;
    ASSERT_EQ(t.write_stream_frames(first, 1200, true).size(), 1u);
    // The table now holds 500 bytes that were sent once and 100 that were not, and the replay has
    // to treat them differently.
    ASSERT_TRUE(t.write(id, bytes(100), true));
    t.zero_rtt_replay();
    EXPECT_EQ(hooks.replays, 1);
    OutputBuffer second;
    const auto frames = t.write_stream_frames(second, 1200, true);
    ASSERT_EQ(frames.size(), 2u);
    // Records hold the start and the end offset, the end not included. The sent range is repeated
    // as a frame of its own, and the new bytes follow in a second one although both would fit
    // together.
    EXPECT_EQ(frames[0], (StreamFrameRecord{id, 0, 500, false}));
    EXPECT_EQ(frames[1], (StreamFrameRecord{id, 500, 600, false}));
    // 500 charged for the first sending plus 100 for the new bytes. Charging the repeat as well
    // would give 1100.
    EXPECT_EQ(hooks.packetized, 600u);  // re-sent bytes are not charged again
}

TEST(StreamTable, ZeroRttRejectionDropsLocalStreams) {
    RecordingHooks hooks;
    hooks.credit = 100'000;
    StreamTable t(limits(Side::Client), &hooks);
    t.apply_peer_parameters(peer_parameters());
    const StreamId a = *t.open(Dir::Bi, true);
    const StreamId b = *t.open(Dir::Uni, true);
    ASSERT_TRUE(t.write(a, bytes(700), true));
    ASSERT_TRUE(t.write(b, bytes(300), true));
    OutputBuffer packet;
    // With room for only 400 bytes, part of the 1000 written is packetized and the rest is not, so
    // both hooks have something to report.
    ASSERT_FALSE(t.write_stream_frames(packet, 400, true).empty());
    const std::uint64_t sent = hooks.packetized;
    t.zero_rtt_rejected();
    EXPECT_EQ(hooks.rejections, 1);
    // 700 + 300 bytes were written; what was not packetized before the rejection is written off.
    EXPECT_EQ(hooks.written_off, 1000 - sent);
    EXPECT_EQ(t.send_streams(), 0u);
    EXPECT_EQ(t.data_sent(), 0u);
    EXPECT_EQ(t.unacked_data(), 0u);  // the window is free again
    EXPECT_FALSE(t.send_half(a));
    EXPECT_FALSE(t.receive_half(a));
    EXPECT_EQ(t.write(b, bytes(1), true).error().kind, SendError::Kind::ClosedStream);
    // The index counter is reset too, so the first bidirectional stream gets the id of the dropped
    // one again.
    EXPECT_EQ(t.open(Dir::Bi, true), std::optional<StreamId>(a));  // ids start over
}

TEST(StreamTable, TraceAndDebugEvents) {
    // The sink is created before the table acts, so that the events of every step below are
    // captured.
    congestion::testing::CaptureSink sink;
    StreamTable t(StreamLimits{Side::Client, 4, 4, 1'000'000, 1'000'000, 1000});
    t.apply_peer_parameters(peer_parameters());
    const StreamId id = *t.open(Dir::Uni, true);
    ASSERT_TRUE(t.write(id, bytes(5), true));
    OutputBuffer packet;
    ASSERT_EQ(t.write_stream_frames(packet, 1200, true).size(), 1u);
    ASSERT_FALSE(t.received_max_stream_data(StreamId{3}, 10));
    // One byte more than the stream window of 1000, to raise the flow control event.
    ASSERT_FALSE(t.received_stream_frame(Stream{StreamId{1}, 0, false, SharedBytes::from_vector(bytes(1001))}, 1001));

    std::vector<std::string> messages;
    for (const auto& e : sink.events)
        messages.push_back(e.message);
    // The whole list is compared, so an additional event from any of these calls fails the test as
    // surely as a changed text.
    EXPECT_EQ(messages, (std::vector<std::string>{"wrote 5 bytes", "STREAM",
                                                  "got MAX_STREAM_DATA on recv-only server unidirectional stream 0",
                                                  "flow control error"}));
    EXPECT_EQ(sink.events[0].target, "vaskel_proto::connection::streams");
    EXPECT_EQ(sink.events[1].target, "vaskel_proto::connection::streams::state");
    EXPECT_EQ(sink.events[1].names(), (std::vector<std::string>{"message", "id", "off", "len", "fin"}));
    EXPECT_EQ(sink.events[3].target, "vaskel_proto::connection::streams::recv");
    EXPECT_EQ(sink.events[3].names(),
              (std::vector<std::string>{"message", "received", "new_bytes", "max_data", "offset", "stream_max_data"}));
    // The offset logged is where the frame ends, 0 + 1001, not where it starts.
    EXPECT_EQ(*sink.events[3].field("offset"), "1001");
    EXPECT_EQ(*sink.events[3].field("stream_max_data"), "1000");
}

// A loopback transfer: real frame encoding and decoding, loss,
// duplication and reordering on the way; every byte arrives once, in order
// for ordered readers, and every stream finishes.
TEST(StreamTable, LoopbackTransferDeliversExactlyTheWrittenBytes) {
    // The seed fixes the generator's sequence, but the standard leaves the algorithm of
    // uniform_int_distribution open, so sizes may differ between standard libraries.
    std::mt19937_64 rng(31);
    for (const bool fair : {true, false}) {
        StreamTable client(StreamLimits{Side::Client, 10, 10, 400'000, 200'000, 50'000});
        StreamTable server(StreamLimits{Side::Server, 10, 10, 400'000, 200'000, 50'000});
        // Each side is told the windows that the other was built with. They are far smaller than
        // the data can be, up to 150'000 bytes a stream against 50'000, so long streams finish
        // only if credit keeps flowing back.
        client.apply_peer_parameters(peer_parameters(10, 200'000, 50'000));
        server.apply_peer_parameters(peer_parameters(10, 200'000, 50'000));

        struct Outgoing {
            StreamId id;
            std::vector<std::uint8_t> data;
            std::size_t written = 0;
            bool finished = false;
        };
        std::vector<Outgoing> streams;
        for (int i = 0; i < 6; ++i) {
            // Alternating directions gives three streams of each kind, with indexes 0 to 2.
            Outgoing o{*client.open(i % 2 ? Dir::Uni : Dir::Bi, true), {}};
            // A length of 0 is allowed and covers a stream that consists only of its end.
            o.data.resize(std::uniform_int_distribution<std::size_t>(0, 150'000)(rng));
            for (auto& b : o.data)
                b = static_cast<std::uint8_t>(rng());
            ASSERT_TRUE(client.set_priority(o.id, static_cast<std::int32_t>(rng() % 3)));
            streams.push_back(std::move(o));
        }
        std::map<std::uint64_t, std::vector<std::uint8_t>> ordered_in;
        std::map<std::uint64_t, std::map<std::uint64_t, std::uint8_t>> unordered_in;
        std::set<std::uint64_t> finished_at_client;
        std::set<std::uint64_t> ended_at_server;
        // A packet travels with the records of what it carries, which are needed later to
        // acknowledge it or to send its content again.
        struct InFlight {
            std::vector<std::uint8_t> packet;
            std::vector<StreamFrameRecord> records;
            PendingStreamFrames control;
        };
        std::deque<InFlight> wire;

        // The cap on rounds turns a stalled transfer into a failed size check after the loop
        // instead of an endless test.
        for (int round = 0; round < 20000 && finished_at_client.size() < streams.size(); ++round) {
            for (Outgoing& o : streams) {
                if (o.written < o.data.size()) {
                    const auto n = client.write(o.id, std::span(o.data).subspan(o.written), true);
                    // A refused write is normal here, since the stream may be out of credit; the
                    // same position is tried again next round.
                    if (n) o.written += *n;
                }
                // The end is set only after the last byte has been accepted. If finish() is
                // refused, the flag stays false and the next round repeats it.
                if (o.written == o.data.size() && !o.finished) o.finished = client.finish(o.id).has_value();
            }
            // These notices are dropped because writes are simply retried each round.
            // Acknowledgements come later in the round and their Finished notices are collected at
            // its end, so this loop must not be moved between the two.
            while (client.poll_event(true)) {
            }
            // Client packets onto the wire.
            for (int p = 0; p < 4; ++p) {
                InFlight f;
                StreamFrameCounts counts;
                // Control frames go first and stream frames fill what is left of the same 1200
                // bytes.
                client.write_stream_control_frames(f.packet, 1200, f.control, counts);
                f.records = client.write_stream_frames(f.packet, 1200, fair);
                // An empty packet means that the client has nothing it can send in this round.
                if (f.packet.empty()) break;
                const auto fate = rng() % 10;
                if (fate == 0) {  // lost
                    // The loss is reported at once: stream ranges are queued again and control
                    // frames go back into the pending set.
                    for (const auto& r : f.records)
                        client.retransmit_stream_frame(r);
                    client.pending().merge(f.control);
                    continue;
                }
                // The copy must be made before f is moved from in the next statement. Its records
                // travel along, so the same ranges are acknowledged twice.
                if (fate == 1) wire.push_back(f);  // duplicated
                // The modulus is size + 1 so that the end is a possible position too; with an
                // empty wire it gives 0. Random positions make the reordering.
                wire.insert(wire.begin() + static_cast<std::ptrdiff_t>(rng() % (wire.size() + 1)), std::move(f));
            }
            // Deliver some packets to the server, acknowledging them.
            for (int p = 0; p < 3 && !wire.empty(); ++p) {
                InFlight f = std::move(wire.front());
                wire.pop_front();
                // The size is read before the packet is moved into the decoder.
                const std::uint64_t payload = f.packet.size();
                FrameDecoder decoder(SharedBytes::from_vector(std::move(f.packet)));
                while (auto frame = decoder.next()) {
                    ASSERT_TRUE(*frame);
                    if (const auto* s = std::get_if<Stream>(&**frame)) {
                        ASSERT_TRUE(server.received_stream_frame(*s, payload));
                    }
                }
                for (const auto& r : f.records)
                    client.on_stream_frame_acked(r);
            }
            // The server reads and gives credit back (reliably).
            while (auto e = server.poll_event(true)) {
                if (e->kind == StreamNotice::Kind::Opened) {
                    // Accepts until nothing is left, so one notice may stand for several new
                    // streams.
                    while (server.accept(e->dir)) {
                    }
                }
            }
            for (const Outgoing& o : streams) {
                if (ended_at_server.contains(o.id.value())) continue;
                // Even indexes are read in order and odd ones out of order, so both kinds of
                // reading occur in each direction.
                const bool ordered = o.id.index() % 2 == 0;
                auto cursor = server.begin_read(o.id, ordered);
                // A stream that cannot be read yet, for instance because none of its packets has
                // arrived, is tried again in the next round.
                if (!cursor) continue;
                for (;;) {
                    ReadOutcome r = cursor->next(std::uniform_int_distribution<std::size_t>(1, 5000)(rng));
                    if (auto* c = std::get_if<StreamChunk>(&r)) {
                        if (ordered) {
                            auto& got = ordered_in[o.id.value()];
                            // Each chunk must start where the previous one ended, which rules out
                            // gaps and repeats.
                            ASSERT_EQ(c->offset, got.size());
                            got.insert(got.end(), c->bytes.begin(), c->bytes.end());
                        } else {
                            auto& got = unordered_in[o.id.value()];
                            // emplace() reports false if the offset is already present, so a byte
                            // delivered twice fails here.
                            for (std::size_t i = 0; i < c->bytes.size(); ++i)
                                ASSERT_TRUE(got.emplace(c->offset + i, c->bytes[i]).second);
                        }
                        continue;
                    }
                    if (std::holds_alternative<EndOfStream>(r)) ended_at_server.insert(o.id.value());
                    // The client resets no stream, so a reset seen by the reader would be an error
                    // of the layer itself.
                    ASSERT_FALSE(std::holds_alternative<ReadReset>(r));
                    break;
                }
                cursor->finish();
            }
            // The credit packet goes straight to the client and is not lost, so the record of what
            // was sent is not needed again.
            PendingStreamFrames sent;
            StreamFrameCounts counts;
            OutputBuffer credit;
            server.write_stream_control_frames(credit, 1200, sent, counts);
            FrameDecoder decoder(SharedBytes::from_vector(std::move(credit)));
            while (auto frame = decoder.next()) {
                ASSERT_TRUE(*frame);
                if (const auto* m = std::get_if<MaxData>(&**frame)) client.received_max_data(m->value.value());
                if (const auto* m = std::get_if<MaxStreamData>(&**frame)) {
                    ASSERT_TRUE(client.received_max_stream_data(m->id, m->offset));
                }
            }
            while (auto e = client.poll_event(true)) {
                if (e->kind == StreamNotice::Kind::Finished) finished_at_client.insert(e->id.value());
            }
        }
        EXPECT_EQ(finished_at_client.size(), streams.size()) << "fair " << fair;
        EXPECT_EQ(ended_at_server.size(), streams.size()) << "fair " << fair;
        for (const Outgoing& o : streams) {
            if (o.id.index() % 2 == 0) {
                // For an empty stream the subscript creates an empty entry, which equals the empty
                // source.
                EXPECT_EQ(ordered_in[o.id.value()], o.data);
            } else {
                const auto& got = unordered_in[o.id.value()];
                ASSERT_EQ(got.size(), o.data.size());
                for (const auto& [at, b] : got)
                    ASSERT_EQ(b, o.data[at]);
            }
        }
        // Duplicates and retransmissions were acknowledged as well, yet the count must end at
        // exactly 0.
        EXPECT_EQ(client.unacked_data(), 0u);
    }
}

// The same STREAM frames, reads, stops and resets applied to two tables, one
// taking every frame the general way and one by its fields (straight for
// more bytes in order on the last stream): every answer, counter, notice,
// pending credit frame, receive state and byte read must agree.
TEST(StreamTable, FramesByTheirFieldsMatchTheGeneralWay) {
    std::mt19937_64 rng(77);
    // Turns an answer into text, so that code and reason are compared together and a mismatch
    // prints in readable form.
    auto describe = [](const std::expected<bool, TransportError>& r) {
        if (r) return std::string(*r ? "credit" : "ok");
        return std::to_string(r.error().code.code()) + " " + r.error().reason;
    };
    // Collects the table's counters, its pending stream credit in order and the receive half's
    // fields into one string. A missing final size is shown as the largest 64 bit value, which no
    // valid stream offset can reach.
    auto state = [](StreamTable& t, StreamId id) {
        std::string out = std::to_string(t.data_recvd()) + "/" + std::to_string(t.local_max_data()) + " pending";
        for (const StreamId p : t.pending().max_stream_data)
            out += " " + std::to_string(p.value());
        if (const ReceiveHalf* r = t.receive_half(id)) {
            const auto& a = r->assembler();
            out += " end " + std::to_string(r->end()) + " read " + std::to_string(r->bytes_read()) + " final " +
                   std::to_string(r->final_size().value_or(~0ull)) + " stopped " + std::to_string(r->stopped()) +
                   " receiving " + std::to_string(r->is_receiving()) + " buffered " + std::to_string(a.buffered()) +
                   " allocated " + std::to_string(a.allocated()) + " chunks " + std::to_string(a.chunk_count()) +
                   " aend " + std::to_string(a.end());
        } else {
            out += " no record";
        }
        return out;
    };
    auto drain = [](StreamTable& t) {
        std::vector<StreamNotice> notices;
        while (auto n = t.poll_event(false))
            notices.push_back(*n);
        return notices;
    };
    // Reads until no data is left and writes each chunk as offset and text, so the two tables must
    // agree on where chunks are split as well as on the bytes.
    auto read = [](StreamTable& t, StreamId id, bool ordered, std::size_t max, bool finish) {
        std::string out;
        auto cursor = t.begin_read(id, ordered);
        if (!cursor) return std::string("refused");
        for (;;) {
            ReadOutcome r = cursor->next(max);
            if (const auto* c = std::get_if<StreamChunk>(&r)) {
                out += " " + std::to_string(c->offset) + ":" + std::string(c->bytes.as_chars());
                continue;
            }
            // An outcome that is neither the end nor a reset adds nothing: the data has run out
            // for now.
            out += std::holds_alternative<EndOfStream>(r) ? " end"
                   : std::holds_alternative<ReadReset>(r) ? " reset"
                                                          : "";
            break;
        }
        if (finish) out += cursor->finish() ? " due" : " none";
        return out;
    };
    for (int run = 0; run < 40; ++run) {
        // A small window so that flow control and the final size are met.
        StreamTable general(StreamLimits{Side::Server, 4, 4, 100'000, 3'000, 1'500});
        StreamTable fields(StreamLimits{Side::Server, 4, 4, 100'000, 3'000, 1'500});
        general.apply_peer_parameters(peer_parameters());
        fields.apply_peer_parameters(peer_parameters());
        std::array<std::uint64_t, 3> sent{};  // per stream, the next offset sent in order
        for (int step = 0; step < 300; ++step) {
            // Peer streams 0 and 4 (bidirectional) and 2 (unidirectional), and
            // now and then one beyond the limit.
            const std::size_t pick = rng() % 3;
            // The array maps pick to ids 0, 4 and 2, in the same positions as sent. Id 16 is the
            // client's bidirectional stream of index 4, one past the four allowed.
            const StreamId id = rng() % 97 == 0 ? StreamId{4 * 4} : StreamId{std::array{0u, 4u, 2u}[pick]};
            // Of 100 draws, 80 are frames, 12 reads, 4 stops and 4 resets.
            const auto action = rng() % 100;
            SCOPED_TRACE("run " + std::to_string(run) + " step " + std::to_string(step) + " stream " +
                         std::to_string(id.value()) + " action " + std::to_string(action));
            if (action < 80) {
                std::uint64_t offset = sent[pick];
                // The range reaches up to 39 bytes past the next expected offset, so some frames
                // leave a gap and others cover old data.
                if (rng() % 6 == 0) offset = rng() % (sent[pick] + 40);  // repeated, overlapping or past a gap
                // From here a frame of three or more bytes ends past the largest offset of 2^62 -
                // 1, and a shorter one is still far beyond the stream window.
                if (rng() % 200 == 0) offset = (std::uint64_t{1} << 62) - 3;
                const std::size_t length = rng() % 9 == 0 ? 0 : 1 + rng() % 120;
                const bool fin = rng() % 25 == 0;
                // Seven bytes before and five after the data hold a value that is not a letter, so
                // a wrong position or length in the field variant shows up in what is read.
                std::vector<std::uint8_t> payload(7 + length + 5, 0xee);
                // Each byte depends only on its stream offset, so overlapping frames of this kind
                // carry the same content: offset 27 is b in all of them.
                for (std::size_t i = 0; i < length; ++i)
                    payload[7 + i] = static_cast<std::uint8_t>('a' + (offset + i) % 26);
                const SharedBytes bytes = SharedBytes::from_vector(std::move(payload));
                const auto a =
                    general.received_stream_frame(Stream{id, offset, fin, bytes.slice(7, length)}, bytes.size());
                // Takes position 7 and the length in place of the slice. Both calls get the size
                // of the whole buffer as payload.
                const auto b = fields.received_stream_bytes(id, offset, fin, bytes, 7, length, bytes.size());
                ASSERT_EQ(describe(a), describe(b));
                // The in-order position moves only if the frame was accepted and leaves no gap. At
                // 100, a frame from 90 with 30 bytes moves it to 120, while one starting at 110
                // leaves it alone.
                if (a && offset + length > sent[pick] && offset <= sent[pick]) sent[pick] = offset + length;
            } else if (action < 92) {
                const bool ordered = rng() % 8 != 0;
                const std::size_t max = 1 + rng() % 200;
                if (rng() % 4 == 0) {
                    // A frame arrives while a read is open.
                    auto ca = general.begin_read(id, ordered);
                    auto cb = fields.begin_read(id, ordered);
                    ASSERT_EQ(ca.has_value(), cb.has_value());
                    const SharedBytes bytes = SharedBytes::copy_of(std::string_view("xyz"));
                    // These three bytes do not advance sent, so later frames may cover the same
                    // offsets with other content. That is fine here, because only agreement
                    // between the tables is checked.
                    const auto a = general.received_stream_frame(Stream{id, sent[pick], false, bytes}, 3);
                    const auto b = fields.received_stream_bytes(id, sent[pick], false, bytes, 0, 3, 3);
                    ASSERT_EQ(describe(a), describe(b));
                    // Checking one cursor is enough, since both were just found to be present or
                    // absent together.
                    if (ca) {
                        ASSERT_EQ(ca->finish(), cb->finish());
                    }
                }
                ASSERT_EQ(read(general, id, ordered, max, true), read(fields, id, ordered, max, true));
                // The credit frames the reads made due, announced.
                auto announce = [](StreamTable& t) {
                    OutputBuffer out;
                    PendingStreamFrames sent;
                    StreamFrameCounts counts;
                    t.write_stream_control_frames(out, 1200, sent, counts);
                    return out;
                };
                // The encoded packets are compared byte for byte, so the order of the credit
                // frames counts too. Writing them also takes them out of the pending sets.
                ASSERT_EQ(announce(general), announce(fields));
            } else if (action < 96) {
                const auto a = general.stop(id, 9);
                const auto b = fields.stop(id, 9);
                ASSERT_EQ(a.has_value(), b.has_value());
            } else {
                // The final size is the in-order position plus 0 to 2, so some resets can fit what
                // was received and others can contradict a size already fixed.
                const ResetStream reset{id, VarInt::from_u32(5), VarInt::from_u64_unchecked(sent[pick] + rng() % 3)};
                ASSERT_EQ(describe(general.received_reset(reset)), describe(fields.received_reset(reset)));
            }
            // State and notices are compared after every step, so a difference is caught at the
            // action that caused it, which the trace above names.
            ASSERT_EQ(state(general, id), state(fields, id));
            ASSERT_EQ(drain(general), drain(fields));
            // Accepts in both directions until neither has a stream waiting, so new streams do not
            // pile up between steps.
            while (general.accept(Dir::Bi) || general.accept(Dir::Uni)) {
            }
            while (fields.accept(Dir::Bi) || fields.accept(Dir::Uni)) {
            }
        }
    }
}

}  // namespace
}  // namespace korvane::quic::streams
