// The transfer context's handling of frames from peers: a frame finds its
// live transfer, an ended transfer's recorded answer, or becomes a new
// incoming offer; what fails its checks is refused when it still names an
// offer.
#include "corvat/file_transfer/context/transfer_context.hpp"

#include "platform/logging/logger.hpp"

namespace korvane::corvat::file_transfer::context {

namespace {

namespace api = relay::api;
using platform::logging::field;

constexpr std::string_view kTarget = "corvat_client_lib::file_transfer::context";

// The reason a refused unreadable offer carries: the peer speaks another
// protocol version (8), offers more than a transfer may carry (2), or sent
// an offer that is not one (7).
std::uint8_t refusal_for(api::FileTransferFrameError error) {
    switch (error) {
        case api::FileTransferFrameError::UnsupportedVersion: return 8;
        case api::FileTransferFrameError::OfferedFileTooLarge: return 2;
        default: return 7;
    }
}

bool is_final_frame(const window::TransferPayload& frame) {
    return std::holds_alternative<api::transfer::Refuse>(frame) ||
           std::holds_alternative<api::transfer::Verdict>(frame) || std::holds_alternative<api::transfer::Stop>(frame);
}

void log_unknown_transfer(const std::string& label, const TransferId& transfer) {
    KLOG_TRACE(kTarget, "file transfer frame for an unknown transfer dropped", field("engine", label),
               field("transfer", api::format_transfer_id(transfer)));
}

}  // namespace

void TransferContext::dispatch_transfer_frame(const SessionPeer& from, std::span<const std::uint8_t> bytes) {
    const std::string& peer = from.identity();
    if (!in_peer_set(peer)) return;

    auto message = api::read_file_transfer_frame(bytes);
    if (!message) {
        KLOG_DEBUG(kTarget, "file transfer frame rejected", field("engine", label_),
                   field("code", static_cast<unsigned>(message.error())),
                   field("error", api::to_string(message.error())));
        std::optional<TransferId> offered = api::offer_transfer_id(bytes);
        if (offered && !transfers_.contains(*offered) && !endings_.contains(*offered))
            send_transfer_control(peer, *offered, api::transfer::Refuse{refusal_for(message.error())},
                                  lanes::FrameClass::Unsolicited);
        return;
    }
    const TransferId& transfer = message->transfer_id;

    // A transfer of another peer is not this peer's to touch, nor to learn of.
    if (auto live = transfers_.find(transfer); live != transfers_.end()) {
        if (live->second.peer != peer) return log_unknown_transfer(label_, transfer);
        return apply_peer_frame(transfer, live->second, message->payload);
    }
    if (auto ended = endings_.find(transfer); ended != endings_.end()) {
        const StoredEnding& ending = ended->second;
        if (ending.peer != peer) return log_unknown_transfer(label_, transfer);
        // The peer missed our final frame: it gets it again. Its own final
        // frames need no answer.
        if (ending.frame && !is_final_frame(message->payload))
            send_transfer_control(peer, transfer, final_frame_payload(*ending.frame, ending.frame_code),
                                  lanes::FrameClass::Transfer);
        return;
    }
    if (const auto* offer = std::get_if<api::transfer::Offer>(&message->payload))
        return accept_transfer_offer(peer, transfer, *offer);
    log_unknown_transfer(label_, transfer);
}

void TransferContext::apply_peer_frame(const TransferId& transfer, LiveTransfer& live,
                                       const window::TransferPayload& frame) {
    window::WindowOutcome outcome;
    if (auto* outgoing = std::get_if<OutgoingTransfer>(&live.side)) {
        const bool was_sending = outgoing->window.state() == window::SenderState::Sending;
        outcome = outgoing->window.on_sender_frame(*this, frame);
        // The rate counts from the moment data may flow.
        if (!was_sending && outgoing->window.state() == window::SenderState::Sending) live.rate.restart(step_);
    } else {
        outcome = std::get<IncomingTransfer>(live.side).window.on_receiver_frame(*this, frame);
    }
    apply_transfer_outcome(transfer, outcome);
}

void TransferContext::refuse_unsolicited(const std::string& peer, const TransferId& transfer, std::uint8_t code) {
    send_transfer_control(peer, transfer, api::transfer::Refuse{code}, lanes::FrameClass::Unsolicited);
    // Recorded without an interval: sent once, and repeated only in answer
    // to the peer's own repeats.
    record_transfer_ending(
        transfer, peer,
        TransferEnding{std::nullopt, window::EndStatus::Refused, code, window::TerminalFrame::Refuse, code});
}

void TransferContext::accept_transfer_offer(const std::string& peer, const TransferId& transfer,
                                            const api::transfer::Offer& offer) {
    if (!receive_enabled_) return refuse_unsolicited(peer, transfer, reason::kNotAccepting);
    auto from_peer = incoming_by_peer_.find(peer);
    const std::size_t peer_transfers = from_peer == incoming_by_peer_.end() ? 0 : from_peer->second;
    if (pending_offers_ >= kMaxPendingOffers || peer_transfers >= kMaxIncomingPerPeer)
        return refuse_unsolicited(peer, transfer, reason::kTooManyTransfers);

    lanes_.hold_transfer_lane(peer);
    window::ReceivingWindow window = window::ReceivingWindow::new_inbound_transfer(*this, peer, transfer, offer);
    ++pending_offers_;
    ++incoming_by_peer_[peer];
    transfers_.insert_or_assign(
        transfer, LiveTransfer{peer, IncomingTransfer{std::move(window), false, false, {}, {}}, TransferRate(step_)});
    publish_transfer(transfer);
    TransferEntry entry;
    {
        std::lock_guard lock(table_->mutex);
        entry = table_->entries.at(transfer);
    }
    observer_->offer_arrived(transfer, entry);
}

}  // namespace korvane::corvat::file_transfer::context
