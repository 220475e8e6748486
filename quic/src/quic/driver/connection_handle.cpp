/*
 * Connection handles forward application calls to the engine under the connection lock and turn
 * waits into tasks that sleep on the connection's signals. Opening and accepting share one path: a
 * look under the lock gives a stream, the terminal error, or a subscription to sleep on before the
 * next look. Handles and stream halves share one atomic count, and the release that takes it to
 * zero closes an engine that is still open. The waiting tasks own the shared block but, except for
 * the connecting wait, hold no count.
 */
#include "quic/driver/connection_handle.hpp"

#include "quic/coding/invariant.hpp"
#include "quic/connection/connection_admission.hpp"
#include "quic/driver/connection_driver.hpp"
#include "quic/driver/stream_handles.hpp"

namespace korvane::quic::driver {

namespace {

// A client stream opened or accepted before the handshake completed.
bool opened_in_zero_rtt(const ConnectionState& state) {
    // Read under the same lock hold that takes the stream, so the mark matches the handshake state
    // at that moment. On the server side it is false.
    return state.engine->side() == Side::Client && state.engine->state_code() < 2;
}

using Taken = std::expected<std::pair<StreamId, bool>, QuicConnectionError>;

// One look for a stream of `dir`: opened locally (`accept` false) or the
// peer's next one. The stream with its 0-RTT mark, or the terminal error,
// or none while the caller must wait on `wait` (subscribed under the lock,
// so no notification after the look is lost; none asked for, none made).
std::optional<Taken> try_take(ConnectionShared& shared, Dir dir, bool accept,
                              std::optional<rt::Notify::Subscription>* wait) {
    auto locked = shared.lock();
    ConnectionState& state = *locked;
    if (accept) {
        // Accept looks for a stream before it looks at the error, so streams that arrived before a
        // failure are drained first. With two such streams queued, two accepts succeed and the
        // third gets the error. Opening checks in the reverse order, so a dead connection gives
        // out no new stream.
        if (const auto id = state.engine->streams_handle().accept(dir)) {
            state.wake_connection_driver();
            return Taken(std::pair(*id, opened_in_zero_rtt(state)));
        }
        if (state.error) return Taken(std::unexpected(*state.error));
    } else {
        if (state.error) return Taken(std::unexpected(*state.error));
        if (const auto id = state.engine->streams_handle().open(dir, !state.engine->is_closed()))
            return Taken(std::pair(*id, opened_in_zero_rtt(state)));
    }
    // A null `wait` marks a caller that only polls. For other callers an empty result means that
    // `wait` has been filled, which take_stream relies on when it dereferences it.
    if (wait == nullptr) return std::nullopt;
    const ConnectionSignals& signals = shared.signals;
    if (accept)
        *wait = (dir == Dir::Bi ? signals.incoming_bi : signals.incoming_uni).subscribe();
    else
        *wait = (dir == Dir::Bi ? signals.open_bi : signals.open_uni).subscribe();
    return std::nullopt;
}

// Waits until try_take gives a stream or the error.
rt::Task<Taken> take_stream(std::shared_ptr<ConnectionShared> shared, Dir dir, bool accept) {
    // A wake-up is only a hint to look again: another task may have taken the stream first. Each
    // round therefore makes a fresh subscription and sleeps with the lock released.
    for (;;) {
        std::optional<rt::Notify::Subscription> wait;
        if (auto taken = try_take(*shared, dir, accept, &wait)) co_return std::move(*taken);
        co_await wait->wait();
    }
}

rt::Task<std::expected<SendStreamHandle, QuicConnectionError>> open_uni(std::shared_ptr<ConnectionShared> shared) {
    // The task holds the shared block but no counted handle until it has a stream. If the last
    // handle goes away meanwhile, the open connection closes and this wait ends with the terminal
    // error.
    const Taken taken = co_await take_stream(shared, Dir::Uni, false);
    if (!taken) co_return std::unexpected(taken.error());
    co_return SendStreamHandle(QuicConnectionHandle(shared), taken->first, taken->second);
}

rt::Task<std::expected<RecvStreamHandle, QuicConnectionError>> accept_uni(std::shared_ptr<ConnectionShared> shared) {
    const Taken taken = co_await take_stream(shared, Dir::Uni, true);
    if (!taken) co_return std::unexpected(taken.error());
    co_return RecvStreamHandle(QuicConnectionHandle(shared), taken->first, taken->second);
}

rt::Task<std::expected<BiStream, QuicConnectionError>> take_bi(std::shared_ptr<ConnectionShared> shared, bool accept) {
    const Taken taken = co_await take_stream(shared, Dir::Bi, accept);
    if (!taken) co_return std::unexpected(taken.error());
    const auto [id, zero_rtt] = *taken;
    // Each half gets a handle of its own, so either can outlive the other and still keep the
    // connection open. The tuples refer to temporaries that live only until the end of this
    // statement, so they must not be moved into named variables.
    co_return BiStream(std::piecewise_construct, std::forward_as_tuple(QuicConnectionHandle(shared), id, zero_rtt),
                       std::forward_as_tuple(QuicConnectionHandle(shared), id, zero_rtt));
}

rt::Task<QuicConnectionError> closed_wait(std::shared_ptr<ConnectionShared> shared) {
    // The error check and the subscription share one lock hold, so a close cannot slip between
    // them. The block ends before the wait, since the closing side needs the same lock.
    std::optional<rt::Notify::Subscription> wait;
    {
        auto locked = shared->lock();
        if (locked->error) co_return *locked->error;
        wait = shared->signals.closed.subscribe();
    }
    co_await wait->wait();
    auto locked = shared->lock();
    // One wait is enough, without a loop, because the closed signal must come after the terminal
    // error was stored.
    if (!locked->error) invariant_failed("closed without an error");
    co_return *locked->error;
}

rt::Task<std::expected<QuicConnectionHandle, QuicConnectionError>> wait_connected(
    QuicConnectionHandle handle, rt::oneshot::Receiver<bool> connected) {
    (void)co_await connected.receive();
    // The received value is ignored; the shared state decides. An established connection gives its
    // handle even if an error has been set since, and the caller meets that error on later use.
    // The handle held by this task keeps the count above zero during the handshake.
    std::optional<QuicConnectionError> error;
    {
        auto locked = handle.shared().lock();
        if (!locked->established) {
            if (!locked->error) invariant_failed("connected signaled without connection success or error");
            error = *locked->error;
        }
    }
    if (error) co_return std::unexpected(std::move(*error));
    co_return std::move(handle);
}

rt::Task<void> wait_handshake_data(rt::oneshot::Receiver<std::monostate> ready) {
    (void)co_await ready.receive();
}

}  // namespace

void retain_connection_handle(ConnectionShared& shared) {
    // Relaxed order suffices because an increment publishes nothing to other threads; the
    // decrement does the ordering.
    shared.application_handles.fetch_add(1, std::memory_order_relaxed);
}

void release_connection_handle(ConnectionShared& shared) {
    std::uint64_t before = shared.application_handles.load(std::memory_order_relaxed);
    // A failed exchange reloads `before`, so the zero test runs again on each attempt and the
    // count cannot wrap below zero. Going from 3 to 2 returns early below; going from 1 to 0
    // continues to the close.
    do {
        if (before == 0) return;
    } while (!shared.application_handles.compare_exchange_weak(before, before - 1, std::memory_order_acq_rel));
    if (before > 1) return;
    auto locked = shared.lock();
    // Written before the early return, so the record gets the id even when the engine is already
    // closed.
    if (locked->submission_record) locked->submission_record->stable_connection_id = locked->stable_connection_id;
    if (!locked->engine || locked->engine->is_closed()) return;
    locked->engine->close_quic_connection(locked->runtime->clock_now(), VarInt::from_u32(0), SharedBytes{});
    // An earlier error stays, so waiters learn the first cause and not this implicit close.
    if (!locked->error) terminate_connection(shared, *locked, QuicConnectionError::locally_closed());
    locked->wake_connection_driver();
}

QuicConnectionHandle::QuicConnectionHandle(std::shared_ptr<ConnectionShared> shared) : shared_(std::move(shared)) {
    retain_connection_handle(*shared_);
}

// A moved-from handle is empty, so copying or destroying it leaves the count alone. A move hands
// its share over without touching the count.
QuicConnectionHandle::QuicConnectionHandle(const QuicConnectionHandle& other) : shared_(other.shared_) {
    if (shared_) retain_connection_handle(*shared_);
}

QuicConnectionHandle::~QuicConnectionHandle() {
    if (shared_) release_connection_handle(*shared_);
}

rt::Task<std::expected<SendStreamHandle, QuicConnectionError>> QuicConnectionHandle::open_uni_stream() const {
    return open_uni(shared_);
}

std::optional<std::expected<SendStreamHandle, QuicConnectionError>> QuicConnectionHandle::try_open_uni_stream() const {
    // Passing no `wait` leaves no subscription behind, so this can be called repeatedly.
    auto taken = try_take(*shared_, Dir::Uni, false, nullptr);
    if (!taken) return std::nullopt;
    if (!*taken) return std::unexpected(taken->error());
    return SendStreamHandle(QuicConnectionHandle(shared_), (*taken)->first, (*taken)->second);
}

rt::Task<std::expected<BiStream, QuicConnectionError>> QuicConnectionHandle::open_bi_stream() const {
    return take_bi(shared_, false);
}

rt::Task<std::expected<RecvStreamHandle, QuicConnectionError>> QuicConnectionHandle::accept_uni_stream() const {
    return accept_uni(shared_);
}

rt::Task<std::expected<BiStream, QuicConnectionError>> QuicConnectionHandle::accept_bi_stream() const {
    return take_bi(shared_, true);
}

void QuicConnectionHandle::close_connection(VarInt error_code, std::span<const std::uint8_t> reason) const {
    auto locked = shared_->lock();
    // The reason is copied, so the caller's bytes need to last only for this call.
    locked->engine->close_quic_connection(locked->runtime->clock_now(), error_code, SharedBytes::copy_of(reason));
    // Unlike the release of the last handle, an explicit close replaces an error already set.
    terminate_connection(*shared_, *locked, QuicConnectionError::locally_closed());
    locked->wake_connection_driver();
}

std::optional<QuicConnectionError> QuicConnectionHandle::connection_close_reason() const {
    // The flag lets a live connection be answered without the lock; the error itself is read only
    // under it.
    if (!shared_->terminated.load(std::memory_order_acquire)) return std::nullopt;
    auto locked = shared_->lock();
    return locked->error;
}

rt::Task<QuicConnectionError> QuicConnectionHandle::connection_closed_wait() const {
    return closed_wait(shared_);
}

rt::Notify::Subscription QuicConnectionHandle::connection_closed_subscription() const {
    // Taken without the lock and without looking at the error, so a close that came earlier shows
    // only in connection_close_reason.
    return shared_->signals.closed.subscribe();
}

ConnectionCounters QuicConnectionHandle::connection_stats() const {
    auto locked = shared_->lock();
    return locked->engine->connection_stats_snapshot();
}

asio::ip::udp::endpoint QuicConnectionHandle::connection_remote_address() const {
    auto locked = shared_->lock();
    return locked->engine->path().remote;
}

std::optional<HandshakeData> QuicConnectionHandle::connection_handshake_data() const {
    auto locked = shared_->lock();
    return locked->engine->tls().negotiated_handshake_data();
}

std::expected<void, ExportError> QuicConnectionHandle::export_connection_keying_material(
    std::span<std::uint8_t> out, std::span<const std::uint8_t> label, std::span<const std::uint8_t> context) const {
    auto locked = shared_->lock();
    return locked->engine->tls().export_keying_material(out, label, context);
}

std::optional<SendAdmissionSnapshot> QuicConnectionHandle::send_admission_snapshot() const {
    auto locked = shared_->lock();
    // The snapshot is consistent when computed but may be outdated once the lock is released.
    return compute_send_admission_snapshot(*locked->engine, locked->engine->stream_hooks());
}

std::expected<void, StreamAdmissionError> QuicConnectionHandle::activate_pacing_admission() const {
    auto locked = shared_->lock();
    return pacing_admission_state(*locked->engine, locked->engine->stream_hooks());
}

std::optional<streams::CompletionRecord> QuicConnectionHandle::take_transmission_completion(
    std::uint64_t registration) const {
    auto locked = shared_->lock();
    return locked->engine->stream_hooks().completion().take_completion_record(registration);
}

rt::Task<std::expected<QuicConnectionHandle, QuicConnectionError>> ConnectingFuture::connected() && {
    // The check runs when the method is called, not when the task is awaited.
    if (!handle_) invariant_failed("connecting future completed twice");
    QuicConnectionHandle handle = std::move(*handle_);
    // Moving out of the optional leaves it engaged with an empty handle. The reset is what makes a
    // second call fail the check above, and `handle()` must not be used afterwards.
    handle_.reset();
    return wait_connected(std::move(handle), std::move(connected_));
}

rt::Task<void> ConnectingFuture::handshake_data_ready() {
    // Completion carries no verdict, since the received value is dropped; success or failure comes
    // from `connected`.
    return wait_handshake_data(std::move(handshake_data_ready_));
}

}  // namespace korvane::quic::driver
