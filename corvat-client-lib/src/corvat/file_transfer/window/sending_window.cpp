/*
 * Drives one outbound transfer from peer frames, source events, timers and lane reports. After the
 * Accept, chunks go from the source into read_ahead_, move to a ring slot when pump() first sends
 * them, and leave the ring once base_ passes them. Acks and timer expiry adjust the windows and
 * move chunks between in flight, lost and acknowledged, then call pump(), which alone sends chunks
 * and decides when to finish. in_flight_, lost_, send_order_ and the slot flags describe the same
 * chunks, so they must change together.
 */
#include "corvat/file_transfer/window/sending_window.hpp"

#include "corvat/file_transfer/window/overloaded.hpp"

#include <algorithm>
#include <limits>

namespace korvane::corvat::file_transfer::window {

namespace transfer = relay::api::transfer;
using namespace std::chrono_literals;

namespace {

// Added to the smoothed round-trip time when sizing the in-flight cap.
constexpr runtime::Duration kCapRttAllowance = 200ms;

// Rounds up, so one byte past a full chunk adds a chunk. An empty file has 0 chunks and, once
// accepted, finishes as soon as its digest arrives.
std::uint32_t chunk_count_of(std::uint64_t size) {
    return static_cast<std::uint32_t>((size + relay::api::kFileChunkBytes - 1) / relay::api::kFileChunkBytes);
}

}  // namespace

// chunk_count_ is computed from the member file_, since the parameter is already moved from; file_
// must stay declared before chunk_count_.
SendingWindow::SendingWindow(std::string peer, const TransferId& transfer, FileDescription file, runtime::Duration rto)
    : peer_(std::move(peer)),
      transfer_(transfer),
      file_(std::move(file)),
      chunk_count_(chunk_count_of(file_.size)),
      retransmission_timeout_(rto) {}

SendingWindow SendingWindow::new_outbound_transfer(WindowEngine& engine, std::string peer, const TransferId& transfer,
                                                   FileDescription file) {
    SendingWindow window(std::move(peer), transfer, std::move(file), engine.timings().initial_resend);
    window.retransmission_timeout_ = window.clamp_timeout(engine, window.retransmission_timeout_);
    window.send_offer(engine);
    engine.arm_timer(transfer, TimerKind::Resend, engine.now() + window.retransmission_timeout_);
    engine.arm_timer(transfer, TimerKind::PhaseDeadline, engine.now() + engine.timings().offer_acknowledgement);
    return window;
}

void SendingWindow::send_offer(WindowEngine& engine) {
    const TransferPayload offer = transfer::Offer{file_.name, file_.media_type, file_.size, chunk_count_};
    engine.send_control(peer_, transfer_, offer);
}

// Called only in Finishing, which pump() enters with digest_ set; source events are ignored from
// then on, so repeats carry the same digest.
void SendingWindow::send_finish(WindowEngine& engine) {
    const TransferPayload finish = transfer::Finish{digest_.value_or(Digest{})};
    engine.send_control(peer_, transfer_, finish);
}

runtime::Duration SendingWindow::clamp_timeout(const WindowEngine& engine, runtime::Duration timeout) const {
    return std::clamp(timeout, engine.timings().min_retransmission, engine.timings().max_retransmission);
}

WindowOutcome SendingWindow::fail(std::uint8_t why) {
    return outcome::Failed{EndStatus::Stopped, why, TerminalFrame::Stop, why};
}

WindowOutcome SendingWindow::on_sender_frame(WindowEngine& engine, const TransferPayload& frame) {
    if (auto ended = ended_by_refuse_or_stop(frame)) return *ended;
    return std::visit(overloaded{
                          [&](const transfer::OfferReceived&) -> WindowOutcome {
                              // Repeated Offers can bring several of these. A late one must not
                              // restart the decision deadline or take the state back from Sending.
                              if (state_ != SenderState::OfferSent) return outcome::Continue{};
                              state_ = SenderState::OfferReceived;
                              engine.cancel_timer(transfer_, TimerKind::Resend);
                              engine.arm_timer(transfer_, TimerKind::PhaseDeadline,
                                               engine.now() + engine.timings().decision);
                              return outcome::PhaseDone{};
                          },
                          [&](const transfer::Accept& accept) -> WindowOutcome { return on_accept(engine, accept); },
                          [&](const transfer::Ack& ack) -> WindowOutcome {
                              if (state_ == SenderState::Sending) return on_ack(engine, ack);
                              // The peer has every chunk: it is still there, so the Finish
                              // repeats start over.
                              if (state_ == SenderState::Finishing && ack.next_index == chunk_count_)
                                  control_repeats_ = 0;
                              return outcome::Continue{};
                          },
                          [&](const transfer::Verdict& verdict) -> WindowOutcome {
                              // A stop reason ends the transfer in any state, but a verdict
                              // without one means completion only once the Finish has gone out.
                              if (verdict.stop_reason)
                                  return outcome::EndedByPeer{EndStatus::Stopped, *verdict.stop_reason};
                              if (state_ != SenderState::Finishing) return outcome::Continue{};
                              return outcome::EndedByPeer{EndStatus::Completed, 0};
                          },
                          [&](const auto&) -> WindowOutcome { return outcome::Continue{}; },
                      },
                      frame);
}

WindowOutcome SendingWindow::on_accept(WindowEngine& engine, const transfer::Accept& accept) {
    // A repeated Accept only pumps; handling it as new would reset the congestion window and start
    // the source again. The first one also counts in OfferSent, so a missing OfferReceived does
    // not block the start.
    if (state_ == SenderState::Sending) return pump(engine);
    if (state_ == SenderState::Finishing) return outcome::Continue{};
    peer_window_ = std::min<std::uint32_t>(accept.window, kSendRingChunks);
    congestion_window_ = kInitialCongestionWindow;
    recovery_point_ = 0;
    in_flight_cap_ = compute_in_flight_cap(engine);
    engine.start_source(transfer_);
    engine.arm_timer(transfer_, TimerKind::PhaseDeadline, engine.now() + engine.timings().idle);
    // Must come before pump(), which does nothing outside Sending. That pump() also replaces or
    // cancels the Offer's resend timer if it is still armed.
    state_ = SenderState::Sending;
    allow_more_reads(engine);
    return pump(engine);
}

// Chunks the upload rate can carry in one round trip plus the allowance, rounded up and kept
// within 2 to 64. At a rate of 30 chunks per second and a round trip of 100 ms, that is 30 * 0.3 =
// 9 chunks. Without a rate the ring size is the only cap.
std::uint32_t SendingWindow::compute_in_flight_cap(const WindowEngine& engine) const {
    std::optional<std::uint64_t> rate = engine.upload_rate();
    if (!rate) return kSendRingChunks;
    runtime::Duration rtt = smoothed_rtt_.value_or(runtime::Duration::zero()) + kCapRttAllowance;
    // Rate times nanoseconds can exceed 64 bits, hence the 128-bit arithmetic.
    auto nanos = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(rtt).count());
    unsigned __int128 per_chunk = static_cast<unsigned __int128>(relay::api::kFileChunkBytes) * 1'000'000'000U;
    unsigned __int128 chunks = (static_cast<unsigned __int128>(*rate) * nanos + per_chunk - 1) / per_chunk;
    return static_cast<std::uint32_t>(std::clamp<unsigned __int128>(chunks, kMinCongestionWindow, kSendRingChunks));
}

// Lets the source read up to base_ + 64, which keeps read_ahead_ and the ring together within 64
// chunks. The limit only grows: with 100 chunks it is 64 at base 0, 74 at base 10 and 100 from
// base 36 on.
void SendingWindow::allow_more_reads(WindowEngine& engine) {
    std::uint32_t end = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(chunk_count_, static_cast<std::uint64_t>(base_) + kSendRingChunks));
    if (end <= source_allowed_end_) return;
    source_allowed_end_ = end;
    engine.allow_source_reads(transfer_, end);
}

void SendingWindow::forget_send_instant(std::uint32_t index) {
    Slot& s = slot(index);
    if (s.sent) send_order_.erase({*s.sent, index});
}

void SendingWindow::transmit(WindowEngine& engine, std::uint32_t index) {
    Slot& s = slot(index);
    forget_send_instant(index);
    // No instant until note_chunk_sent() reports the write, so time spent waiting in the lane
    // counts neither towards the round trip nor towards expiry.
    s.sent.reset();
    s.send_number = next_send_number_++;
    ++in_flight_;
    if (!engine.send_chunk(peer_, transfer_, index, s.bytes)) {
        // The lane is full: the chunk counts as sent now and comes back
        // through the retransmission timer.
        s.sent = engine.now();
        send_order_.emplace(*s.sent, index);
    }
}

// The timer follows the oldest send still in flight. It has to be set again whenever send_order_
// or the timeout changes.
void SendingWindow::rearm_retransmission(WindowEngine& engine) {
    if (in_flight_ == 0) {
        engine.cancel_timer(transfer_, TimerKind::Resend);
    } else if (!send_order_.empty()) {
        engine.arm_timer(transfer_, TimerKind::Resend, send_order_.begin()->first + retransmission_timeout_);
    } else {
        // Everything in flight still waits in the lane.
        engine.arm_timer(transfer_, TimerKind::Resend, engine.now() + retransmission_timeout_);
    }
}

WindowOutcome SendingWindow::pump(WindowEngine& engine) {
    if (state_ != SenderState::Sending) return outcome::Continue{};
    // The tightest of the three limits applies to repeats as well as new chunks; a peer window of
    // 0 stops both.
    std::uint32_t limit = std::min({congestion_window_, peer_window_, in_flight_cap_});
    while (in_flight_ < limit) {
        if (!lost_.empty()) {
            std::uint32_t index = lost_.front();
            lost_.pop_front();
            Slot& s = slot(index);
            s.lost = false;
            // attempts includes the first send, so a chunk that is lost after its 11th send ends
            // the transfer here.
            if (s.attempts >= kMaxChunkSends) return fail(reason::kRetryLimit);
            ++s.attempts;
            transmit(engine, index);
            continue;
        }
        // The peer window counts from base_, not from what is in flight: with base 10 and window
        // 4, only chunks 10 to 13 may go. As the window is at most 64, the slot taken below is
        // free.
        bool window_allows = next_new_ < chunk_count_ && next_new_ - base_ < peer_window_;
        if (!window_allows || read_ahead_.empty() || read_ahead_.front().first != next_new_) break;
        Slot& s = slot(next_new_);
        s = Slot{.bytes = std::move(read_ahead_.front().second), .attempts = 1};
        read_ahead_.pop_front();
        transmit(engine, next_new_++);
    }
    rearm_retransmission(engine);

    // Finishing needs both the last acknowledgement and the digest, which can come in either
    // order; on_ack() and on_sender_event() both end in pump() for that reason.
    if (base_ == chunk_count_ && lost_.empty() && digest_) {
        state_ = SenderState::Finishing;
        engine.stop_source(transfer_);
        // From here only the limit on Finish repeats ends a silent transfer.
        engine.cancel_timer(transfer_, TimerKind::PhaseDeadline);
        control_repeats_ = 0;
        send_finish(engine);
        engine.arm_timer(transfer_, TimerKind::Resend, engine.now() + retransmission_timeout_);
        return outcome::PhaseDone{};
    }
    return outcome::Continue{};
}

void SendingWindow::acknowledge(std::uint32_t index, std::optional<runtime::Instant>& newest_single_send,
                                std::uint32_t& newly) {
    Slot& s = slot(index);
    if (s.acknowledged) return;
    s.acknowledged = true;
    ++newly;
    // A lost chunk already left in_flight_ when it was marked, so only one still in flight is
    // subtracted. Its pending repeat is dropped.
    if (s.lost) {
        s.lost = false;
        std::erase(lost_, index);
    } else {
        --in_flight_;
    }
    if (s.sent) {
        send_order_.erase({*s.sent, index});
        // Only chunks sent once give a round-trip sample, because an acknowledgement of a repeated
        // chunk does not tell which send it answers.
        if (s.attempts == 1 && (!newest_single_send || *s.sent > *newest_single_send)) newest_single_send = s.sent;
    }
    // Frees the data at once; the slot itself stays marked until base_ reaches it.
    s.bytes = {};
}

void SendingWindow::update_rtt(runtime::Duration sample) {
    if (!smoothed_rtt_) {
        smoothed_rtt_ = sample;
        rtt_variation_ = sample / 2;
    } else {
        // The deviation uses the old average, so the variation is updated first. Samples of 100 ms
        // and then 180 ms give an average of 100 then 110 ms and a variation of 50 then 57.5 ms.
        runtime::Duration deviation = *smoothed_rtt_ > sample ? *smoothed_rtt_ - sample : sample - *smoothed_rtt_;
        rtt_variation_ = (rtt_variation_ * 3) / 4 + deviation / 4;
        smoothed_rtt_ = (*smoothed_rtt_ * 7) / 8 + sample / 8;
    }
}

WindowOutcome SendingWindow::on_ack(WindowEngine& engine, const transfer::Ack& ack) {
    std::optional<runtime::Instant> newest_single_send;
    std::uint32_t newly = 0;
    // Acknowledgements of chunks never sent are ignored.
    std::uint32_t cumulative = std::min(ack.next_index, next_new_);
    for (std::uint32_t index = base_; index < cumulative; ++index)
        acknowledge(index, newest_single_send, newly);
    for (std::size_t bit = 0; bit < ack.received_after.size() * 8; ++bit) {
        if (!(ack.received_after[bit / 8] & (1U << (bit % 8)))) continue;
        // Bit 0 stands for next_index + 1, since next_index itself is the missing chunk: with
        // next_index 5, bit 0 is chunk 6 and bit 10 is chunk 16. The sum is 64 bits wide so that
        // it cannot wrap.
        std::uint64_t index = static_cast<std::uint64_t>(ack.next_index) + 1 + bit;
        if (index >= base_ && index < next_new_)
            acknowledge(static_cast<std::uint32_t>(index), newest_single_send, newly);
    }
    while (base_ < next_new_ && slot(base_).acknowledged) {
        slot(base_) = Slot{};
        ++base_;
    }

    // A chunk is lost once kLossReorderThreshold chunks sent after it are
    // acknowledged. After its own: the chunks acknowledged meanwhile that
    // left before a repeat say nothing about the repeat.
    std::array<std::uint64_t, kSendRingChunks> acknowledged_sends;
    std::size_t acknowledged_count = 0;
    for (std::uint32_t index = base_; index < next_new_; ++index) {
        if (slot(index).acknowledged) acknowledged_sends[acknowledged_count++] = slot(index).send_number;
    }
    const auto acknowledged_end = acknowledged_sends.begin() + static_cast<std::ptrdiff_t>(acknowledged_count);
    std::sort(acknowledged_sends.begin(), acknowledged_end);
    std::vector<std::uint32_t> newly_lost;
    // Compares before it decrements, so the loop also ends properly at base 0. It runs from high
    // to low; the reversed insert below queues the lowest chunk first.
    for (std::uint32_t index = next_new_; index-- > base_;) {
        Slot& s = slot(index);
        // A chunk without a send instant still waits in the lane and cannot be lost yet.
        if (s.acknowledged || s.lost || !s.sent) continue;
        // Counts acknowledged sends with a higher number: for send 5 and acknowledged sends 6, 7
        // and 9 the result is 3, so the chunk is lost.
        const auto sent_later =
            acknowledged_end - std::upper_bound(acknowledged_sends.begin(), acknowledged_end, s.send_number);
        if (sent_later >= kLossReorderThreshold) {
            s.lost = true;
            --in_flight_;
            send_order_.erase({*s.sent, index});
            newly_lost.push_back(index);
        }
    }
    if (!newly_lost.empty()) {
        lost_.insert(lost_.end(), newly_lost.rbegin(), newly_lost.rend());
        acknowledged_accumulator_ = 0;
        // Halves once per round of losses. With window 20 and next_new_ 30, the window becomes 10
        // and further losses leave it alone until base_ reaches 29.
        if (base_ >= recovery_point_) {
            congestion_window_ = congestion_window_ > 5 ? congestion_window_ / 2 : kMinCongestionWindow;
            recovery_point_ = next_new_ == 0 ? 0 : next_new_ - 1;
        }
    } else if (newly > 0) {
        acknowledged_accumulator_ += newly;
        // Grows by one chunk per full window acknowledged: 10 new acknowledgements at window 8
        // give window 9 with 2 left over.
        while (acknowledged_accumulator_ >= congestion_window_) {
            acknowledged_accumulator_ -= congestion_window_;
            congestion_window_ = std::min(congestion_window_ + 1, kSendRingChunks);
        }
    }
    peer_window_ = std::min<std::uint32_t>(ack.window, kSendRingChunks);

    if (newest_single_send) {
        runtime::Duration sample =
            engine.now() > *newest_single_send ? engine.now() - *newest_single_send : runtime::Duration::zero();
        update_rtt(sample);
        // A fresh sample also replaces a timeout that on_sender_timer() has doubled.
        retransmission_timeout_ = clamp_timeout(engine, *smoothed_rtt_ + 4 * rtt_variation_);
    }
    // Only new acknowledgements extend the idle deadline; duplicate Acks do not keep a stalled
    // transfer alive.
    if (newly > 0) {
        in_flight_cap_ = compute_in_flight_cap(engine);
        engine.arm_timer(transfer_, TimerKind::PhaseDeadline, engine.now() + engine.timings().idle);
    }

    // The last chunk may be shorter, so the product is capped at the file size.
    std::uint64_t progress =
        std::min<std::uint64_t>(file_.size, static_cast<std::uint64_t>(base_) * relay::api::kFileChunkBytes);
    bool moved = progress > bytes_acknowledged_;
    bytes_acknowledged_ = std::max(bytes_acknowledged_, progress);
    allow_more_reads(engine);

    WindowOutcome pumped = pump(engine);
    // A phase change or failure from pump() takes precedence over progress.
    if (moved && std::holds_alternative<outcome::Continue>(pumped)) return outcome::Progress{bytes_acknowledged_};
    return pumped;
}

WindowOutcome SendingWindow::on_control_timer(WindowEngine& engine) {
    // After 10 unanswered repeats the next firing fails the transfer. In Finishing, an Ack
    // covering every chunk resets the count.
    if (control_repeats_ >= kMaxControlRepeats) return fail(reason::kRetryLimit);
    ++control_repeats_;
    retransmission_timeout_ = clamp_timeout(engine, retransmission_timeout_ * 2);
    if (state_ == SenderState::OfferSent)
        send_offer(engine);
    else
        send_finish(engine);
    engine.arm_timer(transfer_, TimerKind::Resend, engine.now() + retransmission_timeout_);
    return outcome::Continue{};
}

WindowOutcome SendingWindow::on_sender_timer(WindowEngine& engine) {
    switch (state_) {
        case SenderState::OfferSent:
        case SenderState::Finishing: return on_control_timer(engine);
        case SenderState::OfferReceived: return outcome::Continue{};
        case SenderState::Sending: break;
    }
    bool expired = false;
    // send_order_ is sorted by instant, so the loop can stop at the first chunk that has not
    // expired. It holds only chunks in flight, which makes the decrement below correct.
    while (!send_order_.empty() && send_order_.begin()->first + retransmission_timeout_ <= engine.now()) {
        std::uint32_t index = send_order_.begin()->second;
        send_order_.erase(send_order_.begin());
        Slot& s = slot(index);
        s.lost = true;
        --in_flight_;
        lost_.push_back(index);
        expired = true;
    }
    // However many chunks expired, the timeout doubles once, and only after the loop, which
    // compares against the old value.
    if (expired) {
        congestion_window_ = kMinCongestionWindow;
        acknowledged_accumulator_ = 0;
        recovery_point_ = next_new_;
        retransmission_timeout_ = clamp_timeout(engine, retransmission_timeout_ * 2);
    }
    return pump(engine);
}

WindowOutcome SendingWindow::on_sender_deadline(WindowEngine&) {
    switch (state_) {
        // The local result is a refusal, while the peer is told to stop because of the retry
        // limit.
        case SenderState::OfferReceived:
            // The peer never decided.
            return outcome::Failed{EndStatus::Refused, reason::kSink, TerminalFrame::Stop, reason::kRetryLimit};
        case SenderState::OfferSent:
        case SenderState::Sending: return fail(reason::kRetryLimit);
        case SenderState::Finishing: break;
    }
    return outcome::Continue{};
}

void SendingWindow::note_chunk_sent(WindowEngine& engine, std::uint32_t index, runtime::Instant sent_at) {
    // Reports can arrive after the chunk was acknowledged. An index outside the ring's range would
    // reach the slot of another chunk.
    if (state_ != SenderState::Sending || index < base_ || index >= next_new_) return;
    Slot& s = slot(index);
    if (s.acknowledged || s.lost) return;
    forget_send_instant(index);
    s.sent = sent_at;
    send_order_.emplace(sent_at, index);
    rearm_retransmission(engine);
}

WindowOutcome SendingWindow::on_sender_event(WindowEngine& engine, SourceEvent event) {
    if (state_ != SenderState::Sending) return outcome::Continue{};
    return std::visit(overloaded{
                          [&](source_event::ChunkRead& read) -> WindowOutcome {
                              relay::api::ChunkSpan span = relay::api::file_chunk_span(file_.size, read.index);
                              // Chunks must come in order, without gaps and with exactly the
                              // length their position in the file requires; pump() relies on that
                              // order.
                              if (read.index != next_source_index_ || !span.exists || read.bytes.size() != span.length)
                                  return fail(reason::kSource);
                              ++next_source_index_;
                              read_ahead_.emplace_back(read.index, std::move(read.bytes));
                              return pump(engine);
                          },
                          [&](source_event::Finished& finished) -> WindowOutcome {
                              // A digest that arrives before every chunk was read cannot belong to
                              // a complete file.
                              if (next_source_index_ != chunk_count_) return fail(reason::kSource);
                              digest_ = finished.digest;
                              return pump(engine);
                          },
                          [&](source_event::Failed&) -> WindowOutcome { return fail(reason::kSource); },
                      },
                      event);
}

// Sender states 0 to 3 appear as 3 to 6, and the byte count covers only the chunks below base_,
// not those acknowledged beyond a gap.
TransferSummary SendingWindow::transfer_summary() const {
    return TransferSummary{file_.name, file_.media_type,
                           file_.size, bytes_acknowledged_,
                           false,      static_cast<std::uint8_t>(3 + static_cast<std::uint8_t>(state_))};
}

}  // namespace korvane::corvat::file_transfer::window
