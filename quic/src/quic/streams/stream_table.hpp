// The stream layer of one QUIC connection: stream ids and the stream-count
// limits in both directions, connection- and stream-level flow control, the
// send record of each stream, the application's stream operations, the
// handling of the peer's stream frames, stream events, and the scheduling
// and writing of stream frames into packets. Everything runs under the
// connection lock; nothing here does I/O.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quic/coding/byte_writer.hpp"
#include "quic/coding/recycling_allocator.hpp"
#include "quic/coding/ring_queue.hpp"
#include "quic/coding/shared_bytes.hpp"
#include "quic/errors/transport_error.hpp"
#include "quic/frame/frame.hpp"
#include "quic/frame/stream_id.hpp"
#include "quic/params/transport_parameters.hpp"
#include "quic/streams/blocked_writers.hpp"
#include "quic/streams/pending_frames.hpp"
#include "quic/streams/receive_half.hpp"
#include "quic/streams/send_buffer.hpp"
#include "quic/streams/send_queue.hpp"
#include "quic/streams/stream_hooks.hpp"

namespace korvane::quic::streams {

// Results of the send-side operations other than success.
struct SendError {
    enum class Kind : std::uint8_t { Blocked, Stopped, ClosedStream };
    Kind kind;
    std::uint64_t stop_code = 0;  // for Stopped
    friend bool operator==(const SendError&, const SendError&) = default;
};

enum class ReadError : std::uint8_t { ClosedStream, IllegalOrderedRead };

struct SendHalf {
    enum class State : std::uint8_t { Ready, DataSent, ResetSent };
    std::optional<std::uint64_t> stop_reason;
    StreamSendBuffer buffer;
    std::uint64_t max_data = 0;
    std::int32_t priority = 0;
    bool fin_pending = false;
    bool fin_sent = false;
    bool blocked = false;
    State state = State::Ready;
    bool finish_acknowledged = false;

    bool has_pending() const { return buffer.has_unsent() || fin_pending; }
    SendClass send_class() const;
};

struct StreamNotice {
    enum class Kind : std::uint8_t { Opened = 0, Readable = 1, Writable = 2, Finished = 3, Stopped = 4, Available = 5 };
    Kind kind;
    Dir dir = Dir::Bi;             // Opened, Available
    StreamId id;                   // the others
    std::uint64_t error_code = 0;  // Stopped
    friend bool operator==(const StreamNotice&, const StreamNotice&) = default;
};

struct StreamLimits {
    Side side = Side::Client;
    std::uint64_t max_remote_bi = 0;
    std::uint64_t max_remote_uni = 0;
    std::uint64_t send_window = 0;
    std::uint64_t receive_window = 0;
    std::uint64_t stream_receive_window = 0;
};

class StreamTable;

// An open read of one stream. The receive record is held by the cursor
// while it lives; finishing (or destroying) it puts the record back and
// decides which credit frames are due.
class ReadCursor {
public:
    ReadCursor(ReadCursor&& other) noexcept;
    ReadCursor& operator=(ReadCursor&&) = delete;
    ~ReadCursor() { finish(); }

    // The next chunk, the end, a reset, or nothing yet.
    ReadOutcome next(std::size_t max_length);
    // Ends the read; true when a credit frame became due.
    bool finish();

private:
    friend class StreamTable;
    enum class State : std::uint8_t { Readable, Reset, Finished, Finalized };
    ReadCursor(StreamTable& table, StreamId id, std::unique_ptr<ReceiveHalf> record)
        : table_(&table), id_(id), record_(std::move(record)) {}

    StreamTable* table_;
    StreamId id_;
    std::unique_ptr<ReceiveHalf> record_;
    State state_ = State::Readable;
    std::uint64_t read_ = 0;
    std::uint64_t reset_code_ = 0;
};

class StreamTable final : public AdmissionStreams {
public:
    explicit StreamTable(const StreamLimits& limits, StreamHooks* hooks = nullptr);

    void apply_peer_parameters(const TransportParameters& parameters);

    // Application operations. `connection_open` is false once the connection
    // is closing, draining or drained.
    std::optional<StreamId> open(Dir dir, bool connection_open);
    std::optional<StreamId> accept(Dir dir);
    // A write takes as many of `bytes` as flow control allows and returns
    // how many; a copying write keeps a copy, a shared one keeps a view of
    // the shared bytes (no copy) until the peer acknowledges them.
    std::expected<std::uint64_t, SendError> write(StreamId id, std::span<const std::uint8_t> bytes,
                                                  bool connection_open);
    std::expected<std::uint64_t, SendError> write_shared(StreamId id, SharedBytes bytes, bool connection_open);
    std::expected<void, SendError> finish(StreamId id);
    std::expected<void, SendError> reset(StreamId id, std::uint64_t error_code);
    std::expected<void, SendError> stop(StreamId id, std::uint64_t error_code);
    std::expected<void, SendError> set_priority(StreamId id, std::int32_t priority);
    std::expected<std::optional<std::uint64_t>, SendError> stop_reason(StreamId id) const;
    bool can_send_stream_credit(StreamId id) const;
    std::expected<ReadCursor, ReadError> begin_read(StreamId id, bool ordered);

    // The peer's frames. The bool results say whether connection credit
    // should be announced. A STREAM frame also withdraws a stream credit
    // frame due for a stream that can take no more credit (closed,
    // finished, stopped or of known final size).
    std::expected<bool, TransportError> received_stream_frame(Stream frame, std::uint64_t payload_length);
    // The same for a frame given by its fields, its bytes [start, start +
    // length) of `payload`. More bytes in order on the stream the last
    // frame was for are taken straight; every other frame goes the way
    // above.
    std::expected<bool, TransportError> received_stream_bytes(StreamId id, std::uint64_t offset, bool fin,
                                                              const SharedBytes& payload, std::size_t start,
                                                              std::size_t length, std::uint64_t payload_length);
    // The same with the frame's bytes already cut from the payload.
    std::expected<bool, TransportError> received_stream_bytes(StreamId id, std::uint64_t offset, bool fin,
                                                              SharedBytes bytes, std::uint64_t payload_length);
    std::expected<bool, TransportError> received_reset(const ResetStream& frame);
    void received_stop_sending(const StopSending& frame);
    std::expected<void, TransportError> received_max_stream_data(StreamId id, std::uint64_t limit);
    // STREAM_LIMIT_ERROR (empty reason) for a peer-initiated id at or above
    // the limit granted to the peer; every frame that names a stream is
    // checked against it.
    std::optional<TransportError> check_peer_stream_limit(StreamId id) const;
    // MAX_STREAMS raised the peer's limit for `dir`; queues Available.
    void received_max_streams(Dir dir, std::uint64_t count);
    void received_max_data(std::uint64_t limit);

    // Acknowledgement and loss of what was sent.
    void on_stream_frame_acked(const StreamFrameRecord& record);
    void on_reset_acked(StreamId id);
    void retransmit_stream_frame(const StreamFrameRecord& record);

    std::optional<StreamNotice> poll_event(bool allow_blocked_writers);

    // Pacing admission handed the stream back to its writer: clears its
    // blocked flag. None without a send record; else whether a write could
    // take bytes now (Ready, not stopped, below the peer's stream limit).
    std::optional<bool> unblock_for_admission(StreamId id);
    std::optional<bool> unblock(std::uint64_t id) override { return unblock_for_admission(StreamId{id}); }

    void zero_rtt_replay();
    void zero_rtt_rejected();

    // Packet assembly: STREAM frames in queue order, then the control frames.
    // The frames written are appended to `records`, which the caller reuses
    // from packet to packet.
    void write_stream_frames(OutputBuffer& out, std::size_t max_size, bool fair,
                             std::vector<StreamFrameRecord>& records);
    std::vector<StreamFrameRecord> write_stream_frames(OutputBuffer& out, std::size_t max_size, bool fair) {
        std::vector<StreamFrameRecord> records;
        write_stream_frames(out, max_size, fair, records);
        return records;
    }
    void write_stream_control_frames(OutputBuffer& out, std::size_t max_size, PendingStreamFrames& sent,
                                     StreamFrameCounts& counts);

    // Whether the peer should hear of a raised stream-count limit.
    bool wants_max_streams(Dir dir) const {
        const std::size_t d = index(dir);
        return max_remote_[d] - sent_max_remote_[d] > max_concurrent_remote_count_[d] / 8;
    }

    // Raises the MAX_STREAMS frames due after a packet. Only a grant of
    // more peer streams can make one due, so this looks again only after
    // one.
    void note_max_streams_due() {
        if (!peer_streams_granted_) return;
        peer_streams_granted_ = false;
        pending_.max_streams_bidi = pending_.max_streams_bidi || wants_max_streams(Dir::Bi);
        pending_.max_streams_uni = pending_.max_streams_uni || wants_max_streams(Dir::Uni);
    }

    PendingStreamFrames& pending() { return pending_; }
    BlockedWriterIndex& blocked_writers() { return blocked_; }
    const BlockedWriterIndex& blocked_writers() const { return blocked_; }
    const SendQueue& send_queue() const { return queue_; }
    const SendHalf* send_half(StreamId id) const;
    const ReceiveHalf* receive_half(StreamId id) const;

    std::uint64_t max_data() const { return max_data_; }
    std::uint64_t data_sent() const { return data_sent_; }
    std::uint64_t unacked_data() const { return unacked_data_; }
    std::uint64_t send_window() const { return send_window_; }
    std::uint64_t local_max_data() const { return local_max_data_; }
    std::uint64_t sent_max_data() const { return sent_max_data_; }
    std::uint64_t data_recvd() const { return data_recvd_; }
    std::uint64_t send_streams() const { return send_streams_; }
    std::uint64_t max_remote(Dir dir) const { return max_remote_[index(dir)]; }
    std::uint64_t max_local(Dir dir) const { return max_[index(dir)]; }
    // Index of the next stream this side opens in `dir`.
    std::uint64_t next_local(Dir dir) const { return next_[index(dir)]; }
    // The connection-level limit on new writes.
    std::uint64_t connection_write_limit() const;

private:
    friend class ReadCursor;
    // The write of `size` bytes under flow control; `append(half, n)` keeps
    // the first `n` of them in the stream's send buffer.
    template <class Append>
    std::expected<std::uint64_t, SendError> write_with(StreamId id, std::size_t size, bool connection_open,
                                                       Append&& append);
    static std::size_t index(Dir dir) { return static_cast<std::size_t>(dir); }
    bool locally_initiated(StreamId id) const { return id.initiator() == side_; }
    std::uint64_t initial_send_limit(StreamId id) const;
    SendHalf& send_record(StreamId id, std::optional<SendHalf>& slot);
    ReceiveHalf& receive_record(std::unique_ptr<ReceiveHalf>& slot);
    std::optional<TransportError> check_peer_frame_id(StreamId id) const;
    void note_new_peer_stream(StreamId id);
    void allocate_peer_stream(Dir dir, std::uint64_t stream_index);
    void free_send_half(StreamId id);
    // The send entry of `id`, or null; the last one found is kept for the
    // next call, which is usually for the same stream.
    std::optional<SendHalf>* find_send_entry(std::uint64_t id);
    void free_receive_half(StreamId id);
    void release_peer_stream(StreamId id);
    bool credit_due() const;
    void add_read_credit(std::uint64_t bytes);
    void requeue(StreamId id, const SendHalf& half, bool fair);
    bool finish_read(ReadCursor& cursor, bool readable);

    StreamHooks* hooks_;
    Side side_;
    RecyclingHashMap<std::uint64_t, std::optional<SendHalf>> send_;
    // Forgotten whenever an entry leaves `send_` (node addresses survive
    // rehashing).
    std::pair<const std::uint64_t, std::optional<SendHalf>>* last_send_entry_ = nullptr;
    RecyclingHashMap<std::uint64_t, std::unique_ptr<ReceiveHalf>> recv_;  // null: allocated, no record yet
    std::vector<std::unique_ptr<ReceiveHalf>> free_receive_;
    // Send buffers of freed streams, for the next streams' send halves.
    static constexpr std::size_t kKeptSendBuffers = 64;
    std::vector<StreamSendBuffer> free_send_buffers_;
    // The entry of the stream the last STREAM frame was taken for, while it
    // stays in recv_ (map entries do not move); empty while a cursor holds
    // its record.
    StreamId last_receive_id_;
    std::unique_ptr<ReceiveHalf>* last_receive_slot_ = nullptr;
    std::array<std::uint64_t, 2> next_{};
    std::array<std::uint64_t, 2> max_{};
    std::array<std::uint64_t, 2> max_remote_{};
    std::array<std::uint64_t, 2> sent_max_remote_{};
    // More peer streams were granted since note_max_streams_due last looked.
    bool peer_streams_granted_ = false;
    std::array<std::uint64_t, 2> allocated_remote_count_{};
    std::array<std::uint64_t, 2> max_concurrent_remote_count_{};
    std::array<std::uint64_t, 2> next_remote_{};
    std::array<std::uint64_t, 2> next_reported_remote_{};
    std::array<bool, 2> opened_{};
    std::uint64_t send_streams_ = 0;
    std::uint64_t max_data_ = 0;
    std::uint64_t data_sent_ = 0;
    std::uint64_t unacked_data_ = 0;
    std::uint64_t send_window_ = 0;
    std::uint64_t receive_window_ = 0;
    std::uint64_t local_max_data_ = 0;
    std::uint64_t sent_max_data_ = 0;
    std::uint64_t data_recvd_ = 0;
    std::uint64_t stream_receive_window_ = 0;
    std::uint64_t initial_max_stream_data_uni_ = 0;
    std::uint64_t initial_max_stream_data_bidi_local_ = 0;
    std::uint64_t initial_max_stream_data_bidi_remote_ = 0;
    RingQueue<StreamNotice> events_;
    SendQueue queue_;
    BlockedWriterIndex blocked_;
    PendingStreamFrames pending_;
};

}  // namespace korvane::quic::streams
