// Stream ids, limits, flow control, the application's operations and the
// freeing of finished streams.
#include "quic/streams/stream_table.hpp"

#include <algorithm>
#include <charconv>

#include "quic/congestion/units.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/streams/stream_events.hpp"

namespace korvane::quic::streams {

using congestion::sat_add;
using congestion::sat_sub;

namespace {

// One instance shared by all tables built without hooks; the base class keeps no state, so they
// cannot affect each other through it.
StreamHooks& default_hooks() {
    static StreamHooks hooks;
    return hooks;
}

Side peer_of(Side side) {
    return side == Side::Client ? Side::Server : Side::Client;
}

}  // namespace

// Retransmit covers lost bytes, a send position below the highest offset already sent, and a FIN
// that must go out again. Everything else is Fresh. The class is worked out from the record at
// each call, so callers ask for it after changing the buffer or the FIN flags.
SendClass SendHalf::send_class() const {
    const bool again = buffer.has_retransmits() || buffer.unsent() < buffer.max_sent() || (fin_pending && fin_sent);
    return again ? SendClass::Retransmit : SendClass::Fresh;
}

// The announced values start equal to the current limits, so no MAX_DATA or MAX_STREAMS is due at
// the start.
StreamTable::StreamTable(const StreamLimits& limits, StreamHooks* hooks)
    : hooks_(hooks != nullptr ? hooks : &default_hooks()),
      side_(limits.side),
      send_window_(limits.send_window),
      receive_window_(limits.receive_window),
      local_max_data_(limits.receive_window),
      sent_max_data_(limits.receive_window),
      stream_receive_window_(limits.stream_receive_window) {
    max_remote_ = {limits.max_remote_bi, limits.max_remote_uni};
    sent_max_remote_ = max_remote_;
    allocated_remote_count_ = max_remote_;
    max_concurrent_remote_count_ = max_remote_;
    // Every stream the peer may open gets its map entries now, without records. A missing entry
    // therefore means closed to the operations below, while an empty one means open but not yet
    // used.
    for (const Dir dir : {Dir::Bi, Dir::Uni}) {
        for (std::uint64_t i = 0; i < max_remote_[index(dir)]; ++i)
            allocate_peer_stream(dir, i);
    }
}

void StreamTable::allocate_peer_stream(Dir dir, std::uint64_t stream_index) {
    const StreamId id = StreamId::make(peer_of(side_), dir, stream_index);
    // A unidirectional stream of the peer has no send side here.
    if (dir == Dir::Bi) send_.emplace(id.value(), std::nullopt);
    recv_.emplace(id.value(), nullptr);
}

void StreamTable::apply_peer_parameters(const TransportParameters& p) {
    initial_max_stream_data_uni_ = p.initial_max_stream_data_uni.value();
    initial_max_stream_data_bidi_local_ = p.initial_max_stream_data_bidi_local.value();
    initial_max_stream_data_bidi_remote_ = p.initial_max_stream_data_bidi_remote.value();
    max_[index(Dir::Bi)] = p.initial_max_streams_bidi.value();
    max_[index(Dir::Uni)] = p.initial_max_streams_uni.value();
    // Connection credit only rises, while the stream counts above are overwritten.
    max_data_ = std::max(max_data_, p.initial_max_data.value());
    for (auto& [raw, half] : send_) {
        const StreamId id(raw);
        // Records made before the parameters arrived carry an older limit. The peer names its
        // parameters from its own side, so a stream it opened falls under its "bidi_local" value.
        if (half && !locally_initiated(id) && id.dir() == Dir::Bi) half->max_data = initial_max_stream_data_bidi_local_;
    }
}

std::uint64_t StreamTable::initial_send_limit(StreamId id) const {
    if (id.dir() == Dir::Uni) return initial_max_stream_data_uni_;
    return locally_initiated(id) ? initial_max_stream_data_bidi_remote_ : initial_max_stream_data_bidi_local_;
}

// Records are made on first use, so an untouched stream costs only its map entry. The limit is
// read at that moment from the parameters then known; a recycled buffer saves an allocation.
SendHalf& StreamTable::send_record(StreamId id, std::optional<SendHalf>& slot) {
    if (!slot) {
        slot.emplace();
        if (!free_send_buffers_.empty()) {
            slot->buffer = std::move(free_send_buffers_.back());
            free_send_buffers_.pop_back();
        }
        slot->max_data = initial_send_limit(id);
    }
    return *slot;
}

std::uint64_t StreamTable::connection_write_limit() const {
    // With a send window of 1000, 700 bytes unacknowledged, peer credit of 5000 and 4900 sent, the
    // result is min(300, 100) = 100.
    return std::min(sat_sub(send_window_, unacked_data_), sat_sub(max_data_, data_sent_));
}

std::optional<StreamId> StreamTable::open(Dir dir, bool connection_open) {
    const std::size_t d = index(dir);
    // max_ is a count, not an index: with a limit of 3, indexes 0 to 2 can be opened.
    if (!connection_open || next_[d] >= max_[d]) return std::nullopt;
    const StreamId id = StreamId::make(side_, dir, next_[d]++);
    send_.emplace(id.value(), std::nullopt);
    if (dir == Dir::Bi) recv_.emplace(id.value(), nullptr);
    ++send_streams_;
    return id;
}

// Hands out peer streams in index order, including lower ones that only became open because a
// higher index was seen. A bidirectional one adds a send side, hence the count.
std::optional<StreamId> StreamTable::accept(Dir dir) {
    const std::size_t d = index(dir);
    if (next_reported_remote_[d] == next_remote_[d]) return std::nullopt;
    const StreamId id = StreamId::make(peer_of(side_), dir, next_reported_remote_[d]++);
    if (dir == Dir::Bi) ++send_streams_;
    return id;
}

std::expected<std::uint64_t, SendError> StreamTable::write(StreamId id, std::span<const std::uint8_t> bytes,
                                                           bool connection_open) {
    return write_with(id, bytes.size(), connection_open,
                      [&](SendHalf& half, std::size_t n) { half.buffer.write(bytes.first(n)); });
}

std::expected<std::uint64_t, SendError> StreamTable::write_shared(StreamId id, SharedBytes bytes,
                                                                  bool connection_open) {
    return write_with(id, bytes.size(), connection_open, [&](SendHalf& half, std::size_t n) {
        // A shared write taken whole gives up its reference; only a partial one needs a slice.
        half.buffer.write_shared(n == bytes.size() ? std::move(bytes) : bytes.slice(0, n));
    });
}

template <class Append>
std::expected<std::uint64_t, SendError> StreamTable::write_with(StreamId id, std::size_t size, bool connection_open,
                                                                Append&& append) {
    if (!connection_open) {
        emit_stream_event(kStreamsTarget, EventLevel::Trace, "write blocked; connection draining",
                          {{"self.id", id.value()}});
        return std::unexpected(SendError{SendError::Kind::Blocked});
    }
    const std::uint64_t connection_limit = connection_write_limit();
    // The hook may cut the connection limit further. Both values are kept, since a refusal must
    // tell lack of pacing credit from lack of connection credit.
    const std::uint64_t limit = hooks_->write_limit(connection_limit);
    const auto it = send_.find(id.value());
    if (it == send_.end()) return std::unexpected(SendError{SendError::Kind::ClosedStream});
    SendHalf& half = send_record(id, it->second);
    const bool in_force = hooks_->admission_in_force();
    // With admission in force, a closed or stopped stream is reported before a zero limit, so it
    // is neither counted as refused nor listed as blocked. Otherwise the zero limit answers first
    // and the same checks follow after it.
    if (in_force) {
        if (half.state != SendHalf::State::Ready) return std::unexpected(SendError{SendError::Kind::ClosedStream});
        if (half.stop_reason) return std::unexpected(SendError{SendError::Kind::Stopped, *half.stop_reason});
    }
    if (limit == 0) {
        hooks_->on_write_refused(
            WriteRefusal{id, connection_limit, data_sent_ == max_data_, unacked_data_ >= send_window_});
        emit_stream_event(kStreamsTarget, EventLevel::Trace,
                          "write blocked by connection-level flow control or send window",
                          {{"stream", id.value()}, {"max_data", max_data_}, {"data_sent", data_sent_}});
        half.blocked = true;
        // Weight 1: refused for pacing credit alone.
        const bool pacing_only = connection_limit != 0 && in_force && half.max_data > half.buffer.offset();
        blocked_.insert(id.value(), pacing_only ? 1 : 0);
        return std::unexpected(SendError{SendError::Kind::Blocked});
    }
    if (half.state != SendHalf::State::Ready) return std::unexpected(SendError{SendError::Kind::ClosedStream});
    if (half.stop_reason) return std::unexpected(SendError{SendError::Kind::Stopped, *half.stop_reason});
    // Held back by its own limit rather than the connection's, so the stream does not enter
    // blocked_.
    if (half.buffer.offset() == half.max_data) return std::unexpected(SendError{SendError::Kind::Blocked});

    // Must be read before append(), which makes the stream pending. A stream that was already
    // pending is not queued a second time.
    const bool was_pending = half.has_pending();
    // With a stream limit of 1000, offset 900, limit 500 and 300 bytes offered, 100 are taken. The
    // caller has to offer the rest again.
    const std::uint64_t n = std::min({half.max_data - half.buffer.offset(), limit, std::uint64_t{size}});
    append(half, static_cast<std::size_t>(n));
    hooks_->on_write_accepted(n, limit, connection_limit);
    half.blocked = false;
    blocked_.remove(id.value());
    data_sent_ += n;
    unacked_data_ += n;
    if (!was_pending && n > 0) queue_.queue_fresh(id.value(), half.priority, half.send_class());
    if (event_enabled(kStreamsTarget, EventLevel::Trace)) {
        // The longest text is 6 characters, 20 digits and 6 more, 32 in all, so it fits.
        char text[48] = "wrote ";
        char* end = std::to_chars(text + 6, text + 32, n).ptr;
        const std::string_view suffix = " bytes";
        end = std::copy(suffix.begin(), suffix.end(), end);
        emit_stream_event(kStreamsTarget, EventLevel::Trace, std::string_view(text, end), {{"stream", id.value()}});
    }
    return n;
}

std::expected<void, SendError> StreamTable::finish(StreamId id) {
    const auto it = send_.find(id.value());
    if (it == send_.end()) return std::unexpected(SendError{SendError::Kind::ClosedStream});
    SendHalf& half = send_record(id, it->second);
    // Checked before the state, so a stopped stream reports Stopped with its code even after an
    // earlier finish().
    if (half.stop_reason) return std::unexpected(SendError{SendError::Kind::Stopped, *half.stop_reason});
    if (half.state != SendHalf::State::Ready) return std::unexpected(SendError{SendError::Kind::ClosedStream});
    // Read before fin_pending is set, since that alone makes has_pending() true. It also gets a
    // stream with no unsent bytes queued, so that its FIN can go out.
    const bool was_pending = half.has_pending();
    half.state = SendHalf::State::DataSent;
    half.finish_acknowledged = false;
    half.fin_pending = true;
    half.blocked = false;
    blocked_.remove(id.value());
    if (!was_pending) queue_.queue_fresh(id.value(), half.priority, half.send_class());
    return {};
}

std::expected<void, SendError> StreamTable::reset(StreamId id, std::uint64_t error_code) {
    const auto it = send_.find(id.value());
    if (it == send_.end()) return std::unexpected(SendError{SendError::Kind::ClosedStream});
    SendHalf& half = send_record(id, it->second);
    // A stream that was finished but not yet reset may still be reset.
    if (half.state == SendHalf::State::ResetSent) return std::unexpected(SendError{SendError::Kind::ClosedStream});
    // Gives the unacknowledged bytes back to the send window. data_sent_ stays as it is, so the
    // peer credit they used is not regained.
    unacked_data_ = sat_sub(unacked_data_, half.buffer.unacked_len());
    // The send position can lie below the highest offset sent, so the larger one counts. With
    // offset 1000, position 300 and highest sent 600, 400 bytes are written off.
    const std::uint64_t first_sent = std::max(half.buffer.unsent(), half.buffer.max_sent());
    if (hooks_->admission_in_force()) hooks_->write_off_never_packetized(sat_sub(half.buffer.offset(), first_sent));
    half.state = SendHalf::State::ResetSent;
    half.blocked = false;
    blocked_.remove(id.value());
    queue_.remove(id.value());
    pending_.reset_stream.emplace_back(id, error_code);
    return {};
}

std::expected<void, SendError> StreamTable::set_priority(StreamId id, std::int32_t priority) {
    const auto it = send_.find(id.value());
    if (it == send_.end()) return std::unexpected(SendError{SendError::Kind::ClosedStream});
    // Only stored: a stream already in the queue is not moved by this call.
    send_record(id, it->second).priority = priority;
    return {};
}

std::expected<std::optional<std::uint64_t>, SendError> StreamTable::stop_reason(StreamId id) const {
    const auto it = send_.find(id.value());
    if (it == send_.end()) return std::unexpected(SendError{SendError::Kind::ClosedStream});
    // No record yet means the peer's stop was never noted, which is an empty success rather than
    // an error.
    if (!it->second) return std::optional<std::uint64_t>{};
    return it->second->stop_reason;
}

const SendHalf* StreamTable::send_half(StreamId id) const {
    const auto it = send_.find(id.value());
    return it == send_.end() || !it->second ? nullptr : &*it->second;
}

const ReceiveHalf* StreamTable::receive_half(StreamId id) const {
    const auto it = recv_.find(id.value());
    return it == recv_.end() ? nullptr : it->second.get();
}

bool StreamTable::can_send_stream_credit(StreamId id) const {
    const ReceiveHalf* r = receive_half(id);
    return r != nullptr && r->is_receiving() && !r->final_size_known() && !r->stopped();
}

bool StreamTable::credit_due() const {
    // An eighth of the window must be freed before MAX_DATA is worth sending: 128 bytes for a
    // window of 1024. The min keeps the unsigned subtraction from wrapping.
    return local_max_data_ < kVarIntLimit &&
           local_max_data_ - std::min(local_max_data_, sent_max_data_) >= receive_window_ / 8;
}

void StreamTable::add_read_credit(std::uint64_t bytes) {
    local_max_data_ = sat_add(local_max_data_, bytes);
}

void StreamTable::note_new_peer_stream(StreamId id) {
    if (locally_initiated(id)) return;
    const std::size_t d = index(id.dir());
    // Using an index opens all lower ones too: with next_remote_ at 2, a frame for index 5 moves
    // it to 6, and accept() then yields 2 to 5.
    if (id.index() >= next_remote_[d]) {
        next_remote_[d] = id.index() + 1;
        opened_[d] = true;
    }
}

// Called when the last remaining half of a stream is freed. With 10 concurrent streams allowed and
// 10 allocated, one release leaves 9, so one more is granted: index 10 gets its entries and
// max_remote_ goes from 10 to 11.
void StreamTable::release_peer_stream(StreamId id) {
    if (locally_initiated(id)) return;
    const std::size_t d = index(id.dir());
    allocated_remote_count_[d] = sat_sub(allocated_remote_count_[d], 1);
    const std::uint64_t grant = sat_sub(max_concurrent_remote_count_[d], allocated_remote_count_[d]);
    for (std::uint64_t k = 0; k < grant; ++k)
        allocate_peer_stream(id.dir(), max_remote_[d] + k);
    allocated_remote_count_[d] += grant;
    max_remote_[d] += grant;
    peer_streams_granted_ = peer_streams_granted_ || grant != 0;
}

std::optional<SendHalf>* StreamTable::find_send_entry(std::uint64_t id) {
    if (last_send_entry_ != nullptr && last_send_entry_->first == id) return &last_send_entry_->second;
    const auto it = send_.find(id);
    if (it == send_.end()) return nullptr;
    last_send_entry_ = &*it;
    return &it->second;
}

void StreamTable::free_send_half(StreamId id) {
    // The cached pointer may refer to the entry erased below, so it is dropped first.
    last_send_entry_ = nullptr;
    if (const auto it = send_.find(id.value()); it != send_.end()) {
        if (it->second && free_send_buffers_.size() < kKeptSendBuffers && it->second->buffer.reset_for_reuse()) {
            free_send_buffers_.push_back(std::move(it->second->buffer));
        }
        send_.erase(it);
    }
    queue_.remove(id.value());
    blocked_.remove(id.value());
    send_streams_ = sat_sub(send_streams_, 1);
    // The stream counts as gone only once its receive half has left too; free_receive_half() makes
    // the matching check, so whichever half goes last releases it.
    if (!recv_.contains(id.value())) release_peer_stream(id);
}

void StreamTable::free_receive_half(StreamId id) {
    const auto it = recv_.find(id.value());
    if (it == recv_.end()) return;
    if (it->second) {
        // Reset before pooling, because receive_record() hands out pooled records as they are.
        it->second->reinitialise(stream_receive_window_);
        free_receive_.push_back(std::move(it->second));
    }
    // Compared before the erase, while the entry's address is still valid.
    if (last_receive_slot_ == &it->second) last_receive_slot_ = nullptr;
    recv_.erase(it);
    pending_.max_stream_data.erase(id);
    if (!send_.contains(id.value())) release_peer_stream(id);
}

ReceiveHalf& StreamTable::receive_record(std::unique_ptr<ReceiveHalf>& slot) {
    if (!slot) {
        if (free_receive_.empty()) {
            slot = std::make_unique<ReceiveHalf>(stream_receive_window_);
        } else {
            slot = std::move(free_receive_.back());
            free_receive_.pop_back();
        }
    }
    return *slot;
}

std::expected<void, SendError> StreamTable::stop(StreamId id, std::uint64_t error_code) {
    const auto it = recv_.find(id.value());
    if (it == recv_.end()) return std::unexpected(SendError{SendError::Kind::ClosedStream});
    ReceiveHalf& r = receive_record(it->second);
    if (r.stopped()) return std::unexpected(SendError{SendError::Kind::ClosedStream});
    // Must be taken before stop() changes the record. Bytes that arrived but will never be read
    // are credited at once: with 500 received and 200 read, that is 300.
    const std::uint64_t unread = sat_sub(r.end(), r.bytes_read());
    r.stop();
    pending_.max_stream_data.erase(id);
    if (r.is_receiving()) pending_.stop_sending.emplace_back(id, error_code);
    add_read_credit(unread);
    if (credit_due()) pending_.max_data = true;
    // Comes last, since freeing moves the record into the pool and r must not be used afterwards.
    // Without a known final size the entry stays.
    if (r.final_size_known()) free_receive_half(id);
    return {};
}

}  // namespace korvane::quic::streams
