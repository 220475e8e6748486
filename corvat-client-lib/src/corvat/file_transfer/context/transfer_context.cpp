/*
 * Joins the live transfers' windows to timers, sending lanes, file workers and the table the
 * application reads. A window acts through calls such as arm_timer, send_chunk and start_source,
 * and answers each input with an outcome that apply_transfer_outcome turns into a publication or
 * an ending. end_transfer removes a live transfer, gives back its places and hands its final frame
 * to record_transfer_ending, which keeps it for repeats until the retention time is over. Only the
 * shared table is locked; the other members are used without a lock and so belong to the engine
 * task.
 */
#include "corvat/file_transfer/context/transfer_context.hpp"

#include "corvat/file_transfer/io/sink_writer.hpp"
#include "corvat/file_transfer/io/source_reader.hpp"
#include "corvat/file_transfer/window/overloaded.hpp"
#include "platform/logging/logger.hpp"

#include <vector>

namespace korvane::corvat::file_transfer::context {

namespace {

namespace api = relay::api;
using platform::logging::field;

constexpr std::string_view kTarget = "corvat_client_lib::file_transfer::context";

// The cast needs each TimerKind to have the same number as its DeadlineKind. Reordering one enum
// without the other would arm the wrong deadline.
DeadlineKey window_timer(const TransferId& transfer, window::TimerKind kind) {
    return DeadlineKey{static_cast<DeadlineKind>(kind), transfer};
}

}  // namespace

// Members are initialised in declaration order, not in the order written here, so clock_ must be
// declared before step_ and lanes_, which both use it after parts.clock has been moved from.
TransferContext::TransferContext(ContextParts parts)
    : label_(std::move(parts.label)),
      timings_(parts.timings),
      observer_(std::move(parts.observer)),
      table_(std::move(parts.table)),
      runtime_(parts.runtime),
      clock_(std::move(parts.clock)),
      io_results_(std::move(parts.io_results)),
      step_(clock_->now()),
      peers_(std::move(parts.peers)),
      builder_(api::kFileTransferFrameLimit),
      lanes_(parts.runtime, clock_, std::move(parts.send), std::move(parts.reports)),
      workers_(parts.runtime) {}

TransferContext::~TransferContext() = default;

// The pointer is good until end_transfer erases the transfer, so look it up again after anything
// that may end it.
TransferContext::LiveTransfer* TransferContext::find_live(const TransferId& transfer) {
    auto found = transfers_.find(transfer);
    return found == transfers_.end() ? nullptr : &found->second;
}

// Null both for an unknown transfer and for an incoming one, so callers need no separate check of
// the direction.
TransferContext::OutgoingTransfer* TransferContext::find_outgoing(const TransferId& transfer) {
    LiveTransfer* live = find_live(transfer);
    return live ? std::get_if<OutgoingTransfer>(&live->side) : nullptr;
}

TransferContext::IncomingTransfer* TransferContext::find_incoming(const TransferId& transfer) {
    LiveTransfer* live = find_live(transfer);
    return live ? std::get_if<IncomingTransfer>(&live->side) : nullptr;
}

// Until a peer set has been given, nobody is in it.
bool TransferContext::in_peer_set(const std::string& peer) const {
    return peers_.peers && peers_.peers->contains(peer);
}

// The time between repeats of a final frame. A sending window supplies its own retransmission
// timeout; a receiving one has none to offer here, so the configured initial value stands in.
runtime::Duration TransferContext::repeat_interval(const LiveTransfer& transfer) const {
    if (const auto* outgoing = std::get_if<OutgoingTransfer>(&transfer.side))
        return outgoing->window.retransmission_timeout();
    return timings_.initial_resend;
}

// --- frames to the lanes ---

void TransferContext::send_transfer_control(const std::string& peer, const TransferId& transfer,
                                            const window::TransferPayload& frame, lanes::FrameClass frame_class) {
    // A chunk has no control kind and must go through send_transfer_chunk, so one that arrives
    // here is logged and dropped.
    std::optional<lanes::ControlKind> kind = lanes::control_kind(frame);
    if (!kind) {
        KLOG_DEBUG(kTarget, "file transfer chunk routed as a control frame", field("engine", label_),
                   field("transfer", api::format_transfer_id(transfer)));
        return;
    }
    // A frame that cannot be encoded is dropped with a log line; the caller is not told, as this
    // method returns nothing.
    auto bytes = api::encode_file_transfer_frame(builder_, api::FileTransferMessage{transfer, frame});
    if (!bytes) {
        KLOG_DEBUG(kTarget, "file transfer control frame encoding failed", field("engine", label_),
                   field("transfer", api::format_transfer_id(transfer)), field("kind", lanes::to_string(*kind)),
                   field("error", api::to_string(bytes.error())));
        return;
    }
    lanes_.enqueue_control_frame(peer, transfer, *kind, std::move(*bytes), frame_class);
}

// False means the chunk was not queued, either because encoding failed or because the lane did not
// take it, so the window can tell that it is not on its way.
bool TransferContext::send_transfer_chunk(const std::string& peer, const TransferId& transfer, std::uint32_t index,
                                          std::span<const std::uint8_t> data) {
    auto bytes = api::encode_file_transfer_frame(builder_,
                                                 api::FileTransferMessage{transfer, api::transfer::Chunk{index, data}});
    if (!bytes) {
        KLOG_DEBUG(kTarget, "file transfer chunk encoding failed", field("engine", label_),
                   field("transfer", api::format_transfer_id(transfer)), field("chunk", index),
                   field("error", api::to_string(bytes.error())));
        return false;
    }
    return lanes_.enqueue_chunk_frame(peer, transfer, index, std::move(*bytes));
}

// --- the engine as the windows see it ---

void TransferContext::arm_timer(const TransferId& transfer, window::TimerKind kind, runtime::Instant at) {
    // Scheduling moves a timer that is already armed, so a transfer has at most one of each kind.
    deadlines_.schedule(window_timer(transfer, kind), at);
}

void TransferContext::cancel_timer(const TransferId& transfer, window::TimerKind kind) {
    deadlines_.cancel(window_timer(transfer, kind));
}

void TransferContext::send_control(const std::string& peer, const TransferId& transfer,
                                   const window::TransferPayload& frame) {
    send_transfer_control(peer, transfer, frame, lanes::FrameClass::Transfer);
}

bool TransferContext::send_chunk(const std::string& peer, const TransferId& transfer, std::uint32_t index,
                                 std::span<const std::uint8_t> data) {
    return send_transfer_chunk(peer, transfer, index, data);
}

// Starts the reader task once: an existing allowance means it was started before, and without a
// file there is nothing to read.
void TransferContext::start_source(const TransferId& transfer) {
    OutgoingTransfer* outgoing = find_outgoing(transfer);
    if (!outgoing || outgoing->allowance || !outgoing->file) return;
    // The allowance begins at 0, so it permits no chunk until allow_source_reads raises it.
    auto [allowance, allowed] = runtime::watch::channel<std::uint32_t>(0);
    outgoing->allowance.emplace(std::move(allowance));
    const std::uint64_t size = outgoing->window.transfer_summary().size;
    // Collects the workers that have finished, so their results do not pile up in workers_.
    while (workers_.try_join_next()) {
    }
    workers_.spawn(io::run_source_reader(transfer, std::move(outgoing->file), size, outgoing->window.chunk_count(),
                                         std::move(allowed), io_results_));
}

// The new end replaces the old one instead of queueing behind it, so a reader that is behind sees
// only the latest limit. After stop_source this does nothing.
void TransferContext::allow_source_reads(const TransferId& transfer, std::uint32_t end) {
    OutgoingTransfer* outgoing = find_outgoing(transfer);
    if (outgoing && outgoing->allowance) outgoing->allowance->send_replace(end);
}

// Dropping the sending half closes the allowance channel, whose other end the reader holds.
void TransferContext::stop_source(const TransferId& transfer) {
    if (OutgoingTransfer* outgoing = find_outgoing(transfer)) outgoing->allowance.reset();
}

// Starts the writer task once and hands it the file. When the transfer is gone or already has a
// sink, the file is released on return.
void TransferContext::start_sink(const TransferId& transfer, platform::io::OwnedFd file) {
    IncomingTransfer* incoming = find_incoming(transfer);
    if (!incoming || incoming->sink) return;
    auto [sink, chunks] = runtime::mpsc::channel<io::SinkItem>(io::kSinkSlots);
    incoming->sink.emplace(std::move(sink));
    while (workers_.try_join_next()) {
    }
    workers_.spawn(io::run_sink_writer(transfer, std::move(file), std::move(chunks), io_results_));
}

// New chunks join the end of sink_waiting even when the channel has room, so they cannot overtake
// chunks held back earlier.
void TransferContext::write_to_sink(const TransferId& transfer, std::uint32_t index, std::vector<std::uint8_t> bytes) {
    IncomingTransfer* incoming = find_incoming(transfer);
    if (!incoming) return;
    incoming->sink_waiting.emplace_back(io::sink_item::Chunk{index, std::move(bytes)});
    flush_sink(*incoming);
}

void TransferContext::finish_sink(const TransferId& transfer) {
    IncomingTransfer* incoming = find_incoming(transfer);
    if (!incoming) return;
    // Finish queues behind every waiting chunk, so the writer sees it only after all the data.
    incoming->sink_waiting.emplace_back(io::sink_item::Finish{});
    flush_sink(*incoming);
}

// Moves waiting items into the bounded channel until it is full. With three items waiting and two
// free slots, two are sent and the third stays at the front until a later write, finish or sink
// event calls this again. Before start_sink has run, items simply wait.
void TransferContext::flush_sink(IncomingTransfer& incoming) {
    if (!incoming.sink) return;
    while (!incoming.sink_waiting.empty()) {
        // The item is moved out before it is known to fit, so a full channel must hand it back or
        // the chunk would be lost.
        auto sent = incoming.sink->try_send(std::move(incoming.sink_waiting.front()));
        if (!sent && sent.error().kind == runtime::TrySendKind::full) {
            // Back in its place; the writer's next result makes room.
            incoming.sink_waiting.front() = std::move(sent.error().value);
            return;
        }
        if (!sent) {
            // The writer has ended; it reported why.
            incoming.sink_waiting.clear();
            return;
        }
        incoming.sink_waiting.pop_front();
    }
}

std::optional<std::uint64_t> TransferContext::upload_rate() const {
    // No pacing state reaches the engine: the in-flight cap is the window's.
    return std::nullopt;
}

// --- inputs other than frames, commands and deadlines ---

void TransferContext::handle_transfer_event(io::IoResult result) {
    // Workers run on their own, so a result can arrive after its transfer has ended; it is then
    // dropped.
    LiveTransfer* live = find_live(result.transfer);
    if (!live) return;
    std::optional<window::WindowOutcome> outcome;
    if (auto* outgoing = std::get_if<OutgoingTransfer>(&live->side)) {
        if (auto* event = std::get_if<window::SourceEvent>(&result.event))
            outcome = outgoing->window.on_sender_event(*this, std::move(*event));
    } else {
        auto& incoming = std::get<IncomingTransfer>(live->side);
        if (const auto* event = std::get_if<window::SinkEvent>(&result.event)) {
            // Flushed before the window sees the event, so older items take the freed slot ahead
            // of anything the window adds in response.
            flush_sink(incoming);
            outcome = incoming.window.on_receiver_event(*this, *event);
        }
    }
    // Applied last, because it may end the transfer that live points into.
    if (outcome) apply_transfer_outcome(result.transfer, *outcome);
}

// A report for a transfer that has ended since its chunk was queued is ignored.
void TransferContext::note_chunk_sent(const lanes::ChunkReport& report) {
    if (OutgoingTransfer* outgoing = find_outgoing(report.transfer))
        outgoing->window.note_chunk_sent(*this, report.index, report.sent_at);
}

void TransferContext::replace_transfer_peers(PeerSetUpdate update) {
    // Replaced first, so that in_peer_set and the reason below come from the new set.
    peers_ = std::move(update);
    std::vector<TransferId> leaving;
    for (const auto& [transfer, live] : transfers_)
        if (!in_peer_set(live.peer)) leaving.push_back(transfer);
    // The identifiers were collected beforehand because end_transfer erases from transfers_, which
    // must not happen while looping over it.
    for (const TransferId& transfer : leaving) {
        const runtime::Duration interval = repeat_interval(transfers_.at(transfer));
        end_transfer(transfer, TransferEnding{interval, window::EndStatus::Stopped, peers_.reason,
                                              window::TerminalFrame::Stop, peers_.reason});
    }
}

// Ends everything without a repeat interval, so each peer gets its Stop frame queued once and no
// transfer is left in the finishing set.
void TransferContext::end_every_transfer(std::uint8_t reason) {
    std::vector<TransferId> live;
    for (const auto& [transfer, _] : transfers_)
        live.push_back(transfer);
    for (const TransferId& transfer : live)
        end_transfer(transfer, TransferEnding{std::nullopt, window::EndStatus::Stopped, reason,
                                              window::TerminalFrame::Stop, reason});
}

// --- outcomes, publication and endings ---

TransferEntry TransferContext::build_entry(const LiveTransfer& transfer) const {
    // Both sides have a window with the same summary call, so one generic visitor serves either
    // direction.
    const window::TransferSummary summary =
        std::visit([](const auto& side) { return side.window.transfer_summary(); }, transfer.side);
    return TransferEntry{transfer.peer,       summary.incoming,   summary.public_state, 0,
                         summary.name,        summary.media_type, summary.size,         summary.progress_bytes,
                         transfer.rate.rate()};
}

void TransferContext::publish_transfer(const TransferId& transfer) {
    LiveTransfer* live = find_live(transfer);
    if (!live) return;
    // Built before locking, so the application's readers wait only for the short update.
    TransferEntry entry = build_entry(*live);
    {
        std::lock_guard lock(table_->mutex);
        TransferEntry& shown = table_->entries[transfer];
        // An acceptance the application posted shows until the task takes it.
        if (entry.incoming && entry.state == state_code::kIncomingOffered && shown.incoming &&
            shown.state == state_code::kIncomingReceiving)
            entry.state = state_code::kIncomingReceiving;
        shown = std::move(entry);
    }
    changed_ = true;
}

// Carries out what a window decided. The transfer may be gone afterwards, so callers must not use
// pointers into it once this returns.
void TransferContext::apply_transfer_outcome(const TransferId& transfer, const window::WindowOutcome& outcome) {
    std::visit(
        window::overloaded{
            [](const window::outcome::Continue&) {},
            [&](const window::outcome::Progress&) {
                progress_.insert(transfer);
                // The first progress sets the time and later ones only join the set. If the
                // interval were 200 ms, progress at 0, 50 and 150 ms would give one publication at
                // 200 ms; moving the deadline each time would put it off to 350 ms.
                deadlines_.schedule_if_absent(DeadlineKey{DeadlineKind::Progress, {}},
                                              step_ + timings_.progress_interval);
            },
            [&](const window::outcome::PhaseDone&) { publish_transfer(transfer); },
            [&](const window::outcome::Completed&) {
                // Published first, so the table is up to date when the observer hears of it. The
                // transfer stays live, since a committed one still waits for apply_verdict.
                publish_transfer(transfer);
                observer_->download_verified(transfer);
            },
            [&](const window::outcome::EndedByPeer& ended) {
                // The peer's own final frame ended it: nothing to answer.
                end_transfer(transfer, TransferEnding{std::nullopt, ended.status, ended.reason, std::nullopt, 0});
            },
            [&](const window::outcome::Failed& failed) {
                LiveTransfer* live = find_live(transfer);
                if (!live) return;
                end_transfer(transfer, TransferEnding{repeat_interval(*live), failed.status, failed.reason,
                                                      failed.frame, failed.frame_reason});
            },
        },
        outcome);
}

window::WindowOutcome TransferContext::start_reception(const TransferId& transfer, IncomingTransfer& incoming,
                                                       platform::io::OwnedFd file) {
    // Both flags are set before the window starts, so if starting fails, end_transfer releases the
    // accepted place and leaves pending_offers_ alone. The caller must already have lowered that
    // count.
    incoming.holds_accepted_place = true;
    incoming.pending_place_given_back = true;
    // The time the offer spent waiting for an answer must not lower the measured rate.
    if (LiveTransfer* live = find_live(transfer)) live->rate.restart(step_);
    return incoming.window.accept_inbound_transfer(*this, std::move(file));
}

// Does nothing for a transfer that is not live, so ending twice is harmless. The identifier passed
// in must not be a reference to the key inside transfers_, which is erased before the identifier
// is last used. The table's mutex must not be held, as it is locked several times below.
void TransferContext::end_transfer(const TransferId& transfer, const TransferEnding& ending) {
    auto found = transfers_.find(transfer);
    if (found == transfers_.end()) return;
    // Moved out so that its window and peer stay usable below. When it is destroyed on return, its
    // channels to the file workers close with it.
    LiveTransfer live = std::move(found->second);
    transfers_.erase(found);
    // Only the window's own timers go; FinalFrameRepeat and Forget belong to the recorded ending.
    for (DeadlineKind kind : {DeadlineKind::TransferTimer, DeadlineKind::ReceiveTimer, DeadlineKind::TimeOut})
        deadlines_.cancel(DeadlineKey{kind, transfer});
    progress_.erase(transfer);

    // Built from the moved-out transfer, because publish_transfer could no longer find it.
    TransferEntry entry = build_entry(live);
    entry.state = static_cast<std::uint8_t>(ending.status);
    entry.final_code = ending.code;

    if (const auto* incoming = std::get_if<IncomingTransfer>(&live.side)) {
        auto count = incoming_by_peer_.find(live.peer);
        if (count != incoming_by_peer_.end()) {
            // The last transfer removes the peer's entry, which accept_transfer_offer reads as 0;
            // a count of 2 becomes 1.
            if (count->second <= 1)
                incoming_by_peer_.erase(count);
            else
                --count->second;
        }
        // An offer that was never accepted still counts as pending; an accepted one was subtracted
        // in apply_accept.
        if (!incoming->pending_place_given_back && pending_offers_ > 0) --pending_offers_;
        if (incoming->holds_accepted_place) {
            std::lock_guard lock(table_->mutex);
            table_->release_accepted();
        }
    } else {
        std::lock_guard lock(table_->mutex);
        table_->release_outgoing(live.peer);
    }

    // The final frame is queued before older frames are discarded. It survives because Refuse,
    // Verdict and Stop are not among the superseded kinds.
    if (ending.frame)
        send_transfer_control(live.peer, transfer, final_frame_payload(*ending.frame, ending.frame_code),
                              lanes::FrameClass::Transfer);
    lanes::ControlKinds superseded{lanes::ControlKind::Offer, lanes::ControlKind::OfferReceived,
                                   lanes::ControlKind::Accept, lanes::ControlKind::Finish};
    // A completed transfer's last Ack still tells the sender it has it all.
    if (ending.status != window::EndStatus::Completed) superseded = superseded.with(lanes::ControlKind::Ack);
    lanes_.discard_transfer_frames(live.peer, transfer, superseded);
    // Gives back the hold taken when the transfer was created.
    lanes_.release_transfer_lane(live.peer);

    // Must come before the entry is written: replacing an older ending calls forget_transfer,
    // which erases the table entry of this same identifier.
    record_transfer_ending(transfer, live.peer, ending);
    {
        std::lock_guard lock(table_->mutex);
        table_->entries[transfer] = std::move(entry);
    }
    changed_ = true;
}

void TransferContext::record_transfer_ending(const TransferId& transfer, const std::string& peer,
                                             const TransferEnding& ending) {
    // An older ending of the same identifier is forgotten before this one is
    // scheduled, so its clean-up cannot take this ending's repetitions.
    if (auto older = endings_.find(transfer); older != endings_.end()) {
        // Taken out before the erase, as forget_transfer still needs the peer to find its lane.
        std::string older_peer = std::move(older->second.peer);
        endings_.erase(older);
        forget_transfer(transfer, older_peer);
    }
    std::uint8_t repetitions = 0;
    // Repeats need both a frame and an interval. With an interval of 1 s the first repeat is due 1
    // s after step_, with a count of 2 stored. Without an interval the count stays 0, but the
    // frame is still kept to answer a peer that asks again.
    if (ending.frame && ending.repeat_interval) {
        deadlines_.schedule(DeadlineKey{DeadlineKind::FinalFrameRepeat, transfer}, step_ + *ending.repeat_interval);
        std::lock_guard lock(table_->mutex);
        table_->finishing.insert(transfer);
        repetitions = 2;
    }
    endings_.insert_or_assign(transfer,
                              StoredEnding{peer, ending.frame, ending.frame_code, repetitions, ending.repeat_interval});
    deadlines_.schedule(DeadlineKey{DeadlineKind::Forget, transfer}, step_ + timings_.retention);
}

// Removes what an ending left in the lanes, the deadlines and the table. It does not touch
// endings_, so the caller has to erase the record there, as record_transfer_ending does.
void TransferContext::forget_transfer(const TransferId& transfer, const std::string& peer) {
    lanes_.discard_transfer_frames(peer, transfer, lanes::ControlKinds::all());
    deadlines_.cancel(DeadlineKey{DeadlineKind::FinalFrameRepeat, transfer});
    // Matters when an ending is replaced early: its Forget deadline would otherwise still be
    // pending.
    deadlines_.cancel(DeadlineKey{DeadlineKind::Forget, transfer});
    std::lock_guard lock(table_->mutex);
    table_->finishing.erase(transfer);
    // Only an entry that was really there counts as a change to the table.
    if (table_->entries.erase(transfer) > 0) changed_ = true;
}

}  // namespace korvane::corvat::file_transfer::context
