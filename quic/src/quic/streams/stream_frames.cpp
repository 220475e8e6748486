// The peer's stream frames, acknowledgement and loss of what was sent,
// stream events and the 0-RTT replay and rejection.
#include <algorithm>

#include "quic/congestion/units.hpp"
#include "quic/streams/stream_events.hpp"
#include "quic/streams/stream_table.hpp"

namespace korvane::quic::streams {

using congestion::sat_add;
using congestion::sat_sub;

namespace {

TransportError stream_error(TransportErrorCode code, std::string reason) {
    return TransportError{code, std::nullopt, std::move(reason)};
}

TransportError from_receive_error(ReceiveError error) {
    return stream_error(TransportErrorCode(transport_code(error)), std::string(reason_text(error)));
}

}  // namespace

// Indices count from zero, so a limit of 3 admits 0, 1 and 2. Locally initiated ids pass
// unchecked; callers test those against next_ themselves.
std::optional<TransportError> StreamTable::check_peer_stream_limit(StreamId id) const {
    if (!locally_initiated(id) && id.index() >= max_remote_[index(id.dir())]) {
        return stream_error(TransportErrorCode::STREAM_LIMIT_ERROR, "");
    }
    return std::nullopt;
}

// For frames in which the peer acts as sender (STREAM and RESET_STREAM). The peer may send on its
// own streams within the limit and on bidirectional streams opened here, but not on a
// unidirectional stream opened here or on an id not yet handed out.
std::optional<TransportError> StreamTable::check_peer_frame_id(StreamId id) const {
    const std::size_t d = index(id.dir());
    if (!locally_initiated(id)) return check_peer_stream_limit(id);
    if (id.dir() == Dir::Uni) {
        return stream_error(TransportErrorCode::STREAM_STATE_ERROR, "illegal operation on send-only stream");
    }
    if (id.index() >= next_[d])
        return stream_error(TransportErrorCode::STREAM_STATE_ERROR, "operation on unopened stream");
    return std::nullopt;
}

std::expected<bool, TransportError> StreamTable::received_stream_frame(Stream frame, std::uint64_t payload_length) {
    if (std::optional<TransportError> error = check_peer_frame_id(frame.id)) {
        emit_stream_event(kStreamsTarget, EventLevel::Debug, "received illegal STREAM frame");
        return std::unexpected(std::move(*error));
    }
    const auto it = recv_.find(frame.id.value());
    // The id has passed the checks above, so a stream without an entry is one already done with,
    // not an error. The pending credit update is dropped along with the frame, as nothing more
    // will be read.
    if (it == recv_.end()) {
        emit_stream_event(kStreamsTarget, EventLevel::Trace, "dropping frame for closed stream");
        pending_.max_stream_data.erase(frame.id);
        return false;
    }
    ReceiveHalf& r = receive_record(it->second);
    if (!r.is_receiving()) {
        emit_stream_event(kStreamsTarget, EventLevel::Trace, "dropping frame for finished stream");
        pending_.max_stream_data.erase(frame.id);
        return false;
    }
    const auto ingested =
        r.ingest(frame.offset, std::move(frame.data), frame.fin, payload_length, data_recvd_, local_max_data_);
    // A refused frame returns before data_recvd_ changes, so the connection count covers accepted
    // bytes only.
    if (!ingested) return std::unexpected(from_receive_error(ingested.error()));
    data_recvd_ = sat_add(data_recvd_, ingested->new_bytes);
    // Nobody will read the bytes of a stopped stream, so they are credited at once; otherwise they
    // would use up the connection's window for good. The half may be freed here, so r must not be
    // used after that.
    if (r.stopped()) {
        if (ingested->closed) free_receive_half(frame.id);
        pending_.max_stream_data.erase(frame.id);
        add_read_credit(ingested->new_bytes);
        return credit_due();
    }
    // A stream whose final size is known takes no more credit.
    if (r.final_size_known()) pending_.max_stream_data.erase(frame.id);
    const std::size_t d = index(frame.id.dir());
    // A peer stream at or past next_remote_ gets no Readable notice here: with next_remote_ at 4,
    // index 3 gets one and index 4 does not. The comparison comes before note_new_peer_stream,
    // which is told of the stream afterwards.
    if (locally_initiated(frame.id) || frame.id.index() < next_remote_[d]) {
        // One notice stands for any number of frames in a row.
        const StreamNotice readable{StreamNotice::Kind::Readable, frame.id.dir(), frame.id};
        if (events_.empty() || events_[events_.size() - 1] != readable) events_.push_back(readable);
    }
    note_new_peer_stream(frame.id);
    last_receive_id_ = frame.id;
    // Remembered so that received_stream_bytes can reach the half without a lookup. The pointer
    // leads into recv_, so it must be cleared before the entry it points to is erased, as
    // zero_rtt_rejected does.
    last_receive_slot_ = &it->second;
    return false;
}

std::expected<bool, TransportError> StreamTable::received_stream_bytes(StreamId id, std::uint64_t offset, bool fin,
                                                                       const SharedBytes& payload, std::size_t start,
                                                                       std::size_t length,
                                                                       std::uint64_t payload_length) {
    return received_stream_bytes(id, offset, fin, payload.slice(start, length), payload_length);
}

// Shortcut for data that continues the stream served last. It skips the id checks and the map
// lookup, which the earlier frame already went through. A frame with a fin, an empty one, or one
// that appendable turns down takes the general path.
std::expected<bool, TransportError> StreamTable::received_stream_bytes(StreamId id, std::uint64_t offset, bool fin,
                                                                       SharedBytes bytes,
                                                                       std::uint64_t payload_length) {
    const std::size_t length = bytes.size();
    if (id == last_receive_id_ && last_receive_slot_ != nullptr && *last_receive_slot_ && !fin && length != 0) {
        ReceiveHalf& r = **last_receive_slot_;
        // The test is for a value being present, so a count of zero would still take this path.
        // bytes is moved only once appendable has agreed, which leaves it whole for the general
        // path below.
        if (const std::optional<std::uint64_t> new_bytes = r.appendable(offset, length, data_recvd_, local_max_data_)) {
            if (!r.append(offset, std::move(bytes), payload_length)) {
                return std::unexpected(from_receive_error(ReceiveError::TooManyGaps));
            }
            data_recvd_ = sat_add(data_recvd_, *new_bytes);
            // The stream was taken before, so the peer's stream is noted
            // already and its readable notice is due.
            const StreamNotice readable{StreamNotice::Kind::Readable, id.dir(), id};
            if (events_.empty() || events_[events_.size() - 1] != readable) events_.push_back(readable);
            return false;
        }
    }
    return received_stream_frame(Stream{id, offset, fin, std::move(bytes)}, payload_length);
}

std::expected<bool, TransportError> StreamTable::received_reset(const ResetStream& frame) {
    if (std::optional<TransportError> error = check_peer_frame_id(frame.id)) {
        emit_stream_event(kStreamsTarget, EventLevel::Debug, "received illegal RESET_STREAM frame");
        return std::unexpected(std::move(*error));
    }
    const auto it = recv_.find(frame.id.value());
    if (it == recv_.end()) {
        emit_stream_event(kStreamsTarget, EventLevel::Trace, "received RESET_STREAM on closed stream");
        return false;
    }
    ReceiveHalf& r = receive_record(it->second);
    const std::uint64_t final_size = frame.final_offset.value();
    // Read before reset is called, since the accounting below needs the state as it was before the
    // reset.
    const std::uint64_t end_before = r.end();
    const std::uint64_t read = r.bytes_read();
    const bool stopped = r.stopped();
    const auto changed = r.reset(frame.error_code.value(), final_size, data_recvd_, local_max_data_);
    if (!changed) return std::unexpected(from_receive_error(changed.error()));
    // A reset that changes nothing must stop here, or its bytes would be counted and credited a
    // second time.
    if (!*changed) return false;
    const std::size_t d = index(frame.id.dir());
    if (stopped) {
        free_receive_half(frame.id);
    } else if (locally_initiated(frame.id) || frame.id.index() < next_remote_[d]) {
        events_.push_back(StreamNotice{StreamNotice::Kind::Readable, frame.id.dir(), frame.id});
    }
    note_new_peer_stream(frame.id);
    if (final_size == read) return false;
    // The final size counts as received even if the bytes never came, and what was not read is
    // credited back. With a final size of 100, an end of 60 and 40 bytes read, data_recvd_ grows
    // by 40 and the credit by 60.
    data_recvd_ = sat_add(data_recvd_, sat_sub(final_size, end_before));
    add_read_credit(sat_sub(final_size, read));
    return credit_due();
}

void StreamTable::received_stop_sending(const StopSending& frame) {
    const auto it = send_.find(frame.id.value());
    if (it == send_.end()) return;
    SendHalf& half = send_record(frame.id, it->second);
    // The first reason stands; a repeated STOP_SENDING raises no second notice.
    if (half.stop_reason) return;
    half.stop_reason = frame.error_code.value();
    half.blocked = false;
    // Taken off the waiting list so that poll_event does not report a stopped stream as writable
    // from there.
    blocked_.remove(frame.id.value());
    events_.push_back(StreamNotice{StreamNotice::Kind::Stopped, frame.id.dir(), frame.id, frame.error_code.value()});
    note_new_peer_stream(frame.id);
}

std::expected<void, TransportError> StreamTable::received_max_stream_data(StreamId id, std::uint64_t limit) {
    if (!locally_initiated(id) && id.dir() == Dir::Uni) {
        if (event_enabled(kStreamsTarget, EventLevel::Debug)) {
            emit_stream_event(kStreamsTarget, EventLevel::Debug, "got MAX_STREAM_DATA on recv-only " + id.to_string());
        }
        return std::unexpected(
            stream_error(TransportErrorCode::STREAM_STATE_ERROR, "MAX_STREAM_DATA on recv-only stream"));
    }
    // Beyond the limit it would otherwise count as a new peer stream.
    if (std::optional<TransportError> error = check_peer_stream_limit(id)) return std::unexpected(std::move(*error));
    const auto it = send_.find(id.value());
    if (it == send_.end()) {
        // Without a send entry, an id of ours at or past next_ was never opened, which is an
        // error. Any other id belongs to a stream whose sending side is gone, and the late frame
        // is harmless.
        if (locally_initiated(id) && id.index() >= next_[index(id.dir())]) {
            if (event_enabled(kStreamsTarget, EventLevel::Debug)) {
                emit_stream_event(kStreamsTarget, EventLevel::Debug,
                                  "got MAX_STREAM_DATA on unopened " + id.to_string());
            }
            return std::unexpected(
                stream_error(TransportErrorCode::STREAM_STATE_ERROR, "MAX_STREAM_DATA on unopened stream"));
        }
        note_new_peer_stream(id);
        return {};
    }
    SendHalf& half = send_record(id, it->second);
    // Limits only grow, so a frame that arrives late with a smaller one is ignored.
    if (limit > half.max_data && half.state == SendHalf::State::Ready) {
        const std::uint64_t old = half.max_data;
        half.max_data = limit;
        // Only a writer that had used up the old limit is waiting for this one: at 1000 of 1000 a
        // rise to 1500 matters, at 800 of 1000 it raises no notice. If the connection has no room
        // or admission is in force, the stream goes on the waiting list instead, for poll_event to
        // find later.
        if (half.buffer.offset() == old) {
            if (hooks_->write_limit(connection_write_limit()) != 0 && !hooks_->admission_in_force()) {
                half.blocked = false;
                blocked_.remove(id.value());
                events_.push_back(StreamNotice{StreamNotice::Kind::Writable, id.dir(), id});
            } else if (!half.blocked) {
                half.blocked = true;
                blocked_.insert(id.value(), 0);
            }
        }
    }
    note_new_peer_stream(id);
    return {};
}

void StreamTable::received_max_streams(Dir dir, std::uint64_t count) {
    const std::size_t d = index(dir);
    // An equal or lower count is a repeat or an older frame, and must neither shrink the limit nor
    // raise a notice.
    if (count <= max_[d]) return;
    max_[d] = count;
    events_.push_back(StreamNotice{StreamNotice::Kind::Available, dir, StreamId{}});
}

void StreamTable::received_max_data(std::uint64_t limit) {
    max_data_ = std::max(max_data_, limit);
}

void StreamTable::on_stream_frame_acked(const StreamFrameRecord& record) {
    std::optional<SendHalf>* entry = find_send_entry(record.id.value());
    if (entry == nullptr || !*entry || (*entry)->state == SendHalf::State::ResetSent) return;
    SendHalf& half = **entry;
    // Only bytes acknowledged for the first time leave the window: a range
    // sent twice may be acknowledged twice.
    unacked_data_ = sat_sub(unacked_data_, half.buffer.ack(record.start, record.end));
    // The fin and the data may be acknowledged in either order, so the flag is kept. If [10, 20)
    // with the fin is acknowledged before [0, 10), the half is freed only when the first range
    // comes in. After free_send_half, half must not be used.
    if (half.state == SendHalf::State::DataSent) half.finish_acknowledged |= record.fin;
    if (half.finish_acknowledged && half.buffer.fully_acknowledged()) {
        free_send_half(record.id);
        events_.push_back(StreamNotice{StreamNotice::Kind::Finished, record.id.dir(), record.id});
    }
}

void StreamTable::on_reset_acked(StreamId id) {
    const auto it = send_.find(id.value());
    // The send half goes only if its reset was sent; an entry that is missing or empty is left
    // alone.
    if (it != send_.end() && it->second && it->second->state == SendHalf::State::ResetSent) free_send_half(id);
}

void StreamTable::retransmit_stream_frame(const StreamFrameRecord& record) {
    const auto it = send_.find(record.id.value());
    if (it == send_.end() || !it->second || it->second->state == SendHalf::State::ResetSent) return;
    SendHalf& half = *it->second;
    half.fin_pending |= record.fin;
    half.buffer.retransmit(record.start, record.end);
    // After a 0-RTT rewind, bytes to send again lie between unsent and max_sent rather than among
    // the retransmits, so both are tested. A lost frame that leaves nothing to send does not queue
    // the stream.
    if (half.buffer.has_retransmits() || half.buffer.unsent() < half.buffer.max_sent() || half.fin_pending) {
        queue_.push_pending(record.id.value(), half.priority);
    }
}

// Opened notices come first, bidirectional before unidirectional, then writers that waited for
// room, then the queued events in order. A single Opened notice stands for any number of new
// streams in its direction, so the caller has to accept until none is left.
std::optional<StreamNotice> StreamTable::poll_event(bool allow_blocked_writers) {
    for (const Dir dir : {Dir::Bi, Dir::Uni}) {
        if (opened_[index(dir)]) {
            opened_[index(dir)] = false;
            return StreamNotice{StreamNotice::Kind::Opened, dir, StreamId{}};
        }
    }
    // The write limit is worked out only when some writer waits for it.
    if (allow_blocked_writers && blocked_.size() != 0 && hooks_->write_limit(connection_write_limit()) != 0) {
        // Newest refused writer first; those that cannot write are dropped.
        while (const std::optional<std::uint64_t> raw = blocked_.take_tail()) {
            const auto it = send_.find(*raw);
            // The list holds bare ids, so the stream may have gone since it was refused.
            if (it == send_.end() || !it->second) continue;
            SendHalf& half = *it->second;
            if (half.state == SendHalf::State::Ready && half.buffer.offset() < half.max_data) {
                half.blocked = false;
                const StreamId id(*raw);
                return StreamNotice{StreamNotice::Kind::Writable, id.dir(), id};
            }
        }
    }
    if (events_.empty()) return std::nullopt;
    const StreamNotice notice = events_.front();
    events_.pop_front();
    return notice;
}

// Gives no value if there is no send half, otherwise whether the stream could write now as far as
// its own state and limit go. The connection's limit is not looked at. The blocked flag is cleared
// even when the answer is false.
std::optional<bool> StreamTable::unblock_for_admission(StreamId id) {
    const auto it = send_.find(id.value());
    if (it == send_.end() || !it->second) return std::nullopt;
    SendHalf& half = *it->second;
    half.blocked = false;
    return half.state == SendHalf::State::Ready && !half.stop_reason && half.buffer.offset() < half.max_data;
}

void StreamTable::zero_rtt_replay() {
    hooks_->on_zero_rtt_replay();
    for (auto& [raw, slot] : send_) {
        const StreamId id(raw);
        if (!locally_initiated(id) || !slot || slot->state == SendHalf::State::ResetSent) continue;
        SendHalf& half = *slot;
        // A fin already sent has to go out again too, and a stream that carried only a fin has no
        // unacknowledged bytes to show for it, hence the second half of the next test.
        half.fin_pending |= half.fin_sent;
        if (half.buffer.unacked_len() > 0 || half.fin_pending) half.buffer.rewind_for_zero_rtt();
        if (half.has_pending()) queue_.push_pending(raw, half.priority);
    }
}

// Forgets the streams opened here, as if none had been, and undoes their share of the connection's
// counts. The counts are settled while the send halves still exist; the entries are erased
// afterwards.
void StreamTable::zero_rtt_rejected() {
    hooks_->on_zero_rtt_rejected();
    std::vector<std::uint64_t> local;
    for (const auto& [raw, slot] : send_) {
        if (!locally_initiated(StreamId(raw))) continue;
        // Ids are gathered first because erasing from a map while looping over it would break the
        // loop. Entries with an empty slot are listed too, so they go as well.
        local.push_back(raw);
        if (!slot) continue;
        // After a replay unsent may lie below max_sent, so the larger marks where never sent data
        // begins: with unsent at 0, max_sent at 300 and offset at 500, 200 bytes are written off.
        const std::uint64_t first_sent = std::max(slot->buffer.unsent(), slot->buffer.max_sent());
        if (hooks_->admission_in_force())
            hooks_->write_off_never_packetized(sat_sub(slot->buffer.offset(), first_sent));
        // The dropped streams' bytes no longer occupy the send window.
        unacked_data_ = sat_sub(unacked_data_, slot->buffer.unacked_len());
    }
    for (const auto& [raw, slot] : recv_) {
        if (locally_initiated(StreamId(raw))) local.push_back(raw);
    }
    // Both shortcuts are dropped before the erasing, so neither can be left pointing at an erased
    // entry.
    last_receive_slot_ = nullptr;
    last_send_entry_ = nullptr;
    for (const std::uint64_t raw : local) {
        // A bidirectional stream may be listed twice, once from each map; erasing an absent id
        // does nothing.
        send_.erase(raw);
        recv_.erase(raw);
    }
    // Numbering starts over, so the next streams opened here use the same ids again. This is why
    // their old entries must be gone by now.
    next_ = {};
    queue_.clear();
    send_streams_ = 0;
    data_sent_ = 0;
    blocked_.clear();
}

}  // namespace korvane::quic::streams
