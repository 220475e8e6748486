// The transfer context's deadlines as they come due: the windows' own
// timers, the repetitions of final frames, forgetting ended transfers and
// the coalesced publication of progress.
#include "corvat/file_transfer/context/transfer_context.hpp"

#include <vector>

namespace korvane::corvat::file_transfer::context {

// Due deadlines are measured against step_, the instant begin_step fixed, not a fresh clock
// reading, so a handler that schedules itself again at step_ plus a positive interval waits for a
// later step instead of running again in this loop.
void TransferContext::run_due_deadlines() {
    while (std::optional<DeadlineKey> due = deadlines_.pop_due(step_))
        run_deadline(*due);
}

void TransferContext::run_deadline(const DeadlineKey& key) {
    const TransferId& transfer = key.transfer;
    switch (key.kind) {
        case DeadlineKind::TransferTimer: {
            // One timer kind serves both directions; a transfer that is no longer live matches
            // neither branch and the deadline has no effect.
            if (IncomingTransfer* incoming = find_incoming(transfer)) {
                incoming->window.refresh_receive_window(*this);
            } else if (OutgoingTransfer* outgoing = find_outgoing(transfer)) {
                window::WindowOutcome outcome = outgoing->window.on_sender_timer(*this);
                apply_transfer_outcome(transfer, outcome);
            }
            return;
        }
        case DeadlineKind::ReceiveTimer: {
            IncomingTransfer* incoming = find_incoming(transfer);
            // A deadline that comes due outside the Receiving state sends no acknowledgement.
            if (incoming && incoming->window.state() == window::ReceiverState::Receiving)
                incoming->window.send_receiver_ack(*this);
            return;
        }
        case DeadlineKind::TimeOut: {
            // Stays empty when the transfer is no longer live, so a late deadline applies no
            // outcome.
            std::optional<window::WindowOutcome> outcome;
            if (IncomingTransfer* incoming = find_incoming(transfer))
                outcome = incoming->window.on_receiver_deadline(*this);
            else if (OutgoingTransfer* outgoing = find_outgoing(transfer))
                outcome = outgoing->window.on_sender_deadline(*this);
            if (outcome) apply_transfer_outcome(transfer, *outcome);
            return;
        }
        case DeadlineKind::FinalFrameRepeat: return repeat_final_frame(transfer);
        case DeadlineKind::Forget: {
            auto ended = endings_.find(transfer);
            if (ended == endings_.end()) return;
            // The peer is moved out first because erase destroys the entry, and forget_transfer
            // still needs the name.
            std::string peer = std::move(ended->second.peer);
            endings_.erase(ended);
            return forget_transfer(transfer, peer);
        }
        case DeadlineKind::Progress: return publish_progress();
    }
}

void TransferContext::repeat_final_frame(const TransferId& transfer) {
    auto found = endings_.find(transfer);
    if (found == endings_.end()) return;
    StoredEnding& ending = found->second;
    // With two repetitions left, the first run sends, leaves 1 and schedules another run; the
    // second sends, leaves 0 and goes on to the table below.
    if (ending.frame && ending.repetitions > 0) {
        --ending.repetitions;
        send_transfer_control(ending.peer, transfer, final_frame_payload(*ending.frame, ending.frame_code),
                              lanes::FrameClass::Transfer);
        if (ending.repetitions > 0 && ending.interval)
            deadlines_.schedule(DeadlineKey{DeadlineKind::FinalFrameRepeat, transfer}, step_ + *ending.interval);
    }
    // The transfer leaves finishing only after its last repetition; its entry in endings_ stays
    // until the Forget deadline.
    if (ending.repetitions > 0) return;
    std::lock_guard lock(table_->mutex);
    if (table_->finishing.erase(transfer) > 0) changed_ = true;
}

void TransferContext::publish_progress() {
    // The ids are copied and the set emptied before the loop, so an id added while publishing is
    // kept for the next round.
    std::vector<TransferId> moved(progress_.begin(), progress_.end());
    progress_.clear();
    for (const TransferId& transfer : moved) {
        LiveTransfer* live = find_live(transfer);
        if (!live) continue;
        live->rate.update(build_entry(*live).bytes_done, step_);
        publish_transfer(transfer);
    }
    changed_ = true;
}

}  // namespace korvane::corvat::file_transfer::context
