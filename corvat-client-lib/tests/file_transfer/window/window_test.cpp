/*
 * Drives one sending or one receiving window at a time against a RecordingEngine, which takes the
 * place of the lane, the disk and the clock. Frames, chunks and timers that a window asks for are
 * recorded there, and the test answers with frames, source or sink events. Nothing happens by
 * itself: a test advances the clock, reports chunks as written and calls the timer and deadline
 * methods in the order it needs. Sending and Receiving bring a window to its data phase first.
 * Edge cases and phase deadlines run as table rows, followed by longer walks through each window's
 * life.
 */
#include "corvat/file_transfer/window/receiving_window.hpp"
#include "corvat/file_transfer/window/sending_window.hpp"

#include "support/recording_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace korvane::corvat::file_transfer::window {
namespace {

using namespace std::chrono_literals;
using test_support::RecordingEngine;
namespace t = relay::api::transfer;
constexpr std::uint32_t kChunk = relay::api::kFileChunkBytes;

const TransferId kTransfer = [] {
    TransferId id{};
    id.fill(0x5a);
    return id;
}();

// ---- sender helpers -------------------------------------------------------

// Feeds the window every chunk its engine allows it to read.
struct Source {
    std::uint64_t size = 0;
    std::uint32_t next = 0;
    bool finished = false;

    // Reads until the engine's allowed end, which is looked up afresh on every turn, and returns
    // the outcome of the last event alone. It does nothing until an Accept has let the window
    // start its source.
    WindowOutcome feed(RecordingEngine& engine, SendingWindow& window) {
        WindowOutcome last = outcome::Continue{};
        while (next < engine.source_allowed_end) {
            auto span = relay::api::file_chunk_span(size, next);
            last =
                window.on_sender_event(engine, source_event::ChunkRead{next, std::vector<std::uint8_t>(span.length)});
            ++next;
        }
        // Finished is delivered once, after the last chunk. An empty file has no chunks, so its
        // first feed goes straight here.
        if (!finished && next == window.chunk_count()) {
            finished = true;
            last = window.on_sender_event(engine, source_event::Finished{Digest{1}});
        }
        return last;
    }
};

SendingWindow offered(RecordingEngine& engine, std::uint64_t size) {
    return SendingWindow::new_outbound_transfer(engine, "peer", kTransfer,
                                                FileDescription{"f.txt", "text/plain", size});
}

// A sender in state 2 whose peer advertised `peer_window`, fed and with every
// chunk it sent written at the current instant.
struct Sending {
    // The window is built from the engine, so the engine has to stay declared above it.
    RecordingEngine engine;
    Source source;
    SendingWindow window;

    // Reading is allowed only after the Accept, so the frame comes before the feed. With the
    // default peer window and no rate, 8 chunks go out at first, the starting congestion window.
    explicit Sending(std::uint64_t size, std::uint16_t peer_window = 64, std::optional<std::uint64_t> rate = {})
        : source{size}, window(prepare(engine, size, rate)) {
        window.on_sender_frame(engine, t::Accept{peer_window});
        source.feed(engine, window);
        note_all();
    }
    // Sets the rate before the window exists, so the window meets it from its first step.
    static SendingWindow prepare(RecordingEngine& engine, std::uint64_t size, std::optional<std::uint64_t> rate) {
        engine.rate = rate;
        return offered(engine, size);
    }
    // The lane writes everything queued so far, now.
    void note_all() {
        // The write instant is the start of a round-trip measurement, so a test that wants a round
        // trip advances the clock after this and before the ack.
        for (auto [index, bytes] : engine.chunks)
            window.note_chunk_sent(engine, index, engine.now());
        written += engine.chunks.size();
        sent_log.insert(sent_log.end(), engine.chunks.begin(), engine.chunks.end());
        // Without the clear, the next call would report and count the same chunks again.
        engine.chunks.clear();
    }
    // An Ack can raise the allowed end, so the source is fed again afterwards. The outcome
    // returned is the Ack's own. Chunks this releases stay queued until note_all.
    WindowOutcome ack(std::uint32_t next, std::vector<std::uint8_t> bitmap = {}, std::uint16_t peer_window = 64) {
        auto out = window.on_sender_frame(engine, t::Ack{next, std::move(bitmap), peer_window});
        source.feed(engine, window);
        return out;
    }
    std::size_t written = 0;
    std::vector<std::pair<std::uint32_t, std::size_t>> sent_log;
};

// ---- receiver helpers -----------------------------------------------------

ReceivingWindow inbound(RecordingEngine& engine, std::uint64_t size) {
    auto count = static_cast<std::uint32_t>((size + kChunk - 1) / kChunk);
    return ReceivingWindow::new_inbound_transfer(engine, "peer", kTransfer,
                                                 t::Offer{"f.txt", std::nullopt, size, count});
}

struct Receiving {
    RecordingEngine engine;
    ReceivingWindow window;
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kChunk);

    explicit Receiving(std::uint64_t size) : window(inbound(engine, size)) {
        window.accept_inbound_transfer(engine, platform::io::OwnedFd{});
        // Drops the frames of the opening exchange, so a test sees just what its own chunks cause.
        engine.controls.clear();
    }
    // A length other than the default lets a test send a chunk of the wrong size for its index.
    WindowOutcome chunk(std::uint32_t index, std::size_t length = kChunk) {
        data.resize(length);
        return window.on_receiver_frame(engine, t::Chunk{index, data});
    }
    std::size_t acks() const { return engine.sent<t::Ack>().size(); }
    // Needs at least one Ack to have been sent.
    t::Ack last_ack() const { return engine.sent<t::Ack>().back(); }
};

// ---- the edge list --------------------------------------------------------

void file_of_49153_bytes_has_two_chunks_the_second_one_byte() {
    RecordingEngine engine;
    auto window = offered(engine, kChunk + 1);
    ASSERT_EQ(engine.sent<t::Offer>().front().chunk_count, 2u);
    window.on_sender_frame(engine, t::Accept{64});
    // Chunk 0 goes first because the source delivers in order; the failure that follows is then
    // due to the length alone.
    window.on_sender_event(engine, source_event::ChunkRead{0, std::vector<std::uint8_t>(kChunk)});
    // A second chunk of two bytes cannot come from this file.
    auto failed = window.on_sender_event(engine, source_event::ChunkRead{1, std::vector<std::uint8_t>(2)});
    EXPECT_EQ(failed, WindowOutcome(outcome::Failed{EndStatus::Stopped, 5, TerminalFrame::Stop, 5}));

    // Chunk 1 arrives while chunk 0 is missing, so a stored one stays in the window, where holds
    // can see it. The two-byte version is answered but not kept, and the correct one is still
    // accepted after it.
    Receiving receiving(kChunk + 1);
    receiving.chunk(1, 2);
    EXPECT_FALSE(receiving.window.holds(1));
    EXPECT_EQ(receiving.acks(), 1u);
    receiving.chunk(1, 1);
    EXPECT_TRUE(receiving.window.holds(1));
}

void chunk_at_next_plus_64_is_acknowledged_not_stored() {
    // 200 chunks, so 63 and 64 both exist in the file and only the window's edge can tell them
    // apart.
    Receiving receiving(200ull * kChunk);
    receiving.chunk(64);
    EXPECT_FALSE(receiving.window.holds(64));
    EXPECT_EQ(receiving.acks(), 1u);
    // The last index that fits when next is 0. Its bit is 63 - 0 - 1 = 62, which is byte 7, bit 6,
    // hence 0x40 in the eighth byte.
    receiving.chunk(63);
    EXPECT_TRUE(receiving.window.holds(63));
    EXPECT_EQ(receiving.acks(), 2u);
    // Bit 62 stands for chunk 0 + 1 + 62.
    EXPECT_EQ(receiving.last_ack().received_after, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0x40}));
    // Chunk 0 is still missing, and the sink is written strictly in order.
    EXPECT_TRUE(receiving.engine.sink_writes.empty());
}

void duplicates_are_acknowledged_and_stored_once() {
    Receiving receiving(10ull * kChunk);
    receiving.chunk(3);
    receiving.chunk(3);
    EXPECT_EQ(receiving.acks(), 2u);
    // Chunk 3 is bit 3 - 0 - 1 = 2, so 0x04.
    EXPECT_EQ(receiving.last_ack().received_after, (std::vector<std::uint8_t>{0x04}));
    receiving.chunk(0);
    receiving.chunk(0);
    EXPECT_EQ(receiving.acks(), 3u);  // the repeat of chunk 0 is answered at once
    receiving.chunk(2);
    // Fills the last gap: chunks 1, 2 and 3 go to the sink together, next moves to 4 and nothing
    // is left for the bitmap to report.
    receiving.chunk(1);
    EXPECT_EQ(receiving.engine.sink_writes, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(receiving.last_ack().next_index, 4u);
    EXPECT_TRUE(receiving.last_ack().received_after.empty());
}

void twelfth_send_of_a_chunk_fails_with_reason_4() {
    Sending sending(1000);
    ASSERT_EQ(sending.written, 1u);
    WindowOutcome out = outcome::Continue{};
    // The limit of 20 rounds only keeps a window that never gives up from hanging the test.
    for (int round = 0; round < 20 && std::holds_alternative<outcome::Continue>(out); ++round) {
        // The timer holds an absolute instant, so the difference lands exactly on it. The clock
        // passes 60 s during these rounds, but nobody calls on_sender_deadline, so the count of
        // sends alone ends the transfer.
        sending.engine.advance(*sending.engine.timer(TimerKind::Resend) - sending.engine.now());
        out = sending.window.on_sender_timer(sending.engine);
        sending.note_all();
    }
    EXPECT_EQ(out, WindowOutcome(outcome::Failed{EndStatus::Stopped, 4, TerminalFrame::Stop, 4}));
    // One first send and ten repeats; the eleventh expiry fails instead of sending a twelfth time.
    EXPECT_EQ(sending.written, 11u);
    // The timeout doubled on every expiry up to its cap.
    EXPECT_EQ(sending.window.retransmission_timeout(), 20s);
}

void ten_finish_repeats_fail_with_reason_4() {
    // An empty file has nothing to acknowledge, so the helper already leaves the window in
    // Finishing with its first Finish sent.
    Sending sending(0);
    ASSERT_EQ(sending.window.state(), SenderState::Finishing);
    ASSERT_EQ(sending.engine.sent<t::Finish>().size(), 1u);
    for (int repeat = 0; repeat < 10; ++repeat)
        ASSERT_EQ(sending.window.on_sender_timer(sending.engine), WindowOutcome(outcome::Continue{}));
    EXPECT_EQ(sending.engine.sent<t::Finish>().size(), 11u);
    EXPECT_EQ(sending.window.on_sender_timer(sending.engine),
              WindowOutcome(outcome::Failed{EndStatus::Stopped, 4, TerminalFrame::Stop, 4}));

    // An Ack that shows the peer has everything starts the repeats over.
    Sending again(0);
    for (int repeat = 0; repeat < 9; ++repeat)
        again.window.on_sender_timer(again.engine);
    // For an empty file next 0 already means everything. Nine repeats before it and ten after make
    // 19, which would fail had the count not started over.
    again.ack(0);
    for (int repeat = 0; repeat < 10; ++repeat)
        ASSERT_EQ(again.window.on_sender_timer(again.engine), WindowOutcome(outcome::Continue{}));
}

void congestion_window_of_5_falls_to_2_and_64_never_grows() {
    Sending sending(64ull * kChunk);
    ASSERT_EQ(sending.written, 8u);
    sending.engine.advance(100ms);
    // Chunks 1 to 3 arrived, chunk 0 did not: it is lost, 8 halves to 4.
    sending.ack(0, {0b0000'0111});
    // Three later arrivals mark chunk 0 as lost. It is not repeated yet, because chunks 4 to 7
    // already fill the new window of 4.
    ASSERT_EQ(sending.window.congestion_window(), 4u);
    sending.ack(8);
    // Acknowledging all that was out without a new loss adds one: 4 becomes 5.
    ASSERT_EQ(sending.window.congestion_window(), 5u);
    sending.note_all();
    ASSERT_EQ(sending.written, 13u);  // chunks 8 to 12
    sending.engine.advance(100ms);
    // 10, 11 and 12 arrived: 8 and 9 are lost, and 5 falls to 2, not 2.5.
    sending.ack(8, {0b0000'1110});
    // With next at 8, bits 1 to 3 stand for chunks 10 to 12, three arrivals after both 8 and 9.
    // Halving is integer division, so 5 / 2 gives 2.
    EXPECT_EQ(sending.window.congestion_window(), 2u);

    Sending growing(2200ull * kChunk);
    // Stopping at 2100 of 2200 chunks leaves enough of the file to fill a window of 64, so the
    // in-flight check is not weakened by running out of data.
    for (int round = 0; round < 400 && growing.window.base() < 2100; ++round) {
        growing.engine.advance(10ms);
        // base + in_flight is the first chunk not yet sent, so each round acknowledges everything
        // that is out, with no loss.
        growing.ack(growing.window.base() + growing.window.in_flight());
        growing.note_all();
        ASSERT_LE(growing.window.in_flight(), 64u);
    }
    EXPECT_EQ(growing.window.congestion_window(), 64u);
}

void single_in_order_chunk_waits_40ms_unless_8_are_unacknowledged() {
    Receiving receiving(20ull * kChunk);
    receiving.chunk(0);
    EXPECT_EQ(receiving.acks(), 0u);
    // The Ack is put off by a timer, so that several chunks in order can share one.
    auto armed = receiving.engine.timer(TimerKind::DelayedAck);
    ASSERT_TRUE(armed);
    EXPECT_EQ(*armed, receiving.engine.now() + 40ms);
    receiving.engine.advance(10ms);
    receiving.chunk(1);
    EXPECT_EQ(receiving.engine.timer(TimerKind::DelayedAck), armed);  // an armed one keeps its instant
    for (std::uint32_t i = 2; i < 7; ++i)
        receiving.chunk(i);
    EXPECT_EQ(receiving.acks(), 0u);
    receiving.chunk(7);  // the eighth unacknowledged chunk
    EXPECT_EQ(receiving.acks(), 1u);
    // An immediate Ack covers everything pending, so the delayed one is dropped.
    EXPECT_FALSE(receiving.engine.timer(TimerKind::DelayedAck));

    receiving.chunk(8);
    receiving.engine.advance(40ms);
    // Advancing the clock runs no timer, so the test makes the call that the expiry would make.
    receiving.window.send_receiver_ack(receiving.engine);
    EXPECT_EQ(receiving.acks(), 2u);
    EXPECT_EQ(receiving.last_ack().next_index, 9u);

    // Two chunks delivered by one arrival are acknowledged at once.
    receiving.chunk(10);
    receiving.chunk(9);
    // Two more than before: chunk 10 is out of order and is answered at once, and chunk 9 then
    // delivers both 9 and 10.
    EXPECT_EQ(receiving.acks(), 4u);
    EXPECT_EQ(receiving.last_ack().next_index, 11u);
}

void in_flight_cap_follows_the_upload_rate() {
    // Without a rate the cap is the whole ring.
    EXPECT_EQ(Sending(100ull * kChunk).window.in_flight_cap(), 64u);
    // 1,000,000 B/s over 200 ms is 200,000 bytes: 4.07 chunks, rounded up.
    EXPECT_EQ(Sending(100ull * kChunk, 64, 1'000'000).window.in_flight_cap(), 5u);
    // 5,000 B/s over 200 ms is 1,000 bytes, less than one chunk, so the floor of 2 applies.
    EXPECT_EQ(Sending(100ull * kChunk, 64, 5'000).window.in_flight_cap(), 2u);
    Sending paced(100ull * kChunk, 64, 1'000'000);
    // The congestion window would allow 8; the smaller of the limits decides.
    EXPECT_EQ(paced.written, 5u);
}

void round_trip_estimate_follows_rfc_6298() {
    Sending sending(100ull * kChunk);
    sending.engine.advance(2s);
    sending.ack(1);
    // The first sample of 2 s sets the smoothed value to 2 s and the variation to half of it. The
    // timeout is 2 + 4 * 1 = 6 s.
    EXPECT_EQ(sending.window.smoothed_rtt(), 2s);
    EXPECT_EQ(sending.window.rtt_variation(), 1s);
    EXPECT_EQ(sending.window.retransmission_timeout(), 6s);
    sending.engine.advance(2s);  // chunk 1 was written 4 s ago
    sending.ack(2);
    // The sample is 4 s. The variation is updated first, against the old smoothed 2 s: 0.75 * 1 +
    // 0.25 * 2 = 1.25 s. Using the new smoothed value would give less.
    EXPECT_EQ(sending.window.rtt_variation(), 1250ms);
    // 0.875 * 2 + 0.125 * 4 = 2.25 s, and the timeout follows as 2.25 + 4 * 1.25 = 7.25 s.
    EXPECT_EQ(sending.window.smoothed_rtt(), 2250ms);
    EXPECT_EQ(sending.window.retransmission_timeout(), 7250ms);
}

void sixty_seconds_without_a_new_acknowledgement_stop_the_sender() {
    Sending sending(100ull * kChunk);
    auto deadline = sending.engine.timer(TimerKind::PhaseDeadline);
    ASSERT_EQ(deadline, sending.engine.now() + 60s);
    sending.engine.advance(30s);
    sending.ack(0);  // nothing new
    EXPECT_EQ(sending.engine.timer(TimerKind::PhaseDeadline), deadline);
    sending.ack(1);
    // Only an Ack that moves the window forward restarts the 60 s, so a peer that keeps repeating
    // old Acks cannot hold the transfer open.
    EXPECT_EQ(sending.engine.timer(TimerKind::PhaseDeadline), sending.engine.now() + 60s);
    // The clock is still 60 s short of the deadline here: the window acts on the call and does not
    // compare instants, so the engine must call it on a real expiry.
    EXPECT_EQ(sending.window.on_sender_deadline(sending.engine),
              WindowOutcome(outcome::Failed{EndStatus::Stopped, 4, TerminalFrame::Stop, 4}));

    // Finishing has no phase deadline.
    Sending finishing(0);
    // This phase is bounded by the count of Finish repeats instead.
    EXPECT_FALSE(finishing.engine.timer(TimerKind::PhaseDeadline));
    EXPECT_EQ(finishing.window.on_sender_deadline(finishing.engine), WindowOutcome(outcome::Continue{}));
}

void committed_verdict_before_finishing_changes_nothing() {
    RecordingEngine engine;
    auto window = offered(engine, 5 * kChunk);
    // An early committed verdict must not complete a transfer whose chunks have not all been
    // acknowledged, so it is ignored instead of ending it.
    EXPECT_EQ(window.on_sender_frame(engine, t::Verdict{}), WindowOutcome(outcome::Continue{}));
    window.on_sender_frame(engine, t::OfferReceived{});
    EXPECT_EQ(window.on_sender_frame(engine, t::Verdict{}), WindowOutcome(outcome::Continue{}));
    EXPECT_EQ(window.state(), SenderState::OfferReceived);
    Sending sending(5 * kChunk);
    EXPECT_EQ(sending.window.on_sender_frame(sending.engine, t::Verdict{}), WindowOutcome(outcome::Continue{}));
    EXPECT_EQ(sending.window.state(), SenderState::Sending);
    // A Verdict that is not committed ends it in any state.
    EXPECT_EQ(sending.window.on_sender_frame(sending.engine, t::Verdict{3}),
              WindowOutcome(outcome::EndedByPeer{EndStatus::Stopped, 3}));
    // Once finishing, a committed one completes it.
    Sending finishing(0);
    EXPECT_EQ(finishing.window.on_sender_frame(finishing.engine, t::Verdict{}),
              WindowOutcome(outcome::EndedByPeer{EndStatus::Completed, 0}));
}

void a_refused_chunk_counts_as_sent_and_comes_back_by_the_timer() {
    RecordingEngine engine;
    // Set before the Accept so that the very first sends are refused. The Sending helper would not
    // do here, since it reports its chunks as written.
    engine.refuse_chunks = true;
    Source source{3 * kChunk};
    auto window = offered(engine, 3 * kChunk);
    window.on_sender_frame(engine, t::Accept{64});
    source.feed(engine, window);
    // Refused chunks occupy the window like sent ones, so the sender waits for the timer instead
    // of offering them again at once.
    EXPECT_EQ(window.in_flight(), 3u);
    EXPECT_EQ(engine.timer(TimerKind::Resend), engine.now() + 2s);
    engine.refuse_chunks = false;
    engine.advance(2s);
    window.on_sender_timer(engine);
    // The expiry cuts the starting window of 8 down to 2, so only two of the three chunks are
    // repeated now.
    EXPECT_EQ(window.congestion_window(), 2u);
    EXPECT_EQ(engine.chunks.size(), 2u);  // repeats, within the new window
}

// Counts from sent_log, so a queued chunk shows up only after note_all.
std::size_t sends_of(const Sending& sending, std::uint32_t index) {
    return static_cast<std::size_t>(
        std::ranges::count_if(sending.sent_log, [index](const auto& sent) { return sent.first == index; }));
}

// The order of sending decides here, not the index. After the first two Acks only chunk 7 is out,
// so a window of 4 has room for the repeat of 0, then 8 and 9. The arrival of 7 makes room for 10.
// Chunks 8, 9 and 10 are then the three later arrivals that a loss needs; 7 does not count,
// although its index is higher, because it left before the repeat.
void a_repeated_chunk_is_lost_again_only_by_chunks_sent_after_the_repeat() {
    Sending sending(64ull * kChunk);
    ASSERT_EQ(sending.written, 8u);
    sending.engine.advance(100ms);
    // 1 to 3 arrived: 0 is lost; then 4 to 6, which leaves room to repeat it
    // with 8 and 9 behind it.
    sending.ack(0, {0b0000'0111});
    sending.ack(0, {0b0011'1111});
    sending.note_all();
    ASSERT_EQ(sends_of(sending, 0), 2u);
    ASSERT_EQ(sends_of(sending, 9), 1u);

    // 7 left before the repeat: its arrival says nothing about the repeat.
    sending.ack(0, {0b0111'1111});
    sending.note_all();
    EXPECT_EQ(sends_of(sending, 0), 2u);
    // 8 to 10 left after it: now the repeat is lost too.
    sending.ack(0, {0xff, 0b0000'0011});
    // The first byte covers chunks 1 to 8 and the two bits of the second cover 9 and 10.
    sending.note_all();
    EXPECT_EQ(sends_of(sending, 0), 3u);
}

struct EdgeCase {
    const char* name;
    // The cases are void functions, so a failed ASSERT leaves the case and with it the test row.
    void (*run)();
};

class WindowEdgeCases : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(WindowEdgeCases, Hold) {
    GetParam().run();
}

// A new edge case runs only once it has a row here.
INSTANTIATE_TEST_SUITE_P(
    Rows, WindowEdgeCases,
    ::testing::Values(
        EdgeCase{"file_of_49153_bytes", &file_of_49153_bytes_has_two_chunks_the_second_one_byte},
        EdgeCase{"chunk_at_next_plus_64", &chunk_at_next_plus_64_is_acknowledged_not_stored},
        EdgeCase{"duplicate_chunks", &duplicates_are_acknowledged_and_stored_once},
        EdgeCase{"twelfth_send", &twelfth_send_of_a_chunk_fails_with_reason_4},
        EdgeCase{"ten_finish_repeats", &ten_finish_repeats_fail_with_reason_4},
        EdgeCase{"congestion_window_bounds", &congestion_window_of_5_falls_to_2_and_64_never_grows},
        EdgeCase{"delayed_acknowledgement", &single_in_order_chunk_waits_40ms_unless_8_are_unacknowledged},
        EdgeCase{"in_flight_cap", &in_flight_cap_follows_the_upload_rate},
        EdgeCase{"rtt_estimate", &round_trip_estimate_follows_rfc_6298},
        EdgeCase{"idle_sender_stops", &sixty_seconds_without_a_new_acknowledgement_stop_the_sender},
        EdgeCase{"early_committed_verdict", &committed_verdict_before_finishing_changes_nothing},
        EdgeCase{"refused_chunk", &a_refused_chunk_counts_as_sent_and_comes_back_by_the_timer},
        EdgeCase{"repeat_lost_again", &a_repeated_chunk_is_lost_again_only_by_chunks_sent_after_the_repeat}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

// ---- the phase-deadline table --------------------------------------------

struct DeadlineRow {
    const char* name;
    // Brings a window into the row's state; returns the deadline's outcome.
    std::function<WindowOutcome(RecordingEngine&)> reach_and_expire;
    // Counted from the engine's clock, which stands still while a row runs, so now is also the
    // instant at which the phase began.
    runtime::Duration armed_for;
    outcome::Failed expected;
};

// Walks a one-byte file through the states one after another, so each step relies on the ones
// before it.
WindowOutcome expire_receiver(RecordingEngine& engine, int state) {
    auto window = inbound(engine, 1);
    std::vector<std::uint8_t> one(1);
    if (state >= 1) window.accept_inbound_transfer(engine, platform::io::OwnedFd{});
    if (state >= 2) {
        window.on_receiver_frame(engine, t::Chunk{0, one});
        // Verifying needs both the Finish frame and a sink that has written everything, so the
        // progress is reported as well.
        window.on_receiver_event(engine, sink_event::Progress{1});
        window.on_receiver_frame(engine, t::Finish{Digest{9}});
    }
    // The same digest as in the Finish, since any other would fail the check instead of reaching
    // state 3.
    if (state >= 3) window.on_receiver_event(engine, sink_event::Finished{Digest{9}});
    EXPECT_EQ(static_cast<int>(window.state()), state);
    return window.on_receiver_deadline(engine);
}

// States 1 and 2 are each reached straight from the offer: an Accept is taken even if no
// OfferReceived came before it.
WindowOutcome expire_sender(RecordingEngine& engine, int state) {
    auto window = offered(engine, 3 * kChunk);
    if (state == 1) window.on_sender_frame(engine, t::OfferReceived{});
    if (state == 2) window.on_sender_frame(engine, t::Accept{64});
    EXPECT_EQ(static_cast<int>(window.state()), state);
    return window.on_sender_deadline(engine);
}

class PhaseDeadlines : public ::testing::TestWithParam<DeadlineRow> {};

TEST_P(PhaseDeadlines, EndTheTransferAsTheTableSays) {
    RecordingEngine engine;
    const DeadlineRow& row = GetParam();
    EXPECT_EQ(row.reach_and_expire(engine), WindowOutcome(row.expected));
    // Read after the row has run, because it is the row that builds the window and arms the timer.
    EXPECT_EQ(engine.timer(TimerKind::PhaseDeadline), engine.now() + row.armed_for);
}

using F = outcome::Failed;
constexpr auto kStopped = EndStatus::Stopped;
constexpr auto kRefused = EndStatus::Refused;

// What a side records and what it tells its peer can differ: a sender whose offer was received but
// never answered records Refused with 6, yet sends Stop with 4.
INSTANTIATE_TEST_SUITE_P(
    Rows, PhaseDeadlines,
    ::testing::Values(DeadlineRow{"receiver_offered", [](auto& e) { return expire_receiver(e, 0); }, 300s,
                                  F{kRefused, 6, TerminalFrame::Refuse, 6}},
                      DeadlineRow{"receiver_receiving", [](auto& e) { return expire_receiver(e, 1); }, 60s,
                                  F{kStopped, 4, TerminalFrame::Stop, 4}},
                      DeadlineRow{"receiver_verifying", [](auto& e) { return expire_receiver(e, 2); }, 512s,
                                  F{kStopped, 4, TerminalFrame::Stop, 4}},
                      DeadlineRow{"receiver_committed", [](auto& e) { return expire_receiver(e, 3); }, 30s,
                                  F{kStopped, 6, TerminalFrame::Verdict, 6}},
                      DeadlineRow{"sender_offer_received", [](auto& e) { return expire_sender(e, 1); }, 300s,
                                  F{kRefused, 6, TerminalFrame::Stop, 4}},
                      DeadlineRow{"sender_offer_sent", [](auto& e) { return expire_sender(e, 0); }, 30s,
                                  F{kStopped, 4, TerminalFrame::Stop, 4}},
                      DeadlineRow{"sender_sending", [](auto& e) { return expire_sender(e, 2); }, 60s,
                                  F{kStopped, 4, TerminalFrame::Stop, 4}}),
    [](const ::testing::TestParamInfo<DeadlineRow>& info) { return std::string(info.param.name); });

// ---- the receiver's digest check -----------------------------------------

TEST(ReceivingWindow, ChecksTheDigestBeforeTheApplicationCommits) {
    RecordingEngine engine;
    auto window = inbound(engine, 2 * kChunk);
    EXPECT_EQ(engine.sent<t::OfferReceived>().size(), 1u);
    window.accept_inbound_transfer(engine, platform::io::OwnedFd{});
    EXPECT_TRUE(engine.sink_started);
    ASSERT_EQ(engine.sent<t::Accept>().size(), 1u);
    EXPECT_EQ(engine.sent<t::Accept>().front().window, 64u);
    // Until the first chunk the Accept is repeated, its interval doubling.
    window.refresh_receive_window(engine);
    // The interval was 2 s before this repeat.
    EXPECT_EQ(engine.timer(TimerKind::Resend), engine.now() + 4s);

    std::vector<std::uint8_t> data(kChunk);
    window.on_receiver_frame(engine, t::Chunk{0, data});
    // A chunk proves that the peer got the Accept, so its repeats stop.
    EXPECT_FALSE(engine.timer(TimerKind::Resend));
    window.on_receiver_frame(engine, t::Chunk{1, data});
    EXPECT_EQ(window.sink_backlog(), 2u);
    // The sink has written nothing yet, so both chunks count against the window: 64 - 2 = 62.
    EXPECT_EQ(window.advertised_window(), 62u);
    window.on_receiver_frame(engine, t::Finish{Digest{7}});
    // The sink still holds chunks: no verifying yet.
    EXPECT_EQ(window.state(), ReceiverState::Receiving);
    EXPECT_EQ(window.on_receiver_event(engine, sink_event::Progress{kChunk}), WindowOutcome(outcome::Progress{kChunk}));
    // The Finish is already there, so the progress that empties the backlog starts the verifying
    // phase instead of reporting plain progress.
    EXPECT_EQ(window.on_receiver_event(engine, sink_event::Progress{2 * kChunk}), WindowOutcome(outcome::PhaseDone{}));
    EXPECT_TRUE(engine.sink_finish_requested);
    EXPECT_EQ(window.state(), ReceiverState::Verifying);

    // A repeated Finish with the same digest is answered with an Ack.
    std::size_t acks = engine.sent<t::Ack>().size();
    window.on_receiver_frame(engine, t::Finish{Digest{7}});
    EXPECT_EQ(engine.sent<t::Ack>().size(), acks + 1);

    EXPECT_EQ(window.on_receiver_event(engine, sink_event::Finished{Digest{8}}),
              WindowOutcome(outcome::Failed{EndStatus::Stopped, 7, TerminalFrame::Verdict, 7}));
    // The failed check above left the window as it was, so the same one can be tried with the
    // matching digest.
    EXPECT_EQ(window.on_receiver_event(engine, sink_event::Finished{Digest{7}}), WindowOutcome(outcome::Completed{}));
    EXPECT_EQ(window.transfer_summary().public_state, 7u);
}

TEST(ReceivingWindow, AFullSinkDropsChunksAndShrinksTheWindow) {
    Receiving receiving(100ull * kChunk);
    for (std::uint32_t i = 0; i < 64; ++i)
        receiving.chunk(i);
    // The backlog of 64 leaves no room, but the window is advertised as 1, not 0.
    EXPECT_EQ(receiving.window.advertised_window(), 1u);
    receiving.chunk(64);
    // Chunk 64 was the next in order and still was not taken. It is dropped and answered, so the
    // sender has to repeat it.
    EXPECT_EQ(receiving.window.next_index(), 64u);
    EXPECT_EQ(receiving.last_ack().window, 1u);
    // Written chunks open the window again; a growth of 8 is announced.
    std::size_t acks = receiving.acks();
    receiving.window.on_receiver_event(receiving.engine, sink_event::Progress{7ull * kChunk});
    // 7 written chunks open the window from 1 to 7, a growth of 6, too little to announce.
    EXPECT_EQ(receiving.acks(), acks);
    receiving.window.on_receiver_event(receiving.engine, sink_event::Progress{9ull * kChunk});
    // At 9 written chunks the window is 9, which is 8 more than the 1 last announced.
    EXPECT_EQ(receiving.acks(), acks + 1);
    EXPECT_EQ(receiving.last_ack().window, 9u);
}

TEST(SendingWindow, OffersFinishesAndCompletes) {
    RecordingEngine engine;
    auto window = offered(engine, 2 * kChunk + 5);
    auto offer = engine.sent<t::Offer>();
    ASSERT_EQ(offer.size(), 1u);
    EXPECT_EQ(offer.front(), (t::Offer{"f.txt", "text/plain", 2 * kChunk + 5, 3}));
    EXPECT_EQ(engine.timer(TimerKind::Resend), engine.now() + 2s);
    EXPECT_EQ(engine.timer(TimerKind::PhaseDeadline), engine.now() + 30s);
    // Unanswered, the Offer is repeated with a doubled timeout.
    window.on_sender_timer(engine);
    EXPECT_EQ(engine.sent<t::Offer>().size(), 2u);
    EXPECT_EQ(engine.timer(TimerKind::Resend), engine.now() + 4s);

    EXPECT_EQ(window.on_sender_frame(engine, t::OfferReceived{}), WindowOutcome(outcome::PhaseDone{}));
    // The peer has the Offer, so repeating it would serve nothing; from here the phase deadline
    // alone limits the wait.
    EXPECT_FALSE(engine.timer(TimerKind::Resend));
    window.on_sender_frame(engine, t::Accept{2});
    EXPECT_TRUE(engine.source_started);
    // Read-ahead is not held to the peer's window of 2: all three chunks may be read, and only
    // sending waits.
    EXPECT_EQ(engine.source_allowed_end, 3u);
    Source source{2 * kChunk + 5};
    source.feed(engine, window);
    // The peer's window of 2 holds the third chunk back.
    EXPECT_EQ(engine.chunks.size(), 2u);
    EXPECT_EQ(window.on_sender_frame(engine, t::Ack{2, {}, 2}), WindowOutcome(outcome::Progress{2 * kChunk}));
    // The Ack empties the window of 2 and lets the five-byte third chunk out.
    EXPECT_EQ(engine.chunks.size(), 3u);
    EXPECT_EQ(window.on_sender_frame(engine, t::Ack{3, {}, 2}), WindowOutcome(outcome::PhaseDone{}));
    EXPECT_TRUE(engine.source_stopped);
    // The source had finished earlier, but Finish with its digest goes out only once every chunk
    // is acknowledged.
    EXPECT_EQ(engine.sent<t::Finish>().back().content_blake3, Digest{1});
    EXPECT_EQ(window.transfer_summary().public_state, 6u);
    EXPECT_EQ(window.transfer_summary().progress_bytes, 2 * kChunk + 5);
    EXPECT_EQ(window.on_sender_frame(engine, t::Stop{2}), WindowOutcome(outcome::EndedByPeer{EndStatus::Stopped, 2}));
}

}  // namespace
}  // namespace korvane::corvat::file_transfer::window
