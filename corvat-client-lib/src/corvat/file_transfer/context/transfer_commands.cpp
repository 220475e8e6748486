// The transfer context's handling of the application's commands. A command
// that finds its transfer gone or moved on changes nothing but gives back
// what its operation reserved; the application learns the outcome from the
// transfer table.
#include "corvat/file_transfer/context/transfer_context.hpp"

#include "corvat/file_transfer/window/overloaded.hpp"

namespace korvane::corvat::file_transfer::context {

// Offers and acceptances are moved on because they own a file; the other commands carry only
// identifiers and codes and are read in place.
void TransferContext::apply_transfer_command(TransferCommand command) {
    std::visit(window::overloaded{
                   [&](command::Offer& offer) { apply_offer(std::move(offer)); },
                   [&](command::Accept& accept) { apply_accept(std::move(accept)); },
                   [&](const command::Refuse& refuse) { apply_refuse(refuse); },
                   [&](const command::Stop& stop) { apply_stop(stop); },
                   [&](const command::Verdict& verdict) { apply_verdict(verdict); },
               },
               command);
}

// Turns a queued offer into a live outgoing transfer. The outgoing place reserved for the peer is
// given back by end_transfer once the transfer is live, or by the early branch here when it never
// starts.
void TransferContext::apply_offer(command::Offer offer) {
    if (!in_peer_set(offer.peer)) {
        // The peer left the set before the task took the offer: it ends at
        // once, and nothing reaches the peer.
        {
            // The lock ends with this block, because record_transfer_ending below locks the same
            // mutex.
            std::lock_guard lock(table_->mutex);
            table_->release_outgoing(offer.peer);
            if (auto entry = table_->entries.find(offer.transfer); entry != table_->entries.end()) {
                entry->second.state = state_code::kStopped;
                entry->second.final_code = peers_.reason;
            }
        }
        // Without a frame or an interval nothing is sent or repeated; the ending is only kept
        // until its Forget deadline.
        record_transfer_ending(
            offer.transfer, offer.peer,
            TransferEnding{std::nullopt, window::EndStatus::Stopped, peers_.reason, std::nullopt, 0});
        changed_ = true;
        return;
    }
    // Paired with the release_transfer_lane call in end_transfer.
    lanes_.hold_transfer_lane(offer.peer);
    // The description is read from the source before take_file moves the file out of it.
    window::FileDescription file{offer.source.name(), offer.source.media_type(), offer.source.size()};
    window::SendingWindow window =
        window::SendingWindow::new_outbound_transfer(*this, offer.peer, offer.transfer, std::move(file));
    transfers_.insert_or_assign(
        offer.transfer,
        LiveTransfer{offer.peer, OutgoingTransfer{std::move(window), offer.source.take_file(), std::nullopt},
                     TransferRate(step_)});
    publish_transfer(offer.transfer);
}

// Takes effect only while the window is still Offered and the peer matches. Otherwise the accepted
// place reserved for this command is given back here, since no IncomingTransfer was marked as
// holding it and end_transfer would not release it.
void TransferContext::apply_accept(command::Accept accept) {
    LiveTransfer* live = find_live(accept.transfer);
    IncomingTransfer* incoming = live ? std::get_if<IncomingTransfer>(&live->side) : nullptr;
    if (!incoming || live->peer != accept.peer || incoming->window.state() != window::ReceiverState::Offered) {
        std::lock_guard lock(table_->mutex);
        table_->release_accepted();
        return;
    }
    // The offer stops counting as pending here; start_reception marks that, so end_transfer does
    // not subtract it a second time.
    if (pending_offers_ > 0) --pending_offers_;
    window::WindowOutcome outcome = start_reception(accept.transfer, *incoming, std::move(accept.file));
    // Published before the outcome is applied, because a failed start can end the transfer and
    // leave nothing live to publish.
    publish_transfer(accept.transfer);
    apply_transfer_outcome(accept.transfer, outcome);
}

// Ends an offer that is still undecided. The second find_live cannot return null, as find_incoming
// has just found the same transfer; end_transfer then gives back the pending place.
void TransferContext::apply_refuse(const command::Refuse& refuse) {
    IncomingTransfer* incoming = find_incoming(refuse.transfer);
    if (!incoming || find_live(refuse.transfer)->peer != refuse.peer ||
        incoming->window.state() != window::ReceiverState::Offered)
        return;
    end_transfer(refuse.transfer, TransferEnding{timings_.initial_resend, window::EndStatus::Refused, refuse.code,
                                                 window::TerminalFrame::Refuse, refuse.code});
}

// The window's state decides how a stop looks to both sides: an undecided offer is refused, a
// running reception or an outgoing transfer is stopped.
void TransferContext::apply_stop(const command::Stop& stop) {
    LiveTransfer* live = find_live(stop.transfer);
    if (!live || live->peer != stop.peer) return;
    // Worked out while the transfer is live, since end_transfer removes it from transfers_.
    const runtime::Duration interval = repeat_interval(*live);
    if (const auto* incoming = std::get_if<IncomingTransfer>(&live->side)) {
        switch (incoming->window.state()) {
            // A committed file is waiting for the application's verdict, so a stop leaves it
            // alone.
            case window::ReceiverState::Committed: return;
            case window::ReceiverState::Offered:
                return end_transfer(stop.transfer, TransferEnding{interval, window::EndStatus::Refused, 0,
                                                                  window::TerminalFrame::Refuse, 0});
            case window::ReceiverState::Receiving:
            case window::ReceiverState::Verifying:
                return end_transfer(stop.transfer, TransferEnding{interval, window::EndStatus::Stopped, 1,
                                                                  window::TerminalFrame::Stop, 1});
        }
        return;
    }
    end_transfer(stop.transfer,
                 TransferEnding{interval, window::EndStatus::Stopped, 0, window::TerminalFrame::Stop, 0});
}

// Counts only for a Committed reception, so an early or repeated verdict changes nothing.
void TransferContext::apply_verdict(const command::Verdict& verdict) {
    IncomingTransfer* incoming = find_incoming(verdict.transfer);
    if (!incoming || find_live(verdict.transfer)->peer != verdict.peer ||
        incoming->window.state() != window::ReceiverState::Committed)
        return;
    constexpr std::uint8_t kNotSaved = window::reason::kSink;
    // Either way the peer gets a Verdict frame. Completed also lets end_transfer keep a queued
    // Ack, which it discards for Stopped.
    if (verdict.accepted)
        end_transfer(verdict.transfer, TransferEnding{timings_.initial_resend, window::EndStatus::Completed, 0,
                                                      window::TerminalFrame::Verdict, kCommittedVerdict});
    else
        end_transfer(verdict.transfer, TransferEnding{timings_.initial_resend, window::EndStatus::Stopped, kNotSaved,
                                                      window::TerminalFrame::Verdict, kNotSaved});
}

// Undoes the reservations of a command that will not be applied: an outgoing place for an offer,
// an accepted place for an acceptance. The other commands reserve nothing, so they need no
// undoing. No frame is sent and no ending is recorded.
void TransferContext::drop_transfer_command(TransferCommand command, std::uint8_t reason) {
    std::lock_guard lock(table_->mutex);
    if (auto* offer = std::get_if<command::Offer>(&command)) {
        // Never started: it shows as stopped with the engine's reason.
        table_->release_outgoing(offer->peer);
        if (auto entry = table_->entries.find(offer->transfer); entry != table_->entries.end()) {
            entry->second.state = state_code::kStopped;
            entry->second.final_code = reason;
        }
        changed_ = true;
    } else if (std::holds_alternative<command::Accept>(command)) {
        table_->release_accepted();
    }
}

}  // namespace korvane::corvat::file_transfer::context
