/*
 * Runs one file transfer between two in-process ends over a simulated lossy link and reports what
 * happened. Each end plays the engine for its sending or receiving window: the window calls back
 * to send frames, set timers and move file data, and the end records those requests and feeds
 * results back as events. Frames go through the real lanes to the link, which hands them over when
 * they fall due on a shared manual clock. Everything runs on one thread, and the clock advances
 * only when neither end, nor the link, has work left, so hours of simulated time cost little real
 * time.
 */
#include "support/transfer_link.hpp"

#include "corvat/file_transfer/lanes/transfer_lanes.hpp"
#include "corvat/file_transfer/window/receiving_window.hpp"
#include "corvat/file_transfer/window/sending_window.hpp"

#include <blake3.h>
#include <flatbuffers/flatbuffers.h>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>

namespace korvane::corvat::test_support {

namespace runtime = platform::runtime;
namespace lanes = file_transfer::lanes;
namespace api = relay::api;
using namespace std::chrono_literals;

window::Digest blake3_digest(std::span<const std::uint8_t> bytes) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    window::Digest out{};
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return out;
}

// The generator and byte order are those of write_patterned_file, so equal size and seed give
// equal content. Size 10 draws two words and keeps only two bytes of the second.
std::vector<std::uint8_t> patterned_file(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size);
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t word = random();
        for (std::size_t b = 0; b < 8 && i + b < size; ++b)
            out[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    return out;
}

namespace {

// These names double as link addresses: run_transfer picks the receiving end by comparing a
// delivery's destination with kReceiverName.
const std::string kSenderName = "sender-identity";
const std::string kReceiverName = "receiver-identity";

// The lane sees a completed write whatever the link does with the frame, so a loss shows only
// through the windows' own acknowledgements and timers.
runtime::Task<lanes::LaneSendResult> written() {
    co_return lanes::LaneSendResult{};
}

// One end: the engine as its window sees it, with one transfer.
class Side final : public window::WindowEngine {
public:
    Side(std::string self, std::string peer, runtime::Handle handle, std::shared_ptr<runtime::ManualClock> clock,
         LossyLink& link, TransferRun& run)
        : self_(std::move(self)), peer_(std::move(peer)), clock_(clock), run_(run) {
        auto [report_sender, report_receiver] = runtime::mpsc::channel<lanes::ChunkReport>(lanes::kChunkReportSlots);
        reports_.emplace(std::move(report_receiver));
        // The send callback lives on inside the lanes, so it keeps a pointer to the link and its
        // own copy of the name. The link must therefore outlive this side.
        LossyLink* to_link = &link;
        lanes_.emplace(
            handle, clock,
            [to_link, from = self_](std::string to, std::vector<std::uint8_t> frame) {
                to_link->post(from, std::move(to), std::move(frame));
                return written();
            },
            std::move(report_sender));
    }
    ~Side() override { lanes_->stop_transfer_lanes(); }

    runtime::Instant now() const override { return clock_->now(); }
    const window::FileTransferTimings& timings() const override { return timings_; }
    // There is one slot per kind, since a side has a single transfer; arming a kind again replaces
    // its earlier time.
    void arm_timer(const window::TransferId&, window::TimerKind kind, runtime::Instant at) override {
        timers_[kind] = at;
    }
    void cancel_timer(const window::TransferId&, window::TimerKind kind) override { timers_.erase(kind); }

    void send_control(const std::string& peer, const window::TransferId& transfer,
                      const window::TransferPayload& frame) override {
        // Counted when queued, so acknowledgements that the link later loses are included.
        if (std::holds_alternative<api::transfer::Ack>(frame)) ++run_.acks_sent;
        api::FileTransferMessage message{transfer, frame};
        // The frame must be one that control_kind recognises, as its result is dereferenced below
        // without a check. An encoding failure is a broken test, hence the throw.
        auto bytes = api::encode_file_transfer_frame(builder_, message);
        if (!bytes) throw std::runtime_error("control frame encoding failed");
        lanes_->enqueue_control_frame(peer, transfer, *lanes::control_kind(frame), std::move(*bytes),
                                      lanes::FrameClass::Transfer);
    }
    bool send_chunk(const std::string& peer, const window::TransferId& transfer, std::uint32_t index,
                    std::span<const std::uint8_t> data) override {
        api::FileTransferMessage message{transfer, api::transfer::Chunk{index, data}};
        auto bytes = api::encode_file_transfer_frame(builder_, message);
        if (!bytes) throw std::runtime_error("chunk encoding failed");
        // The lane's answer goes straight back to the window, which learns from it whether the
        // chunk was taken.
        return lanes_->enqueue_chunk_frame(peer, transfer, index, std::move(*bytes));
    }

    void start_source(const window::TransferId&) override { source_started_ = true; }
    // The end is exclusive: with 4 allowed, step reads chunks 0 to 3. The reading itself waits for
    // step, so the window is not re-entered from its own callback.
    void allow_source_reads(const window::TransferId&, std::uint32_t end) override { source_allowed_end_ = end; }
    void stop_source(const window::TransferId&) override { source_stopped_ = true; }

    void start_sink(const window::TransferId&, platform::io::OwnedFd) override {}
    void write_to_sink(const window::TransferId&, std::uint32_t index, std::vector<std::uint8_t> bytes) override {
        // The order in which the window hands chunks over is kept for the test. The bytes only
        // queue here; step reports them as written later.
        run_.sink_indices.push_back(index);
        sink_queue_.push_back(std::move(bytes));
    }
    void finish_sink(const window::TransferId&) override { sink_finish_requested_ = true; }
    std::optional<std::uint64_t> upload_rate() const override { return upload_rate_; }

    void offer(const window::TransferId& transfer, const std::vector<std::uint8_t>& file,
               std::optional<window::Digest> wrong_digest, std::optional<std::uint64_t> rate) {
        // The file is borrowed and must outlive the transfer. File, digest and rate are set before
        // the window is created, because the window is given this engine and may call it at once.
        file_ = &file;
        wrong_digest_ = wrong_digest;
        upload_rate_ = rate;
        // Paired with the release in finish; the receiving side takes its own hold when the offer
        // arrives.
        lanes_->hold_transfer_lane(peer_);
        sender_.emplace(window::SendingWindow::new_outbound_transfer(
            *this, peer_, transfer, window::FileDescription{"notes.bin", "application/octet-stream", file.size()}));
    }

    void receive(std::vector<std::uint8_t> bytes) {
        auto message = api::read_file_transfer_frame(bytes);
        if (!message) throw std::runtime_error("a frame our own encoder wrote did not read back");
        if (auto* chunk = std::get_if<api::transfer::Chunk>(&message->payload)) {
            ++run_.chunk_frames_received;
            // Judged before the window sees the frame, since afterwards the chunk could count as
            // held by its own arrival. With next_index at 5, chunk 3 is a duplicate, and chunk 7
            // is one only if already held.
            if (receiver_ && (chunk->index < receiver_->next_index() || receiver_->holds(chunk->index)))
                ++run_.duplicate_chunk_frames;
        }
        if (end_) {
            // A finished transfer answers late frames with its terminal frame.
            bool terminal = std::holds_alternative<api::transfer::Refuse>(message->payload) ||
                            std::holds_alternative<api::transfer::Verdict>(message->payload) ||
                            std::holds_alternative<api::transfer::Stop>(message->payload);
            // Terminal frames get no answer, otherwise two finished ends could reply to each other
            // without end. An end closed by its peer has no stored frame and stays silent.
            if (terminal_ && !terminal) send_control(peer_, transfer(), *terminal_);
            return;
        }
        if (sender_) {
            apply(sender_->on_sender_frame(*this, message->payload));
        } else if (receiver_) {
            // A side without a window becomes the receiver on its first offer. Other frames that
            // arrive before the offer are dropped, and later offers go to the window above.
            apply(receiver_->on_receiver_frame(*this, message->payload));
        } else if (auto* offer = std::get_if<api::transfer::Offer>(&message->payload)) {
            lanes_->hold_transfer_lane(peer_);
            receiver_.emplace(
                window::ReceivingWindow::new_inbound_transfer(*this, peer_, message->transfer_id, *offer));
            // The empty descriptor suffices because start_sink ignores it and the bytes are
            // collected in memory.
            apply(receiver_->accept_inbound_transfer(*this, platform::io::OwnedFd{}));
        }
    }

    // Chunk reports, source reads and sink writes that are ready.
    bool step() {
        bool busy = false;
        // Reports are drained even after the end, but then no longer reach the window.
        while (auto report = reports_->try_receive()) {
            busy = true;
            if (sender_ && !end_) sender_->note_chunk_sent(*this, report->index, report->sent_at);
        }
        if (sender_ && !end_ && source_started_ && !source_stopped_) {
            const std::vector<std::uint8_t>& file = *file_;
            // Both conditions are read afresh on each pass, because handling a chunk can end the
            // transfer or raise the allowed end.
            while (!end_ && next_read_ < source_allowed_end_) {
                auto span = api::file_chunk_span(file.size(), next_read_);
                // The offset is formed in 64 bits before it becomes an iterator difference; the
                // span's length lets the last chunk be shorter.
                auto begin =
                    file.begin() + static_cast<std::ptrdiff_t>(std::uint64_t{next_read_} * api::kFileChunkBytes);
                window::source_event::ChunkRead read{next_read_,
                                                     {begin, begin + static_cast<std::ptrdiff_t>(span.length)}};
                ++next_read_;
                busy = true;
                apply(sender_->on_sender_event(*this, std::move(read)));
            }
            // Sent once, after the last chunk was read. The test's wrong digest, if set, replaces
            // the real one here, while the chunks themselves stay intact.
            if (!end_ && !source_finished_ && next_read_ == sender_->chunk_count()) {
                source_finished_ = true;
                busy = true;
                apply(sender_->on_sender_event(
                    *this, window::source_event::Finished{wrong_digest_.value_or(blake3_digest(file))}));
            }
            // Sampled once per step after the reads, and only while the source is active, so a
            // peak between two samples is not seen.
            run_.largest_congestion_window = std::max(run_.largest_congestion_window, sender_->congestion_window());
            run_.largest_in_flight = std::max(run_.largest_in_flight, sender_->in_flight());
        }
        if (receiver_ && !end_) {
            // One write completes per call, and the finish waits for an empty queue. Two queued
            // chunks and a requested finish take three calls: Progress, Progress, Finished.
            // Progress carries the running total of bytes, not the size of the last write.
            if (!sink_queue_.empty()) {
                busy = true;
                std::vector<std::uint8_t> bytes = std::move(sink_queue_.front());
                sink_queue_.pop_front();
                run_.received.insert(run_.received.end(), bytes.begin(), bytes.end());
                apply(receiver_->on_receiver_event(*this, window::sink_event::Progress{run_.received.size()}));
            } else if (sink_finish_requested_ && !sink_finished_) {
                sink_finished_ = true;
                busy = true;
                // The digest covers the bytes as received, so it differs from the sender's if
                // content was changed, lost or reordered on the way.
                apply(receiver_->on_receiver_event(*this, window::sink_event::Finished{blake3_digest(run_.received)}));
            }
        }
        return busy;
    }

    std::optional<runtime::Instant> next_timer() const {
        std::optional<runtime::Instant> out;
        for (const auto& [kind, at] : timers_)
            if (!out || at < *out) out = at;
        return out;
    }

    // Fires the earliest due timer, if any.
    bool fire_due_timer() {
        auto due = timers_.end();
        // The strict comparison leaves ties to the kind that comes first in the map.
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (it->second <= clock_->now() && (due == timers_.end() || it->second < due->second)) due = it;
        if (due == timers_.end() || end_) return false;
        window::TimerKind kind = due->first;
        // Removed before the handler runs, because the handler may arm the same kind again and a
        // later erase would delete the new time.
        timers_.erase(due);
        if (sender_) {
            if (kind == window::TimerKind::Resend) apply(sender_->on_sender_timer(*this));
            if (kind == window::TimerKind::PhaseDeadline) apply(sender_->on_sender_deadline(*this));
        } else if (receiver_) {
            // For a receiver the resend timer refreshes the receive window instead of repeating
            // data. None of these handlers runs once the transfer has ended.
            if (kind == window::TimerKind::Resend) receiver_->refresh_receive_window(*this);
            if (kind == window::TimerKind::DelayedAck) receiver_->send_receiver_ack(*this);
            if (kind == window::TimerKind::PhaseDeadline) apply(receiver_->on_receiver_deadline(*this));
        }
        return true;
    }

    const std::optional<window::WindowOutcome>& end() const { return end_; }

private:
    // Needs one of the windows to exist. Its callers run only after one was created.
    const window::TransferId& transfer() const { return sender_ ? sender_->transfer() : receiver_->transfer(); }

    // What the engine does with an outcome, as far as these tests need it.
    void apply(const window::WindowOutcome& outcome) {
        // Outcomes other than the three handled here leave the transfer running.
        if (auto* failed = std::get_if<window::outcome::Failed>(&outcome)) {
            window::TransferPayload last;
            switch (failed->frame) {
                case window::TerminalFrame::Refuse: last = api::transfer::Refuse{failed->frame_reason}; break;
                case window::TerminalFrame::Stop: last = api::transfer::Stop{failed->frame_reason}; break;
                case window::TerminalFrame::Verdict: last = api::transfer::Verdict{failed->frame_reason}; break;
            }
            // Queued before finish gives up the lane hold, and kept in terminal_ so that receive
            // can repeat it if this copy is lost.
            send_control(peer_, transfer(), last);
            terminal_ = last;
            finish(outcome);
        } else if (std::holds_alternative<window::outcome::EndedByPeer>(outcome)) {
            finish(outcome);
        } else if (std::holds_alternative<window::outcome::Completed>(outcome)) {
            // The application saves the file at once.
            const window::TransferPayload committed = api::transfer::Verdict{};
            send_control(peer_, transfer(), committed);
            terminal_ = committed;
            finish(outcome);
        }
    }

    void finish(const window::WindowOutcome& outcome) {
        // Setting end_ stops further events to the window. With the timers cleared, next_timer
        // returns nothing, so a finished side no longer keeps the run going.
        end_ = outcome;
        timers_.clear();
        lanes_->release_transfer_lane(peer_);
    }

    std::string self_;
    std::string peer_;
    std::shared_ptr<runtime::ManualClock> clock_;
    // Both sides write into the same result, without locking because they share one thread.
    TransferRun& run_;
    window::FileTransferTimings timings_{};
    std::optional<runtime::mpsc::Receiver<lanes::ChunkReport>> reports_;
    std::optional<lanes::TransferLanes> lanes_;
    flatbuffers::FlatBufferBuilder builder_{api::kFileTransferFrameLimit};
    std::map<window::TimerKind, runtime::Instant> timers_;
    std::optional<window::SendingWindow> sender_;
    std::optional<window::ReceivingWindow> receiver_;
    std::optional<window::WindowOutcome> end_;
    std::optional<window::TransferPayload> terminal_;

    const std::vector<std::uint8_t>* file_ = nullptr;
    std::optional<window::Digest> wrong_digest_;
    std::optional<std::uint64_t> upload_rate_;
    bool source_started_ = false;
    bool source_stopped_ = false;
    bool source_finished_ = false;
    std::uint32_t source_allowed_end_ = 0;
    std::uint32_t next_read_ = 0;

    std::deque<std::vector<std::uint8_t>> sink_queue_;
    bool sink_finish_requested_ = false;
    bool sink_finished_ = false;
};

}  // namespace

// Drives both ends until nothing is pending or the time limit passes. An end that never reached an
// outcome leaves its field in the result empty.
TransferRun run_transfer(const std::vector<std::uint8_t>& file, const TransferRunOptions& options) {
    TransferRun run;
    runtime::Runtime rt(runtime::Runtime::current_thread());
    auto clock = runtime::ManualClock::create();
    const runtime::Instant start = clock->now();
    {
        // Declared before the sides, so it is destroyed after them; their lanes hold a pointer to
        // it.
        LossyLink link(options.seed, options.impairment, clock);
        Side sender(kSenderName, kReceiverName, rt.handle(), clock, link, run);
        Side receiver(kReceiverName, kSenderName, rt.handle(), clock, link, run);
        window::TransferId transfer{};
        // The identifier follows from the seed, cut to 8 bits per byte: seed 9 gives 279, stored
        // as 23, then 24 and so on.
        for (std::size_t i = 0; i < transfer.size(); ++i)
            transfer[i] = static_cast<std::uint8_t>(options.seed * 31 + i);
        sender.offer(transfer, file, options.wrong_digest, options.upload_rate);

        // Simulated time ends the run at the latest when every deadline passed.
        const runtime::Instant give_up = start + std::chrono::hours(2);
        while (clock->now() < give_up) {
            rt.run_until_idle();
            // The non-short-circuit operator matters: both sides must step in each round, even
            // when the first was busy.
            bool busy = sender.step() | receiver.step();
            while (auto delivery = link.take_due()) {
                busy = true;
                (delivery->to == kReceiverName ? receiver : sender).receive(std::move(delivery->frame));
            }
            busy |= sender.fire_due_timer() | receiver.fire_due_timer();
            // Time stands still while there is work, so events due at the same instant are handled
            // before the clock moves.
            if (busy) continue;
            rt.run_until_idle();
            if (sender.step() | receiver.step()) continue;
            std::optional<runtime::Instant> next = link.next_arrival();
            for (auto timer : {sender.next_timer(), receiver.next_timer()})
                if (timer && (!next || *timer < *next)) next = timer;
            // No frame under way and no timer armed means that advancing the clock could change
            // nothing.
            if (!next) break;
            // Jumps straight to the earliest event. If that lies at or beyond the limit, the loop
            // ends without handling it.
            clock->advance(*next - clock->now());
        }
        run.frames_lost = link.frames_lost();
        run.frames_duplicated = link.frames_duplicated();
        run.sender_end = sender.end();
        run.receiver_end = receiver.end();
        run.elapsed = clock->now() - start;
    }
    // The sides are gone by now; this lets the runtime finish tasks that became ready while their
    // lanes were stopped.
    rt.run_until_idle();
    return run;
}

}  // namespace korvane::corvat::test_support
