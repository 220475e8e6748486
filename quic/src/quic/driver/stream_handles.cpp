/*
 * Carries out the application's reads and writes on single streams of a driven connection. An
 * operation runs in passes that take the connection lock, work the engine as far as it goes, and
 * either finish or leave a waker in the shared state before unlocking; the coroutines then wait
 * outside the lock and try again. Writes, finishes, resets and stops also wake the connection
 * driver. A destroyed handle removes its registration and resets or stops a stream that has not
 * ended, while a moved-from handle does nothing.
 */
#include "quic/driver/stream_handles.hpp"

#include <algorithm>
#include <cstring>

#include "platform/runtime/alarm.hpp"
#include "platform/runtime/first_of.hpp"
#include "quic/connection/connection_admission.hpp"

namespace korvane::quic::driver {

namespace {

// The read notifier of a receiving stream and the waker the connection
// wakes it with, made by the stream's first wait.
runtime::Waker* read_waker(std::optional<rt::Notify>& notify, std::optional<runtime::Waker>& waker) {
    // Both are made together, so testing the notifier alone is enough. The returned pointer refers
    // to the caller's own optional and is valid only as long as that stays in place.
    if (!notify) {
        notify.emplace();
        waker.emplace(runtime::Waker::for_notify(*notify));
    }
    return &*waker;
}

bool rejected_zero_rtt(const ConnectionState& state, bool is_0rtt) {
    return is_0rtt && !zero_rtt_usable(state);
}

// Whether the stream's admission is worth touching: pacing admission is in
// force, or the controller paces by rate.
bool admission_gate(ConnectionState& state) {
    QuicConnection& engine = *state.engine;
    return compute_send_admission_snapshot(engine, engine.stream_hooks()).has_value() ||
           engine.path().controller->pacing_rate().has_value();
}

void refresh_stream_write_admission(ConnectionState& state, StreamId stream) {
    if (!admission_gate(state)) return;
    forget_admitted_writer(*state.engine, state.engine->stream_hooks(), state.runtime->clock_now(), stream);
}

void withdraw_stream_write_admission(ConnectionState& state, StreamId stream) {
    // The registration goes even when admission is not in force, so that
    // take_writable_stream_waker can no longer find a writer that has given up.
    state.writer_registrations.erase(stream.value());
    if (!admission_gate(state)) return;
    release_blocked_writer(*state.engine, state.engine->stream_hooks(), state.engine->streams(),
                           state.runtime->clock_now(), stream);
}

// Hands the stream what it takes of a whole-buffer write.
std::expected<std::uint64_t, streams::SendError> write_some(QuicConnection& engine, StreamId stream,
                                                            std::span<const std::uint8_t> bytes) {
    return engine.streams_handle().write(stream, bytes, !engine.is_closed());
}
std::expected<std::uint64_t, streams::SendError> write_some(QuicConnection& engine, StreamId stream,
                                                            const SharedBytes& bytes) {
    return engine.streams_handle().write_shared(stream, bytes, !engine.is_closed());
}

// The bytes of a whole-buffer write past the first `n`.
void skip_written(std::span<const std::uint8_t>& bytes, std::uint64_t n) {
    // The clamp keeps the offset inside the buffer, which subspan requires, and makes the
    // narrowing to size_t lossless. With 10 bytes and `n` = 4, bytes 4 to 9 remain.
    bytes = bytes.subspan(static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes.size())));
}
void skip_written(SharedBytes& bytes, std::uint64_t n) {
    bytes = bytes.slice_from(static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes.size())));
}

// One pass of a whole-buffer write (lent bytes, which the stream copies, or
// shared bytes, which it keeps); none while it must wait, woken by `waker`,
// or, without one, withdrawn from admission.
template <class Bytes>
std::optional<std::expected<void, StreamWriteError>> write_step(ConnectionShared& shared, StreamId stream, bool is_0rtt,
                                                                Bytes& remaining, const runtime::Waker* waker) {
    auto locked = shared.lock();
    ConnectionState& state = *locked;
    // An entry left by an earlier pass goes first. This pass adds a new one only if it blocks with
    // a waker, so every finished pass leaves none behind.
    state.writer_registrations.erase(stream.value());
    // A refused 0-RTT stream reports the refusal even when the connection has failed as well.
    if (rejected_zero_rtt(state, is_0rtt)) return std::unexpected(StreamWriteError::zero_rtt_rejected());
    if (state.error) return std::unexpected(StreamWriteError::connection_lost(*state.error));
    refresh_stream_write_admission(state, stream);
    bool wrote = false;
    // `remaining` belongs to the caller and shrinks with each accepted part. If the stream takes
    // 60 of 100 bytes and then blocks, 40 are left and the next pass resumes at byte 60.
    while (!remaining.empty()) {
        auto written = write_some(*state.engine, stream, remaining);
        if (written && *written > 0) {
            skip_written(remaining, *written);
            wrote = true;
            continue;
        }
        // Zero accepted bytes count as blocked too; trying again at once would spin while holding
        // the lock.
        if (written || written.error().kind == streams::SendError::Kind::Blocked) {
            // The waker is stored under the same lock that saw the stream blocked, so no change
            // made under the lock can fall between the two. Without a waker nobody is waiting, so
            // the stream must not keep a place in admission.
            if (waker != nullptr) {
                state.writer_registrations[stream.value()] = WriterRegistration{true, *waker};
            } else {
                withdraw_stream_write_admission(state, stream);
            }
            // Bytes accepted before the block still have to be sent, although the write as a whole
            // is unfinished. A pass that got nothing in leaves the driver alone.
            if (wrote) state.wake_connection_driver();
            return std::nullopt;
        }
        // A stop carries the peer's code to the caller; the remaining kinds are all reported as a
        // closed stream.
        if (written.error().kind == streams::SendError::Kind::Stopped)
            return std::unexpected(StreamWriteError::stopped(VarInt::from_u64_unchecked(written.error().stop_code)));
        return std::unexpected(StreamWriteError::closed_stream());
    }
    state.writer_registrations.erase(stream.value());
    state.wake_connection_driver();
    return std::expected<void, StreamWriteError>{};
}

// Withdraws a write that is dropped while it waits.
struct WriteRegistrationGuard {
    // Owned, because the guard may run when a suspended write is destroyed and still needs the
    // lock then.
    std::shared_ptr<ConnectionShared> shared;
    StreamId stream;
    // True only while write_all waits with a registration left in the state.
    bool armed = false;

    WriteRegistrationGuard(std::shared_ptr<ConnectionShared> s, StreamId id) : shared(std::move(s)), stream(id) {}
    WriteRegistrationGuard(const WriteRegistrationGuard&) = delete;
    WriteRegistrationGuard& operator=(const WriteRegistrationGuard&) = delete;
    // release_stream_write_registration.
    ~WriteRegistrationGuard() {
        if (!armed) return;
        auto locked = shared->lock();
        withdraw_stream_write_admission(*locked, stream);
        locked->wake_connection_driver();
    }
};

// With a span, `bytes` is only a view, so the caller has to keep the memory alive until the task
// ends. Shared bytes are held by the task itself.
template <class Bytes>
rt::Task<std::expected<void, StreamWriteError>> write_all(std::shared_ptr<ConnectionShared> shared, StreamId stream,
                                                          bool is_0rtt, Bytes bytes) {
    // An empty write succeeds without a look at the stream or the connection, even if either has
    // already failed.
    if (bytes.empty()) co_return std::expected<void, StreamWriteError>{};
    // Declared before the guard, so on destruction the guard withdraws the registration first and
    // the notifier goes last.
    rt::Notify notify;
    const runtime::Waker waker = runtime::Waker::for_notify(notify);
    WriteRegistrationGuard guard(shared, stream);
    for (;;) {
        auto step = write_step(*shared, stream, is_0rtt, bytes, &waker);
        if (step) {
            // The pass ended with success or an error and left no registration, so there is
            // nothing to withdraw.
            guard.armed = false;
            co_return std::move(*step);
        }
        // Set before the suspension: if the task is dropped during the wait, destroying its frame
        // runs the guard.
        guard.armed = true;
        co_await notify.notified();
    }
}

// `result` means something only when `pending` is false. A value without a chunk is the end of the
// stream.
struct ReadStep {
    bool pending = false;
    std::expected<std::optional<StreamChunk>, StreamReadError> result;
};

// One look for the next chunk; pending while none is there, woken by
// `waker` when one is given.
ReadStep read_step(ConnectionShared& shared, StreamId stream, bool is_0rtt, bool& all_data_read, std::size_t max_length,
                   bool ordered, const runtime::Waker* waker) {
    // After the end or a reset was reported once, further reads answer with the end of the stream
    // and leave the engine alone.
    if (all_data_read) return ReadStep{false, std::optional<StreamChunk>()};
    auto locked = shared.lock();
    ConnectionState& state = *locked;
    if (rejected_zero_rtt(state, is_0rtt))
        return ReadStep{false, std::unexpected(StreamReadError::zero_rtt_rejected())};
    auto cursor = state.engine->streams().begin_read(stream, ordered);
    if (!cursor) {
        return ReadStep{false, std::unexpected(cursor.error() == streams::ReadError::IllegalOrderedRead
                                                   ? StreamReadError::illegal_ordered_read()
                                                   : StreamReadError::closed_stream())};
    }
    auto outcome = cursor->next(max_length);
    // Runs before the outcome is examined, so the cursor is finished whether the read found a
    // chunk, an end, a reset or nothing.
    if (cursor->finish()) state.wake_connection_driver();
    if (auto* chunk = std::get_if<StreamChunk>(&outcome)) return ReadStep{false, std::optional(std::move(*chunk))};
    if (std::holds_alternative<streams::EndOfStream>(outcome)) {
        // The flag lives in the handle and also keeps its destructor from stopping a stream that
        // is already over.
        all_data_read = true;
        return ReadStep{false, std::optional<StreamChunk>()};
    }
    if (const auto* reset = std::get_if<streams::ReadReset>(&outcome)) {
        all_data_read = true;
        return ReadStep{false, std::unexpected(StreamReadError::reset(VarInt::from_u64_unchecked(reset->error_code)))};
    }
    // Checked after the stream itself, so data, an end or a reset already received is still
    // delivered once the connection has failed. Writes check the error first.
    if (state.error) return ReadStep{false, std::unexpected(StreamReadError::connection_lost(*state.error))};
    // Stored while the lock is still held, so data cannot slip in between the look and the
    // registration. A newer reader replaces the older one: a stream has one entry.
    if (waker != nullptr) state.blocked_readers.insert_or_assign(stream.value(), *waker);
    return ReadStep{true, std::optional<StreamChunk>()};
}

// One read's result folded into `assembly`: the stream's bytes once its end
// is in, the failure, or none while more must come.
std::optional<std::expected<std::vector<std::uint8_t>, StreamReadToEndError>> fold_read(
    StreamAssembly& assembly, std::expected<std::optional<StreamChunk>, StreamReadError> read) {
    if (!read) return std::unexpected(StreamReadToEndError{StreamReadToEndError::Read{read.error()}});
    // No chunk and no error is the end of the stream. The assembly is consumed here and must not
    // be fed again.
    if (!*read) return std::move(assembly).finish();
    if (auto added = assembly.add(std::move(**read)); !added) return std::unexpected(added.error());
    return std::nullopt;
}

// Up to `max_steps` steps of a read to the end into `assembly`: the
// stream's bytes or the failure once the read ended; none while more must
// come (woken by `waker` when one is given) or once the steps ran out. Not
// a coroutine, so that a step's result takes no room in the frame of the
// read that waits between these.
std::optional<std::expected<std::vector<std::uint8_t>, StreamReadToEndError>> read_steps_to_end(
    ConnectionShared& shared, StreamId stream, bool is_0rtt, bool& all_data_read, StreamAssembly& assembly,
    std::size_t max_steps, const runtime::Waker* waker) {
    // Each step takes and releases the lock anew, which gives the driver a chance to run between
    // the chunks of a long read.
    for (std::size_t steps = 0; steps < max_steps; ++steps) {
        // Chunks are taken unordered and without a length cap, so a gap does not hold back later
        // data; the assembly places each chunk by its offset.
        auto step =
            read_step(shared, stream, is_0rtt, all_data_read, std::numeric_limits<std::size_t>::max(), false, waker);
        if (step.pending) return std::nullopt;
        if (auto done = fold_read(assembly, std::move(step.result))) return done;
    }
    // The steps ran out before a read came up empty, so no waker was registered: the caller has to
    // call again rather than wait.
    return std::nullopt;
}

}  // namespace

bool zero_rtt_usable(const ConnectionState& state) {
    // During the handshake the verdict is still open, so early data counts as usable, as it does
    // on a server at any time. A client whose handshake is over needs an explicit acceptance; no
    // answer counts as a refusal.
    return state.engine->is_handshaking() || state.engine->side() == Side::Server ||
           state.engine->tls().zero_rtt_accepted().value_or(false);
}

std::optional<runtime::Waker> take_writable_stream_waker(ConnectionState& state, StreamId stream) {
    auto found = state.writer_registrations.find(stream.value());
    if (found == state.writer_registrations.end() || !found->second.held) return std::nullopt;
    // The waker is taken but the entry stays, so a second call before the writer's next pass
    // returns none and does not wake it twice.
    return std::exchange(found->second.waker, std::nullopt);
}

SendStreamStopState check_send_stream_stopped(ConnectionState& state, StreamId stream, bool is_0rtt) {
    if (rejected_zero_rtt(state, is_0rtt)) return StreamWriteError::zero_rtt_rejected();
    // The result is nested: an outer none means the stream is gone, an inner none that the peer
    // has not stopped it, and a value is the peer's code. Both a gone stream and a stop are
    // reported ahead of a connection error.
    const auto stopped = state.engine->streams().stop_reason(stream);
    if (!stopped) return StreamGone{};
    if (*stopped) return StoppedByPeer{**stopped};
    if (state.error) return StreamWriteError::connection_lost(*state.error);
    return NotYetStopped{};
}

// The source is marked moved, so its destructor returns before touching the connection it gave
// away. Moving from an already moved handle passes the mark on and yields another inert one.
SendStreamHandle::SendStreamHandle(SendStreamHandle&& other) noexcept
    : connection_(std::move(other.connection_)),
      stream_(other.stream_),
      is_0rtt_(other.is_0rtt_),
      ended_(other.ended_),
      moved_(std::exchange(other.moved_, true)) {}

SendStreamHandle::~SendStreamHandle() {
    if (moved_) return;
    auto locked = connection_.shared().lock();
    ConnectionState& state = *locked;
    state.writer_registrations.erase(stream_.value());
    // Nothing is left to reset on a failed connection, a refused 0-RTT stream, or a stream already
    // finished or reset.
    if (state.error || rejected_zero_rtt(state, is_0rtt_) || ended_) return;
    const auto stopped = state.engine->streams().stop_reason(stream_);
    if (!stopped) return;
    // An unfinished stream is reset with the code of the peer's stop if there was one, otherwise
    // with 0.
    if (state.engine->streams_handle().reset(stream_, stopped->value_or(0))) state.wake_connection_driver();
}

rt::Task<std::expected<void, StreamWriteError>> SendStreamHandle::write_all_stream(
    std::span<const std::uint8_t> bytes) {
    // The task gets its own reference to the shared block and copies of the ids, so it does not
    // refer back to this handle.
    return write_all(connection_.shared_block(), stream_, is_0rtt_, bytes);
}

rt::Task<std::expected<void, StreamWriteError>> SendStreamHandle::write_all_stream(SharedBytes bytes) {
    return write_all(connection_.shared_block(), stream_, is_0rtt_, std::move(bytes));
}

std::optional<std::expected<void, StreamWriteError>> SendStreamHandle::try_write_all_stream(
    std::span<const std::uint8_t>& bytes) {
    if (bytes.empty()) return std::expected<void, StreamWriteError>{};
    // When this returns none, `bytes` starts at the first byte not yet accepted and no waker is
    // registered; the caller can retry or pass the rest to write_all_stream.
    return write_step(*connection_.shared_block(), stream_, is_0rtt_, bytes, nullptr);
}

std::optional<std::expected<void, StreamWriteError>> SendStreamHandle::try_write_all_stream(SharedBytes& bytes) {
    if (bytes.empty()) return std::expected<void, StreamWriteError>{};
    return write_step(*connection_.shared_block(), stream_, is_0rtt_, bytes, nullptr);
}

std::expected<void, ClosedStream> SendStreamHandle::finish_send_stream() {
    auto locked = connection_.shared().lock();
    ConnectionState& state = *locked;
    const auto finished = state.engine->streams_handle().finish(stream_);
    if (finished) {
        // Keeps the destructor from resetting a stream whose data should still arrive.
        ended_ = true;
        state.writer_registrations.erase(stream_.value());
        state.wake_connection_driver();
        return {};
    }
    // A stream the peer stopped counts as finished; dropping the handle
    // answers the stop with a reset.
    if (finished.error().kind == streams::SendError::Kind::Stopped) return {};
    return std::unexpected(ClosedStream{});
}

std::expected<void, ClosedStream> SendStreamHandle::reset_send_stream(VarInt error_code) {
    auto locked = connection_.shared().lock();
    ConnectionState& state = *locked;
    // The refused stream no longer exists for the peer, so the reset counts as done without asking
    // the engine.
    if (rejected_zero_rtt(state, is_0rtt_)) {
        ended_ = true;
        return {};
    }
    if (!state.engine->streams_handle().reset(stream_, error_code.value())) return std::unexpected(ClosedStream{});
    ended_ = true;
    state.writer_registrations.erase(stream_.value());
    state.wake_connection_driver();
    return {};
}

std::expected<void, ClosedStream> SendStreamHandle::set_send_stream_priority(std::int32_t priority) {
    auto locked = connection_.shared().lock();
    // Unlike a finish or reset, this does not wake the driver: a priority alone gives it nothing
    // to send.
    if (!locked->engine->streams().set_priority(stream_, priority)) return std::unexpected(ClosedStream{});
    return {};
}

CompletionRegistrationResult SendStreamHandle::register_stream_completion() {
    auto locked = connection_.shared().lock();
    ConnectionState& state = *locked;
    // The refusal code for 0-RTT and the engine's own errors, narrowed to one byte below, reach
    // the caller through the same error type.
    if (rejected_zero_rtt(state, is_0rtt_)) return std::unexpected(kCompletionRefusedZeroRtt);
    auto registered = register_quic_stream_completion(*state.engine, state.engine->stream_hooks(), stream_,
                                                      state.runtime->clock_now());
    if (!registered) return std::unexpected(static_cast<std::uint8_t>(registered.error()));
    return *registered;
}

SendStreamStopState SendStreamHandle::check_stopped(const rt::Notify& waiter) {
    auto locked = connection_.shared().lock();
    auto answer = check_send_stream_stopped(*locked, stream_, is_0rtt_);
    // Registered under the lock that produced the answer, so a stop cannot arrive unnoticed in
    // between. A later waiter on the same stream replaces this one.
    if (std::holds_alternative<NotYetStopped>(answer)) locked->stop_waiters.insert_or_assign(stream_.value(), waiter);
    return answer;
}

// The read notifier and its waker are not carried over; the new handle makes its own pair at its
// first wait.
RecvStreamHandle::RecvStreamHandle(RecvStreamHandle&& other) noexcept
    : connection_(std::move(other.connection_)),
      stream_(other.stream_),
      is_0rtt_(other.is_0rtt_),
      all_data_read_(other.all_data_read_),
      moved_(std::exchange(other.moved_, true)) {}

RecvStreamHandle::~RecvStreamHandle() {
    if (moved_ || all_data_read_) return;
    auto locked = connection_.shared().lock();
    ConnectionState& state = *locked;
    // Removed before the early return below, so the entry goes even when the connection has
    // failed. Otherwise the stream is then stopped with code 0, and the driver is woken.
    state.blocked_readers.erase(stream_.value());
    if (state.error || rejected_zero_rtt(state, is_0rtt_)) return;
    (void)state.engine->streams().stop(stream_, 0);
    state.wake_connection_driver();
}

rt::Task<std::expected<std::optional<StreamChunk>, StreamReadError>> RecvStreamHandle::read_stream_chunk(
    std::size_t max_length, bool ordered) {
    runtime::Waker* waker = read_waker(read_notify_, read_waker_);
    for (;;) {
        auto step = read_step(connection_.shared(), stream_, is_0rtt_, all_data_read_, max_length, ordered, waker);
        if (!step.pending) co_return std::move(step.result);
        // A wake-up is only a reason to look again; the next step decides whether there is
        // anything to return.
        co_await read_notify_->notified();
    }
}

rt::Task<std::expected<std::vector<std::uint8_t>, StreamReadToEndError>> RecvStreamHandle::read_stream_to_end(
    std::size_t size_limit) {
    return read_stream_to_end(StreamAssembly(size_limit));
}

std::optional<std::expected<std::vector<std::uint8_t>, StreamReadToEndError>> RecvStreamHandle::try_read_stream_to_end(
    StreamAssembly& assembly, std::size_t max_chunks) {
    // One step past the chunks, for the end of a stream that has them all.
    const std::size_t steps = max_chunks == std::numeric_limits<std::size_t>::max() ? max_chunks : max_chunks + 1;
    // With `max_chunks` = 2 this takes up to three steps, and a third chunk found there is kept as
    // well. The largest value is passed unchanged because adding 1 would wrap to 0. Chunks already
    // read stay in `assembly`, so a later try continues from them.
    return read_steps_to_end(connection_.shared(), stream_, is_0rtt_, all_data_read_, assembly, steps, nullptr);
}

rt::Task<std::expected<std::vector<std::uint8_t>, StreamReadToEndError>> RecvStreamHandle::read_stream_to_end(
    StreamAssembly assembly) {
    runtime::Waker* waker = read_waker(read_notify_, read_waker_);
    // `assembly` was passed by value and lives in the task's frame, so the chunks gathered so far
    // survive each wait.
    for (;;) {
        if (auto done = read_steps_to_end(connection_.shared(), stream_, is_0rtt_, all_data_read_, assembly,
                                          std::numeric_limits<std::size_t>::max(), waker))
            co_return std::move(*done);
        co_await read_notify_->notified();
    }
}

rt::Task<std::optional<std::expected<std::vector<std::uint8_t>, StreamReadToEndError>>>
RecvStreamHandle::read_stream_to_end_before(StreamAssembly assembly, rt::Clock& clock, rt::Instant deadline) {
    runtime::Waker* waker = read_waker(read_notify_, read_waker_);
    // One alarm for all the waits: on the system clock one timer for the
    // whole read, not one started and cancelled per wait.
    rt::Alarm alarm(clock, deadline);
    // The data is looked at before the first wait, so a read whose stream is already complete
    // succeeds even if the deadline has passed.
    for (;;) {
        if (auto done = read_steps_to_end(connection_.shared(), stream_, is_0rtt_, all_data_read_, assembly,
                                          std::numeric_limits<std::size_t>::max(), waker))
            co_return std::move(*done);
        // The data first: a wake-up that finds both ready reads on.
        const std::size_t fired = co_await rt::first_of(read_notify_->notified_source(), alarm.source());
        // Index 1 is the alarm, the second source above. None tells the timeout apart from a
        // failed read; the chunks gathered so far go with the task.
        if (fired == 1) co_return std::nullopt;
    }
}

std::expected<void, StreamReadToEndError> StreamAssembly::add(StreamChunk chunk) {
    // Stream data starts at offset 0, so the stream is at least as long as
    // the furthest byte any chunk reached.
    const std::uint64_t reach = chunk.offset + chunk.bytes.size();
    // The limit applies to the position reached, not to the bytes received: with a limit of 10, a
    // 3-byte chunk at offset 8 reaches 11 and is refused. This also bounds the buffer that finish
    // allocates.
    if (reach > limit_ || std::max(end_, reach) > limit_)
        return std::unexpected(StreamReadToEndError{StreamReadToEndError::TooLong{}});
    // Chunks may come out of order, so the end only grows: offset 5 with 5 bytes gives 10, and
    // offset 0 with 5 bytes afterwards leaves it at 10.
    end_ = std::max(end_, reach);
    if (held_count_ < kHeldChunks) {
        held_[held_count_++] = std::move(chunk);
    } else {
        // Reserved at the first spill only, so a stream of at most kHeldChunks chunks never
        // allocates this vector.
        if (more_.capacity() == 0) more_.reserve(kSpilledChunks);
        more_.push_back(std::move(chunk));
    }
    return {};
}

std::vector<std::uint8_t> StreamAssembly::finish() && {
    // A buffer from `storage_` must have at least `end_` bytes, since the copies below write up to
    // that position without a check.
    std::vector<std::uint8_t> out = storage_ != nullptr ? storage_(end_) : std::vector<std::uint8_t>(end_, 0);
    auto place = [&](const StreamChunk& chunk) {
        const auto bytes = chunk.bytes.span();
        // An empty chunk may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!bytes.empty()) std::memcpy(out.data() + chunk.offset, bytes.data(), bytes.size());
    };
    // The order of copying does not matter, as each chunk goes to its own stream offset.
    for (std::size_t i = 0; i < held_count_; ++i)
        place(held_[i]);
    for (const StreamChunk& chunk : more_)
        place(chunk);
    return out;
}

}  // namespace korvane::quic::driver
