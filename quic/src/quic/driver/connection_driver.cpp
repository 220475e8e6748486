#include "quic/driver/connection_driver.hpp"

#include <cerrno>

#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "quic/coding/invariant.hpp"
#include "quic/connection/connection_admission.hpp"
#include "quic/driver/stable_connection_id.hpp"
#include "quic/driver/stream_handles.hpp"
#include "quic/protocol/protocol_constants.hpp"

namespace korvane::quic::driver {

namespace logging = platform::logging;
using logging::field;

namespace {

class SocketPort final : public DatagramPort {
public:
    explicit SocketPort(std::shared_ptr<runtime::UdpSocket> socket)
        : socket_(std::move(socket)), poller_(socket_->create_writability_poller()) {}

    std::size_t max_batch_datagrams() const override { return socket_->max_batch_datagrams(); }
    runtime::Poll<runtime::IoResult<void>> poll_socket_writable(const runtime::Waker& waker) override {
        return poller_.poll_socket_writable(waker);
    }
    runtime::IoResult<std::size_t> submit_datagrams(const udp::UdpTransmit& transmit) override {
        return socket_->submit_datagrams(transmit);
    }

private:
    std::shared_ptr<runtime::UdpSocket> socket_;
    runtime::WritabilityPoller poller_;
};

bool would_block(const std::error_code& error) {
    return error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again;
}

std::size_t datagrams_in(std::size_t bytes, const std::optional<std::size_t>& segment_size) {
    if (!segment_size || *segment_size == 0) return 1;
    return (bytes + *segment_size - 1) / *segment_size;
}

// Send errors that lose only the datagrams at hand.
bool discardable(const std::error_code& error, const PendingTransmit& pending) {
    const auto& segment = pending.transmit.segment_size;
    if (error.value() == EMSGSIZE && error.category() == std::system_category() &&
        (!segment || pending.unsent() <= *segment))
        return true;
    return error == std::errc::connection_refused || error == std::errc::connection_reset ||
           error == std::errc::host_unreachable || error == std::errc::network_unreachable;
}

void refresh_trace(ConnectionState& state) {
    if (state.controller_trace.mode != ControllerTrace::Mode::Disabled)
        refresh_controller_trace(state.controller_trace, *state.engine);
}

void note_discarded(ConnectionState& state, const PendingTransmit& pending) {
    if (state.submission_record) state.submission_record->note_transmit_discarded(pending);
}

void log_discard(ConnectionState& state, const std::error_code& error, std::size_t bytes, Instant now) {
    if (state.send_error_logged_at) {
        const std::uint64_t elapsed = (now - *state.send_error_logged_at).as_nanos_saturating() / 1'000'000'000;
        if (elapsed < kDiscardLogIntervalSeconds) return;
    }
    KLOG_DEBUG(kConnectionTarget, "UDP datagrams discarded after local send error", field("error", error.message()),
               field("bytes", bytes));
    state.send_error_logged_at = now;
}

// Timer phase: true when it asks to keep going.
bool run_timer_phase(ConnectionState& state, const runtime::Waker& waker) {
    const auto deadline = state.engine->next_connection_timeout();
    if (!deadline) {
        state.armed_deadline.reset();
        return false;
    }
    const Instant now = state.runtime->clock_now();
    if (*deadline <= now) {
        state.engine->handle_connection_timeout(now);
        refresh_trace(state);
        state.armed_deadline.reset();
        return true;
    }
    if (state.runtime_timer) {
        if (!state.armed_deadline || *state.armed_deadline != *deadline) state.runtime_timer->rearm_timer(*deadline);
    } else {
        state.runtime_timer = state.runtime->create_timer(*deadline);
    }
    state.armed_deadline = *deadline;
    if (state.runtime_timer->poll_timer(waker) == runtime::TimerPoll::Fired) {
        state.engine->handle_connection_timeout(state.runtime->clock_now());
        refresh_trace(state);
        state.armed_deadline.reset();
        return true;
    }
    return false;
}

void wake_writers_and_readers(ConnectionState& state) {
    for (auto& [id, registration] : state.writer_registrations)
        if (registration.waker) registration.waker->wake();
    state.writer_registrations.clear();
    for (auto& [id, waker] : state.blocked_readers)
        waker.wake();
    state.blocked_readers.clear();
}

void notify_stop_waiters(ConnectionState& state) {
    for (auto& [id, notify] : state.stop_waiters)
        notify.notify_waiters();
    state.stop_waiters.clear();
}

void on_stream_notice(ConnectionShared& shared, ConnectionState& state, const streams::StreamNotice& notice) {
    using Kind = streams::StreamNotice::Kind;
    const auto finished = [&] {
        if (auto found = state.stop_waiters.find(notice.id.value()); found != state.stop_waiters.end()) {
            found->second.notify_waiters();
            state.stop_waiters.erase(found);
        }
    };
    const auto writable = [&] {
        if (auto waker = take_writable_stream_waker(state, notice.id)) waker->wake();
    };
    switch (notice.kind) {
        case Kind::Opened:
            (notice.dir == Dir::Bi ? shared.signals.incoming_bi : shared.signals.incoming_uni).notify_waiters();
            break;
        case Kind::Readable:
            if (auto found = state.blocked_readers.find(notice.id.value()); found != state.blocked_readers.end()) {
                auto waker = std::move(found->second);
                state.blocked_readers.erase(found);
                waker.wake();
            }
            break;
        case Kind::Writable: writable(); break;
        case Kind::Finished: finished(); break;
        case Kind::Stopped:
            finished();
            writable();
            break;
        case Kind::Available:
            (notice.dir == Dir::Bi ? shared.signals.open_bi : shared.signals.open_uni).notify_waiters();
            break;
    }
}

}  // namespace

std::unique_ptr<DatagramPort> socket_port(std::shared_ptr<runtime::UdpSocket> socket) {
    return std::make_unique<SocketPort>(std::move(socket));
}

LockedState::LockedState(ConnectionShared& shared) : shared_(&shared), state_(&shared.state_) {
    shared.mutex_.lock();
}

LockedState::~LockedState() {
    if (held_) shared_->mutex_.unlock();
}

void LockedState::unlock() {
    if (!held_) return;
    held_ = false;
    shared_->mutex_.unlock();
}

ConnectionShared::~ConnectionShared() {
    retire_connection_io(state_);
    if (state_.submission_record) emit_submission_record(*state_.submission_record);
}

void terminate_connection(ConnectionShared& shared, ConnectionState& state, QuicConnectionError error) {
    state.error = std::move(error);
    shared.terminated.store(true, std::memory_order_release);
    if (auto ready = std::exchange(state.handshake_data_ready, std::nullopt)) (void)std::move(*ready).send({});
    wake_writers_and_readers(state);
    shared.signals.open_uni.notify_waiters();
    shared.signals.open_bi.notify_waiters();
    shared.signals.incoming_uni.notify_waiters();
    shared.signals.incoming_bi.notify_waiters();
    shared.signals.datagram_arrival.notify_waiters();
    shared.signals.datagram_space.notify_waiters();
    if (auto connected = std::exchange(state.connected, std::nullopt)) (void)std::move(*connected).send(false);
    notify_stop_waiters(state);
    shared.signals.closed.notify_waiters();
}

void dispatch_application_events(ConnectionShared& shared, ConnectionState& state) {
    while (auto event = state.engine->poll_application_event()) {
        if (std::holds_alternative<HandshakeDataAvailable>(*event)) {
            if (auto ready = std::exchange(state.handshake_data_ready, std::nullopt)) (void)std::move(*ready).send({});
        } else if (std::holds_alternative<HandshakeComplete>(*event)) {
            state.established = true;
            const bool accepted = state.engine->tls().zero_rtt_accepted().value_or(false);
            if (auto connected = std::exchange(state.connected, std::nullopt))
                (void)std::move(*connected).send(accepted);
            if (state.engine->side() == Side::Client && !accepted) {
                wake_writers_and_readers(state);
                notify_stop_waiters(state);
            }
        } else if (auto* terminated = std::get_if<ConnectionTerminated>(&*event)) {
            terminate_connection(shared, state, std::move(terminated->error));
        } else if (auto* activity = std::get_if<StreamActivity>(&*event)) {
            on_stream_notice(shared, state, activity->notice);
        } else if (std::holds_alternative<DatagramArrived>(*event)) {
            shared.signals.datagram_arrival.notify_waiters();
        } else if (std::holds_alternative<DatagramSpaceFreed>(*event)) {
            shared.signals.datagram_space.notify_waiters();
        }
    }
}

void retire_connection_io(ConnectionState& state) {
    if (state.event_inbox) {
        state.event_inbox->close();
        while (state.event_inbox->try_receive()) {
        }
        state.event_inbox.reset();
    }
    if (auto pending = std::exchange(state.pending_transmit, std::nullopt)) {
        if (state.submission_record) state.submission_record->note_transmit_retired(*pending);
    }
    OutputBuffer().swap(state.datagram_buffer);
    if (auto outbox = std::exchange(state.endpoint_outbox, std::nullopt))
        (void)outbox->send(EndpointEventMessage{state.connection_id, ConnectionDrained{}});
}

TransmitOutcome run_transmit_phase(ConnectionState& state, const runtime::Waker& waker) {
    const Instant now = state.runtime->clock_now();
    const std::size_t max_datagrams = std::min(state.port->max_batch_datagrams(), kTransmitSegmentCap);
    TransmitOutcome outcome;
    EngineStreamHooks& hooks = state.engine->stream_hooks();
    for (;;) {
        PendingTransmit pending;
        if (state.pending_transmit) {
            pending = *std::exchange(state.pending_transmit, std::nullopt);
        } else {
            state.datagram_buffer.clear();
            state.datagram_buffer.reserve(state.engine->path().mtu());
            auto transmit = state.engine->poll_transmit_packets(now, max_datagrams, state.datagram_buffer);
            if (!transmit) return outcome;
            pending = PendingTransmit{*transmit, 0};
            if (state.submission_record) state.submission_record->note_transmit_generated(now, transmit->size);
        }

        auto writable = state.port->poll_socket_writable(waker);
        if (writable.is_pending()) {
            if (state.submission_record) state.submission_record->note_writable_pending();
            advance_pacing_clock(*state.engine, hooks, now);
            state.pending_transmit = pending;
            return outcome;
        }
        if (!writable.value()) {
            note_discarded(state, pending);
            return TransmitOutcome{TransmitOutcome::Kind::Fatal, writable.value().error(), outcome.datagrams};
        }

        const Transmit& transmit = pending.transmit;
        const std::size_t unsent = pending.unsent();
        udp::UdpTransmit submission{
            transmit.destination, transmit.ecn,
            std::span<const std::uint8_t>(state.datagram_buffer.data() + pending.accepted_offset, unsent),
            transmit.segment_size, transmit.src_ip};
        auto accepted = state.port->submit_datagrams(submission);
        if (accepted) {
            const std::size_t n = *accepted;
            const auto& segment = transmit.segment_size;
            const bool valid =
                n >= 1 && n <= unsent && (!segment || *segment != 0) && (n == unsent || (segment && n % *segment == 0));
            if (!valid) {
                note_discarded(state, pending);
                return TransmitOutcome{TransmitOutcome::Kind::Fatal, std::make_error_code(std::errc::invalid_argument),
                                       outcome.datagrams};
            }
            const std::size_t datagrams = datagrams_in(n, segment);
            if (state.submission_record)
                state.submission_record->note_submission_accepted(pending, n, datagrams, state.runtime->clock_now());
            pending.accepted_offset += n;
            if (pending.unsent() > 0) state.pending_transmit = pending;
            outcome.datagrams += datagrams;
        } else if (would_block(accepted.error())) {
            if (state.submission_record) state.submission_record->note_would_block();
            advance_pacing_clock(*state.engine, hooks, now);
            state.pending_transmit = pending;
            continue;
        } else if (discardable(accepted.error(), pending)) {
            log_discard(state, accepted.error(), unsent, now);
            note_discarded(state, pending);
            advance_pacing_clock(*state.engine, hooks, now);
            outcome.datagrams += datagrams_in(unsent, transmit.segment_size);
        } else {
            note_discarded(state, pending);
            return TransmitOutcome{TransmitOutcome::Kind::Fatal, accepted.error(), outcome.datagrams};
        }
        if (outcome.datagrams >= kDatagramBudgetPerPass) {
            outcome.kind = TransmitOutcome::Kind::KeepGoing;
            return outcome;
        }
    }
}

DriveOutcome drive_connection(ConnectionShared& shared, std::span<ConnectionInput> batch) {
    auto locked = shared.lock();
    ConnectionState& state = *locked;
    if (state.driver_finished) return DriveOutcome{DriveOutcome::Kind::Finished, state.finish_error};
    const auto finished = [&state](std::error_code error) {
        state.driver_finished = true;
        state.finish_error = error;
        return DriveOutcome{DriveOutcome::Kind::Finished, error};
    };
    const runtime::Waker& waker = *shared.driver_self_waker;

    if (state.controller_trace.mode == ControllerTrace::Mode::NotStarted) {
        start_controller_trace(state.controller_trace, state.stable_connection_id);
        refresh_controller_trace(state.controller_trace, *state.engine);
    }

    // Endpoint input.
    while (state.event_inbox) {
        auto message = state.event_inbox->try_receive();
        if (message) {
            state.engine->handle_connection_event(std::move(std::get<EngineEvent>(*message).input));
            refresh_trace(state);
            continue;
        }
        if (message.error() == rt::TryRecvError::closed) {
            terminate_connection(
                shared, state,
                QuicConnectionError::transport(TransportError{TransportErrorCode::INTERNAL_ERROR, std::nullopt,
                                                              std::string(kEndpointDroppedReason)}));
            return finished({});
        }
        break;
    }
    if (state.event_inbox) {
        for (ConnectionInput& input : batch) {
            state.engine->handle_connection_event(std::move(input));
            refresh_trace(state);
        }
    }

    const TransmitOutcome transmit = run_transmit_phase(state, waker);
    if (transmit.kind == TransmitOutcome::Kind::Fatal) {
        if (!state.engine->is_closed()) {
            state.engine->close_quic_connection(state.runtime->clock_now(), VarInt::from_u32(0), SharedBytes{});
            // A terminal error already set stays: it says why the
            // connection really ended.
            if (!state.error) terminate_connection(shared, state, QuicConnectionError::locally_closed());
            state.wake_connection_driver();
        }
        dispatch_application_events(shared, state);
        retire_connection_io(state);
        return finished(transmit.error);
    }

    const bool timer_keep_going = run_timer_phase(state, waker);

    while (auto update = state.engine->poll_endpoint_event()) {
        if (is_connection_drained(*update)) {
            retire_connection_io(state);
        } else if (state.endpoint_outbox) {
            (void)state.endpoint_outbox->send(EndpointEventMessage{state.connection_id, std::move(*update)});
        }
    }

    dispatch_application_events(shared, state);

    std::optional<runtime::Waker> admitted_writer;
    EngineStreamHooks& hooks = state.engine->stream_hooks();
    if (auto admitted = admit_pending_stream_data(*state.engine, hooks, state.engine->streams()))
        admitted_writer = take_writable_stream_waker(state, StreamId{*admitted});
    const bool admissible = has_admissible_stream_data(*state.engine, hooks);

    if (state.engine->is_drained()) {
        if (!state.error) invariant_failed("drained connections always have an error");
        return finished({});
    }

    state.driver_waker = waker;
    locked.unlock();
    if (admitted_writer) admitted_writer->wake();
    const bool keep_going = transmit.kind == TransmitOutcome::Kind::KeepGoing || timer_keep_going || admissible;
    return DriveOutcome{keep_going ? DriveOutcome::Kind::KeepGoing : DriveOutcome::Kind::Pending, {}};
}

void drive_connection_after_batch(ConnectionShared& shared, std::span<ConnectionInput> batch) {
    const DriveOutcome outcome = drive_connection(shared, batch);
    // The task ends (and reports a socket error) on its own next pass.
    if (outcome.kind != DriveOutcome::Kind::Pending) shared.driver_self_waker->wake();
}

rt::Task<void> run_connection_driver(std::shared_ptr<ConnectionShared> shared) {
    for (;;) {
        const DriveOutcome outcome = drive_connection(*shared);
        if (outcome.kind == DriveOutcome::Kind::Finished) {
            if (outcome.io_error)
                KLOG_ERROR(kConnectionTarget, std::string("I/O error: ") + outcome.io_error.message(),
                           field("stable_connection_id", shared->stable_connection_id));
            co_return;
        }
        if (outcome.kind == DriveOutcome::Kind::KeepGoing) {
            co_await rt::yield_now();
        } else {
            co_await shared->driver_notify.notified();
        }
    }
}

std::shared_ptr<ConnectionShared> new_connection_shared(
    ConnectionIndex connection_id, std::unique_ptr<QuicConnection> engine,
    std::optional<EndpointOutbox> endpoint_outbox, std::optional<rt::mpsc::Receiver<EndpointMessage>> event_inbox,
    std::unique_ptr<DatagramPort> port, std::shared_ptr<runtime::RuntimeBinding> runtime, rt::Notify driver_notify) {
    auto shared = std::make_shared<ConnectionShared>();
    shared->driver_notify = std::move(driver_notify);
    shared->driver_self_waker.emplace(runtime::Waker::for_notify(shared->driver_notify));
    shared->stable_connection_id = next_stable_connection_id();
    auto locked = shared->lock();
    ConnectionState& state = *locked;
    state.submission_record = new_submission_record(*engine);
    state.controller_trace = new_controller_trace(*engine);
    state.engine = std::move(engine);
    state.connection_id = connection_id;
    state.stable_connection_id = shared->stable_connection_id;
    state.endpoint_outbox = std::move(endpoint_outbox);
    state.event_inbox = std::move(event_inbox);
    state.port = std::move(port);
    state.runtime = std::move(runtime);
    return shared;
}

ConnectingFuture start_connection(ConnectionIndex connection_id, std::unique_ptr<QuicConnection> engine,
                                  EndpointOutbox endpoint_outbox, rt::mpsc::Receiver<EndpointMessage> event_inbox,
                                  std::unique_ptr<DatagramPort> port, std::shared_ptr<runtime::RuntimeBinding> runtime,
                                  rt::Notify driver_notify) {
    auto [ready_sender, ready_receiver] = rt::oneshot::channel<std::monostate>();
    auto [connected_sender, connected_receiver] = rt::oneshot::channel<bool>();
    auto binding = runtime;
    auto shared =
        new_connection_shared(connection_id, std::move(engine), std::move(endpoint_outbox), std::move(event_inbox),
                              std::move(port), std::move(runtime), std::move(driver_notify));
    {
        auto locked = shared->lock();
        locked->handshake_data_ready.emplace(std::move(ready_sender));
        locked->connected.emplace(std::move(connected_sender));
    }
    QuicConnectionHandle first(shared);
    binding->spawn_task(run_connection_driver(std::move(shared)));
    return ConnectingFuture(std::move(first), std::move(ready_receiver), std::move(connected_receiver));
}

}  // namespace korvane::quic::driver
