// Reading a stream through a cursor, and the credit decisions at its end.

#include "quic/coding/invariant.hpp"
#include "quic/streams/stream_table.hpp"

namespace korvane::quic::streams {

// A read borrows the stream's receive record: next() drains it, and either next() at the end of
// the stream or finish_read() puts it back. A refused call returns before the move, so the record
// stays in the table. A stream that was already stopped reads as closed.
std::expected<ReadCursor, ReadError> StreamTable::begin_read(StreamId id, bool ordered) {
    const auto it = recv_.find(id.value());
    if (it == recv_.end()) return std::unexpected(ReadError::ClosedStream);
    ReceiveHalf& r = receive_record(it->second);
    if (r.stopped()) return std::unexpected(ReadError::ClosedStream);
    if (!r.begin_read(ordered)) return std::unexpected(ReadError::IllegalOrderedRead);
    // The record travels with the cursor; the entry stays, empty, meanwhile.
    return ReadCursor(*this, id, std::move(it->second));
}

ReadCursor::ReadCursor(ReadCursor&& other) noexcept
    : table_(other.table_),
      id_(other.id_),
      record_(std::move(other.record_)),
      state_(other.state_),
      read_(other.read_),
      reset_code_(other.reset_code_) {
    // The moved-from cursor still runs its destructor, which calls finish(). The finalized state
    // and null table turn that into a no-op, so the bytes read are credited once.
    other.state_ = State::Finalized;
    other.table_ = nullptr;
}

ReadOutcome ReadCursor::next(std::size_t max_length) {
    switch (state_) {
        case State::Reset: return ReadReset{reset_code_};
        case State::Finished: return EndOfStream{};
        case State::Finalized: invariant_failed("must not call next() after finalize()");
        case State::Readable: break;
    }
    {
        // Buffered bytes first, straight from the reassembly.
        ReadOutcome outcome{std::in_place_type<StreamChunk>};
        auto& chunk = std::get<StreamChunk>(outcome);
        if (record_->assembler().read_into(max_length, chunk)) {
            // Only summed here; finish_read() turns the total into connection credit.
            read_ += chunk.bytes.size();
            return outcome;
        }
    }
    // Nothing is readable (a failed read leaves the reassembly as it was).
    ReadOutcome outcome = record_->stop_outcome();
    if (const auto* reset = std::get_if<ReadReset>(&outcome)) {
        state_ = State::Reset;
        reset_code_ = reset->error_code;
    } else if (std::holds_alternative<EndOfStream>(outcome)) {
        state_ = State::Finished;
    }
    // Afterwards record_ is null, and repeated calls answer from state_ alone. With nothing to
    // read yet, the state stays Readable and the cursor keeps its record.
    if (state_ != State::Readable) {
        // The stream is done with: its record goes back and is freed.
        table_->recv_[id_.value()] = std::move(record_);
        table_->free_receive_half(id_);
    }
    return outcome;
}

bool ReadCursor::finish() {
    if (state_ == State::Finalized || table_ == nullptr) return false;
    // Taken before the state is overwritten: it tells finish_read() whether the cursor still holds
    // a record.
    const bool readable = state_ == State::Readable;
    state_ = State::Finalized;
    return table_->finish_read(*this, readable);
}

bool StreamTable::finish_read(ReadCursor& cursor, bool readable) {
    bool due = false;
    // Stream counts are looked at here because next() may have freed a peer stream and so raised
    // the limit.
    if (wants_max_streams(Dir::Bi)) {
        pending_.max_streams_bidi = true;
        due = true;
    }
    if (wants_max_streams(Dir::Uni)) {
        pending_.max_streams_uni = true;
        due = true;
    }
    if (readable) {
        ReceiveHalf& r = *cursor.record_;
        if (r.wants_max_stream_data(stream_receive_window_)) {
            pending_.max_stream_data.insert(cursor.id_);
            due = true;
        }
        recv_[cursor.id_.value()] = std::move(cursor.record_);
    }
    // Must precede credit_due(), so that this read counts: with a receive window of 800 and no
    // earlier gap, reading 100 bytes makes MAX_DATA due, 99 does not.
    add_read_credit(cursor.read_);
    if (credit_due()) {
        pending_.max_data = true;
        due = true;
    }
    return due;
}

}  // namespace korvane::quic::streams
