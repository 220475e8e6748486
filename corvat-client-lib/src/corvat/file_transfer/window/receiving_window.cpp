#include "corvat/file_transfer/window/receiving_window.hpp"

#include "corvat/file_transfer/window/overloaded.hpp"

#include <algorithm>
#include <limits>

namespace korvane::corvat::file_transfer::window {

namespace transfer = relay::api::transfer;

ReceivingWindow::ReceivingWindow(std::string peer, const TransferId& transfer, const transfer::Offer& offer,
                                 runtime::Duration resend)
    : peer_(std::move(peer)),
      transfer_(transfer),
      name_(offer.name),
      media_type_(offer.media_type),
      size_(offer.size),
      chunk_count_(offer.chunk_count),
      resend_interval_(resend) {}

ReceivingWindow ReceivingWindow::new_inbound_transfer(WindowEngine& engine, std::string peer,
                                                      const TransferId& transfer, const transfer::Offer& offer) {
    ReceivingWindow window(std::move(peer), transfer, offer, engine.timings().initial_resend);
    const TransferPayload received = transfer::OfferReceived{};
    engine.send_control(window.peer_, transfer, received);
    engine.arm_timer(transfer, TimerKind::PhaseDeadline, engine.now() + engine.timings().decision);
    return window;
}

std::uint32_t ReceivingWindow::advertised_window() const {
    return backlog_ >= kMaxSinkBacklog ? 1 : kMaxSinkBacklog - backlog_;
}

bool ReceivingWindow::holds(std::uint32_t index) const {
    return index > next_ && index - next_ < kReorderSlots && ring_[index % kReorderSlots].has_value();
}

void ReceivingWindow::send_accept(WindowEngine& engine) {
    last_advertised_ = advertised_window();
    const TransferPayload accept = transfer::Accept{static_cast<std::uint16_t>(last_advertised_)};
    engine.send_control(peer_, transfer_, accept);
}

WindowOutcome ReceivingWindow::accept_inbound_transfer(WindowEngine& engine, platform::io::OwnedFd file) {
    if (state_ != ReceiverState::Offered) return outcome::Continue{};
    engine.start_sink(transfer_, std::move(file));
    state_ = ReceiverState::Receiving;
    send_accept(engine);
    engine.arm_timer(transfer_, TimerKind::Resend, engine.now() + resend_interval_);
    engine.arm_timer(transfer_, TimerKind::PhaseDeadline, engine.now() + engine.timings().idle);
    return outcome::Continue{};
}

void ReceivingWindow::refresh_receive_window(WindowEngine& engine) {
    if (state_ != ReceiverState::Receiving || first_chunk_seen_) return;
    send_accept(engine);
    resend_interval_ = std::min(resend_interval_ * 2, engine.timings().max_retransmission);
    engine.arm_timer(transfer_, TimerKind::Resend, engine.now() + resend_interval_);
}

void ReceivingWindow::send_receiver_ack(WindowEngine& engine) {
    delayed_ack_armed_ = false;
    if (state_ == ReceiverState::Receiving) send_ack(engine);
}

void ReceivingWindow::send_ack(WindowEngine& engine) {
    transfer::Ack ack;
    ack.next_index = next_;
    // Bit i (least significant first) stands for chunk next + 1 + i.
    for (std::uint32_t bit = 0; bit + 1 < kReorderSlots; ++bit) {
        std::uint64_t index = static_cast<std::uint64_t>(next_) + 1 + bit;
        if (index >= chunk_count_) break;
        if (!ring_[index % kReorderSlots]) continue;
        if (ack.received_after.size() <= bit / 8) ack.received_after.resize(bit / 8 + 1, 0);
        ack.received_after[bit / 8] |= static_cast<std::uint8_t>(1U << (bit % 8));
    }
    last_advertised_ = advertised_window();
    ack.window = static_cast<std::uint16_t>(last_advertised_);
    unacknowledged_ = 0;
    if (delayed_ack_armed_) {
        delayed_ack_armed_ = false;
        engine.cancel_timer(transfer_, TimerKind::DelayedAck);
    }
    const TransferPayload frame = std::move(ack);
    engine.send_control(peer_, transfer_, frame);
}

void ReceivingWindow::deliver(WindowEngine& engine, std::uint32_t index, std::vector<std::uint8_t> bytes) {
    engine.write_to_sink(transfer_, index, std::move(bytes));
    ++backlog_;
    ++next_;
}

WindowOutcome ReceivingWindow::on_chunk(WindowEngine& engine, const transfer::Chunk& chunk) {
    if (state_ != ReceiverState::Receiving) return outcome::Continue{};
    relay::api::ChunkSpan span = relay::api::file_chunk_span(size_, chunk.index);
    if (chunk.index >= chunk_count_ || !span.exists || chunk.data.size() != span.length) {
        send_ack(engine);
        return outcome::Continue{};
    }
    if (!first_chunk_seen_) {
        first_chunk_seen_ = true;
        engine.cancel_timer(transfer_, TimerKind::Resend);
    }
    engine.arm_timer(transfer_, TimerKind::PhaseDeadline, engine.now() + engine.timings().idle);
    if (backlog_ >= kMaxSinkBacklog || chunk.index < next_ || chunk.index - next_ >= kReorderSlots) {
        send_ack(engine);
        return outcome::Continue{};
    }
    if (chunk.index != next_) {
        auto& held = ring_[chunk.index % kReorderSlots];
        if (!held) held.emplace(chunk.data.begin(), chunk.data.end());
        send_ack(engine);
        return outcome::Continue{};
    }

    std::uint32_t delivered = 1;
    deliver(engine, next_, std::vector<std::uint8_t>(chunk.data.begin(), chunk.data.end()));
    while (next_ < chunk_count_ && ring_[next_ % kReorderSlots]) {
        std::vector<std::uint8_t> bytes = std::move(*ring_[next_ % kReorderSlots]);
        ring_[next_ % kReorderSlots].reset();
        deliver(engine, next_, std::move(bytes));
        ++delivered;
    }
    unacknowledged_ = static_cast<std::uint16_t>(
        std::min<std::uint32_t>(unacknowledged_ + delivered, std::numeric_limits<std::uint16_t>::max()));
    if (delivered >= 2 || unacknowledged_ >= kAckEveryChunks || next_ == chunk_count_) {
        send_ack(engine);
    } else if (!delayed_ack_armed_) {
        delayed_ack_armed_ = true;
        engine.arm_timer(transfer_, TimerKind::DelayedAck, engine.now() + engine.timings().delayed_ack);
    }
    return verify_when_complete(engine);
}

WindowOutcome ReceivingWindow::verify_when_complete(WindowEngine& engine) {
    if (state_ != ReceiverState::Receiving || next_ != chunk_count_ || backlog_ != 0 || !finish_digest_)
        return outcome::Continue{};
    engine.finish_sink(transfer_);
    state_ = ReceiverState::Verifying;
    if (delayed_ack_armed_) {
        delayed_ack_armed_ = false;
        engine.cancel_timer(transfer_, TimerKind::DelayedAck);
    }
    engine.cancel_timer(transfer_, TimerKind::Resend);
    engine.arm_timer(transfer_, TimerKind::PhaseDeadline, engine.now() + kVerifyingDeadline);
    return outcome::PhaseDone{};
}

WindowOutcome ReceivingWindow::on_finish(WindowEngine& engine, const transfer::Finish& finish) {
    if (state_ == ReceiverState::Receiving) {
        finish_digest_ = finish.content_blake3;
        return verify_when_complete(engine);
    }
    // The sender missed our last Ack and repeats its Finish.
    if ((state_ == ReceiverState::Verifying || state_ == ReceiverState::Committed) &&
        finish_digest_ == finish.content_blake3)
        send_ack(engine);
    return outcome::Continue{};
}

WindowOutcome ReceivingWindow::on_receiver_frame(WindowEngine& engine, const TransferPayload& frame) {
    if (auto ended = ended_by_refuse_or_stop(frame)) return *ended;
    return std::visit(overloaded{
                          [&](const transfer::Offer&) -> WindowOutcome {
                              if (state_ == ReceiverState::Offered) {
                                  const TransferPayload received = transfer::OfferReceived{};
                                  engine.send_control(peer_, transfer_, received);
                              } else if (state_ == ReceiverState::Receiving) {
                                  send_accept(engine);
                              }
                              return outcome::Continue{};
                          },
                          [&](const transfer::Chunk& chunk) -> WindowOutcome { return on_chunk(engine, chunk); },
                          [&](const transfer::Finish& finish) -> WindowOutcome { return on_finish(engine, finish); },
                          [&](const auto&) -> WindowOutcome { return outcome::Continue{}; },
                      },
                      frame);
}

WindowOutcome ReceivingWindow::on_receiver_event(WindowEngine& engine, const SinkEvent& event) {
    if (state_ == ReceiverState::Offered) return outcome::Continue{};
    return std::visit(
        overloaded{
            [&](const sink_event::Progress& progress) -> WindowOutcome {
                if (progress.bytes_written <= bytes_written_) return outcome::Continue{};
                bytes_written_ = std::min(progress.bytes_written, size_);
                // Every chunk but the last is whole, so the bytes name the chunks.
                std::uint32_t written = bytes_written_ >= size_
                                            ? chunk_count_
                                            : static_cast<std::uint32_t>(bytes_written_ / relay::api::kFileChunkBytes);
                backlog_ = next_ > written ? next_ - written : 0;
                if (state_ == ReceiverState::Receiving && advertised_window() >= last_advertised_ + kWindowUpdateChunks)
                    send_ack(engine);
                WindowOutcome verified = verify_when_complete(engine);
                if (!std::holds_alternative<outcome::Continue>(verified)) return verified;
                return outcome::Progress{bytes_written_};
            },
            [&](const sink_event::Finished& finished) -> WindowOutcome {
                if (state_ != ReceiverState::Verifying) return outcome::Continue{};
                if (finish_digest_ != finished.digest)
                    return outcome::Failed{EndStatus::Stopped, reason::kDigest, TerminalFrame::Verdict,
                                           reason::kDigest};
                state_ = ReceiverState::Committed;
                engine.arm_timer(transfer_, TimerKind::PhaseDeadline, engine.now() + engine.timings().commit);
                return outcome::Completed{};
            },
            [&](const sink_event::Failed&) -> WindowOutcome {
                return outcome::Failed{EndStatus::Stopped, reason::kSink, TerminalFrame::Stop, reason::kSink};
            },
        },
        event);
}

WindowOutcome ReceivingWindow::on_receiver_deadline(WindowEngine&) {
    switch (state_) {
        case ReceiverState::Offered:
            return outcome::Failed{EndStatus::Refused, reason::kSink, TerminalFrame::Refuse, reason::kSink};
        case ReceiverState::Receiving:
        case ReceiverState::Verifying:
            return outcome::Failed{EndStatus::Stopped, reason::kRetryLimit, TerminalFrame::Stop, reason::kRetryLimit};
        case ReceiverState::Committed:
            return outcome::Failed{EndStatus::Stopped, reason::kSink, TerminalFrame::Verdict, reason::kSink};
    }
    return outcome::Continue{};
}

TransferSummary ReceivingWindow::transfer_summary() const {
    return TransferSummary{name_, media_type_,
                           size_, bytes_written_,
                           true,  static_cast<std::uint8_t>(4 + static_cast<std::uint8_t>(state_))};
}

}  // namespace korvane::corvat::file_transfer::window
