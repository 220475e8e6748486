// Packet assembly for streams: STREAM frames chosen by the send queue, and
// the stream control frames (RESET_STREAM, STOP_SENDING, MAX_DATA,
// MAX_STREAM_DATA, MAX_STREAMS).
#include <algorithm>

#include "quic/coding/invariant.hpp"
#include "quic/coding/varint.hpp"
#include "quic/frame/frame_encoder.hpp"
#include "quic/streams/stream_events.hpp"
#include "quic/streams/stream_table.hpp"

namespace korvane::quic::streams {

// Puts a stream that still has something to send back in the queue under its present priority and
// send class, so a change to either takes effect here. The fair flag only selects which of the two
// queue operations is used.
void StreamTable::requeue(StreamId id, const SendHalf& half, bool fair) {
    if (fair) {
        queue_.queue_fresh(id.value(), half.priority, half.send_class());
    } else {
        queue_.requeue_continuing(id.value(), half.priority, half.send_class());
    }
}

void StreamTable::write_stream_frames(OutputBuffer& out, std::size_t max_size, bool fair,
                                      std::vector<StreamFrameRecord>& records) {
    // A STREAM header needs at most 1 + 8 + 8 + 8 = 25 bytes for type, id, offset and length, so
    // the strict comparison leaves space for at least one data byte. With max_size 1200 the loop
    // stops once 1175 bytes are written.
    while (out.size() + 25 < max_size) {
        const std::optional<SendQueueEntry> entry = queue_.choose();
        if (!entry) break;
        std::optional<SendHalf>* slot = find_send_entry(entry->id);
        // An entry can outlast its stream or precede a reset; it is then passed over and not
        // requeued.
        if (slot == nullptr || !*slot || (*slot)->state == SendHalf::State::ResetSent) continue;
        SendHalf& half = **slot;
        const StreamId id(entry->id);

        // Space left after the type byte and the id: with max_size 1200, 100 bytes written and a
        // one-byte id this is 1098. The loop condition leaves at least 26 bytes, so the unsigned
        // subtraction cannot wrap.
        const std::uint64_t room = max_size - out.size() - 1 - varint_size(id.value());
        // Read before poll_transmit picks a range, to mark where data not sent before begins. With
        // first_new at 500, a range of 400 to 700 counts 200 fresh bytes, and a repeat of 100 to
        // 300 counts none.
        const std::uint64_t first_new = std::max(half.buffer.unsent(), half.buffer.max_sent());
        const StreamRange range = half.buffer.poll_transmit(room);
        // FIN goes on a frame that reaches the end of the buffered data while the stream is in
        // DataSent. Such a frame may carry no bytes, so an empty range is skipped only when it has
        // no FIN either.
        const bool fin = range.end == half.buffer.offset() && half.state == SendHalf::State::DataSent;
        if (range.start == range.end && !fin) continue;  // nothing left to say

        const std::uint64_t fresh = range.end > first_new ? range.end - first_new : 0;
        if (hooks_->admission_in_force()) hooks_->note_first_packetized(fresh);
        if (hooks_->is_registered(id)) hooks_->on_registered_stream_frame(id, range.start, range.end, fin, first_new);
        half.fin_sent |= fin;
        if (fin) half.fin_pending = false;
        if (half.has_pending()) requeue(id, half, fair);

        emit_stream_event(kStreamStateTarget, EventLevel::Trace, "STREAM",
                          {{"id", id.value()}, {"off", range.start}, {"len", range.end - range.start}, {"fin", fin}});
        encode_stream_frame_header(out, id, range.start, range.end, fin, range.encode_length);
        half.buffer.copy_range(range.start, range.end, out);
        records.push_back(StreamFrameRecord{id, range.start, range.end, fin});
    }
}

void StreamTable::write_stream_control_frames(OutputBuffer& out, std::size_t max_size, PendingStreamFrames& sent,
                                              StreamFrameCounts& counts) {
    auto room = [&] { return max_size > out.size() ? max_size - out.size() : 0; };

    // The limits 25, 17 and 9 used below are the largest sizes of these frames: a type byte plus
    // three, two or one eight-byte varints. Whatever does not fit stays in pending_ for a later
    // call.
    while (room() > 25 && !pending_.reset_stream.empty()) {
        const auto [id, code] = pending_.reset_stream.back();
        pending_.reset_stream.pop_back();
        const SendHalf* half = send_half(id);
        if (half == nullptr) continue;  // the stream is gone
        const auto final_size = VarInt::from_u64(half->buffer.offset());
        if (!final_size) invariant_failed("impossibly large offset");
        emit_stream_event(kStreamStateTarget, EventLevel::Trace, "RESET_STREAM", {{"stream", id.value()}});
        sent.reset_stream.emplace_back(id, code);
        encode_frame(out, ResetStream{id, VarInt::from_u64_unchecked(code), *final_size});
        ++counts.reset_stream;
    }
    while (room() > 17 && !pending_.stop_sending.empty()) {
        const auto [id, code] = pending_.stop_sending.back();
        pending_.stop_sending.pop_back();
        emit_stream_event(kStreamStateTarget, EventLevel::Trace, "STOP_SENDING", {{"stream", id.value()}});
        sent.stop_sending.emplace_back(id, code);
        encode_frame(out, StopSending{id, VarInt::from_u64_unchecked(code)});
        ++counts.stop_sending;
    }
    if (pending_.max_data && room() > 9) {
        pending_.max_data = false;
        const std::uint64_t value = std::min(local_max_data_, VarInt::kMaxValue);
        emit_stream_event(kStreamStateTarget, EventLevel::Trace, "MAX_DATA", {{"value", value}});
        // The record of the highest announced limit does not move down, even if a smaller value is
        // written.
        sent_max_data_ = std::max(sent_max_data_, value);
        sent.max_data = true;
        encode_frame(out, MaxData{VarInt::from_u64_unchecked(value)});
        ++counts.max_data;
    }
    while (room() > 17 && !pending_.max_stream_data.empty()) {
        const StreamId id = *pending_.max_stream_data.begin();
        pending_.max_stream_data.erase(pending_.max_stream_data.begin());
        const auto it = recv_.find(id.value());
        if (it == recv_.end() || !it->second) continue;
        ReceiveHalf& r = *it->second;
        // A stream whose final size is known or that was stopped needs no more credit. Its request
        // was already erased from the set, so it is dropped for good.
        if (!r.is_receiving() || r.final_size_known() || r.stopped()) continue;
        sent.max_stream_data.insert(id);
        const std::uint64_t max = r.announce_max_stream_data(stream_receive_window_);
        emit_stream_event(kStreamStateTarget, EventLevel::Trace, "MAX_STREAM_DATA",
                          {{"stream", id.value()}, {"max", max}});
        encode_frame(out, MaxStreamData{id, max});
        ++counts.max_stream_data;
    }
    for (const Dir dir : {Dir::Bi, Dir::Uni}) {
        bool& flag = dir == Dir::Bi ? pending_.max_streams_bidi : pending_.max_streams_uni;
        if (!flag || room() <= 9) continue;
        flag = false;
        const std::size_t d = index(dir);
        sent_max_remote_[d] = max_remote_[d];
        emit_stream_event(kStreamStateTarget, EventLevel::Trace,
                          dir == Dir::Bi ? "MAX_STREAMS (Bi)" : "MAX_STREAMS (Uni)", {{"value", max_remote_[d]}});
        (dir == Dir::Bi ? sent.max_streams_bidi : sent.max_streams_uni) = true;
        encode_frame(out, MaxStreams{dir, max_remote_[d]});
        ++(dir == Dir::Bi ? counts.max_streams_bidi : counts.max_streams_uni);
    }
}

}  // namespace korvane::quic::streams
