#include "corvat/network/receiver/relay_receiver.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <utility>
#include <variant>

#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/receiver/diagnostics/stream_diagnostics.hpp"
#include "corvat/network/receiver/live/staging/live_receive_staging.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task_set.hpp"
#include "quic/coding/recycling_allocator.hpp"
#include "quic/driver/stream_handles.hpp"
#include "relay/metrics/relay_metrics.hpp"
#include "relay/metrics/send_phase.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/wire/recycled_buffers.hpp"
#include "relay/wire/stream_batch.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::network::receiver {
namespace {

namespace rt = platform::runtime;
namespace metrics = relay::metrics;
using quic::driver::RecvStreamHandle;
using quic::driver::SendStreamHandle;
using Timer = std::optional<metrics::ReceivePhaseTimer>;

constexpr std::size_t kItemsCounted = 0;
constexpr std::size_t kBytesCounted = 1;

Timer begin_timer(metrics::ReceivePhase phase, std::uint64_t items = 0, std::uint64_t bytes = 0) {
    auto timer = metrics::relay_metrics().begin_receive_phase(static_cast<std::uint8_t>(phase));
    if (timer) {
        if (items) timer->add(kItemsCounted, items);
        if (bytes) timer->add(kBytesCounted, bytes);
    }
    return timer;
}

void finish(Timer& timer, bool failed) {
    if (timer) timer->finish(failed ? metrics::PhaseOutcome::failed : metrics::PhaseOutcome::succeeded);
    timer.reset();
}

// A stream the relay opened, with what travels with it to its reader.
struct AcceptedStream {
    RecvStreamHandle receive;
    std::unique_ptr<SendStreamHandle> send;  // a bidirectional stream's
    rt::SemaphorePermit permit;
    std::optional<StreamTrace> trace;
    Timer until_reader_start;
    Timer until_read_end;
};

struct ReceivedStream {
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<SendStreamHandle> send_half;
    rt::SemaphorePermit permit;
    std::optional<StreamTrace> trace;
    // From the read's end until the content was handed on.
    Timer until_classified;
};

using ReadOutcome = std::expected<ReceivedStream, IncomingStreamError>;

// What an acceptor hands the receiver: a stream with its permit, or none
// once accepting failed. One is made for every stream, from the recycled
// nodes of the runtime's threads.
using AcceptItem = quic::RecycledPtr<AcceptedStream>;
using AcceptSender = rt::mpsc::Sender<AcceptItem>;

// The next stream of one kind, then one permit for it, over and over. A
// stream is taken only by a wait nobody cancels, so none is ever lost; no
// stream is read before it holds a permit, and while it waits for the
// receiver it keeps it.
rt::Task<void> accept_relay_streams(rt::Semaphore permits, quic::driver::QuicConnectionHandle connection,
                                    bool bidirectional, AcceptSender accepted) {
    for (;;) {
        std::optional<RecvStreamHandle> receive;
        std::unique_ptr<SendStreamHandle> send;
        if (bidirectional) {
            auto accepting = connection.accept_bi_stream();
            auto stream = co_await std::move(accepting);
            if (!stream) break;
            send = std::make_unique<SendStreamHandle>(std::move(stream->first));
            receive.emplace(std::move(stream->second));
        } else {
            auto accepting = connection.accept_uni_stream();
            auto stream = co_await std::move(accepting);
            if (!stream) break;
            receive.emplace(std::move(*stream));
        }
        std::optional<rt::SemaphorePermit> permit;
        if (auto ready = permits.try_acquire()) {
            permit = std::move(*ready);
        } else {
            Timer waiting = begin_timer(metrics::ReceivePhase::FrameCapacityWait);
            auto acquiring = permits.acquire();
            auto acquired = co_await std::move(acquiring);
            finish(waiting, !acquired.has_value());
            if (!acquired) break;
            permit = std::move(*acquired);
        }
        auto trace = begin_stream_trace(connection, receive->id().value());
        auto item = quic::make_recycled<AcceptedStream>(AcceptedStream{
            .receive = std::move(*receive),
            .send = std::move(send),
            .permit = std::move(*permit),
            .trace = std::move(trace),
            .until_reader_start = begin_timer(metrics::ReceivePhase::AcceptedStreamToReaderStart, 1),
            .until_read_end = begin_timer(metrics::ReceivePhase::AcceptedStreamToFrameComplete, 1),
        });
        auto sending = accepted.send(std::move(item));
        auto sent = co_await std::move(sending);
        if (!sent) co_return;
    }
    // Accepting failed: the receiver ends.
    static_cast<void>(accepted.try_send(nullptr));
}

// The outcome of a read that ended: the stream's bytes, the read's failure,
// or none when it ran out of time.
ReadOutcome end_read(AcceptedStream& stream,
                     std::optional<std::expected<std::vector<std::uint8_t>, quic::StreamReadToEndError>> read) {
    if (stream.trace) stream.trace->read_completed_trace_us = metrics::packet_trace_now_us();
    const bool read_whole = read && *read;
    finish(stream.until_read_end, !read_whole);
    if (!read) return std::unexpected(IncomingStreamError::ReadTimedOut);
    if (!*read) return std::unexpected(IncomingStreamError::FramingOrSize);
    std::vector<std::uint8_t> bytes = std::move(**read);
    Timer classified = begin_timer(metrics::ReceivePhase::FrameCompleteToClassified, 1, bytes.size());
    return ReceivedStream{
        .bytes = std::move(bytes),
        .send_half = std::move(stream.send),
        .permit = std::move(stream.permit),
        .trace = std::move(stream.trace),
        .until_classified = std::move(classified),
    };
}

// The chunks of a stream the receiver loop reads itself: a stream of a few
// packets. A longer one is read on by a reader task, so that the loop goes
// on accepting while its bytes are gathered.
constexpr std::size_t kChunksReadInLoop = 4;

// Begins the read of an accepted stream: what has arrived goes into
// `assembly`. The outcome when the stream's end is already in, within
// kChunksReadInLoop chunks, which is then taken without a reader of its
// own; none while more must come.
std::optional<ReadOutcome> begin_read(AcceptedStream& stream, quic::driver::StreamAssembly& assembly) {
    if (stream.trace) stream.trace->read_started_trace_us = metrics::packet_trace_now_us();
    stream.until_reader_start.reset();
    auto read = stream.receive.try_read_stream_to_end(assembly, kChunksReadInLoop);
    if (!read) return std::nullopt;
    return end_read(stream, std::move(read));
}

// Reads on from `assembly` a stream still arriving, under the limit. The
// stream is taken as the acceptor made it, so that its record stays out of
// the reader's frame.
rt::Task<ReadOutcome> read_incoming_stream(AcceptItem accepted, quic::driver::StreamAssembly assembly,
                                           std::shared_ptr<rt::Clock> clock) {
    AcceptedStream& stream = *accepted;
    auto reading =
        stream.receive.read_stream_to_end_before(std::move(assembly), *clock, clock->now() + kStreamReadLimit);
    auto read = co_await std::move(reading);
    co_return end_read(stream, std::move(read));
}

// What ended one wait of the receiver.
struct Stop {};
struct DeliveryEnded {
    std::optional<rt::JoinResult<void>> result;
};
struct ReaderEnded {
    std::optional<rt::JoinResult<ReadOutcome>> result;
};
struct StreamAccepted {
    // None once accepting failed.
    AcceptItem stream;
};
using Event = std::variant<Stop, DeliveryEnded, ReaderEnded, StreamAccepted>;
// The close's place among the sources of the receiver's wait.
constexpr std::size_t kClosedSource = 1;

// Tells the receiver, through `closed`, that the connection closed: one
// task for the receiver's lifetime, so its waits need none of their own.
rt::Task<void> watch_connection_closed(quic::driver::QuicConnectionHandle connection, rt::Notify closed) {
    static_cast<void>(co_await connection.connection_closed_wait());
    closed.notify_one();
}

class Receiver {
public:
    explicit Receiver(RelayReceiverInputs in) : in_(std::move(in)) {}

    rt::Task<void> run();

private:
    rt::Task<std::size_t> wait_for_events(const rt::watch::Receiver<bool>& shutdown, bool accepting);
    std::optional<Event> poll_event(const rt::watch::Receiver<bool>& shutdown, bool accepting);
    void handle_reader(NetworkManager& manager, const std::shared_ptr<NetworkManager>& shared,
                       rt::JoinResult<ReadOutcome> result);
    // Classifies a stream read to its end and hands its messages on.
    void handle_read(NetworkManager& manager, const std::shared_ptr<NetworkManager>& shared, ReadOutcome read);
    void end(std::optional<quic::driver::QuicConnectionHandle> connection);

    RelayReceiverInputs in_;
    bool batch_protocol_ = false;
    std::shared_ptr<rt::TaskSet<ReadOutcome>> readers_;
    std::shared_ptr<rt::TaskSet<void>> deliveries_;
    Timer capacity_wait_;
    rt::Semaphore permits_{kMaxStreamTasks};
    std::shared_ptr<rt::mpsc::Receiver<AcceptItem>> accepted_;
    std::shared_ptr<rt::TaskSet<void>> acceptors_;
    // Notified once the connection has closed.
    rt::Notify closed_;
    std::optional<rt::watch::Sender<bool>> connection_stop_;
    std::optional<live::LiveBatchSender> staging_;
    std::shared_ptr<InboundMessagePath> message_path_;
};

rt::Task<void> Receiver::run() {
    std::optional<quic::driver::QuicConnectionHandle> connection;
    {
        const auto manager = in_.manager.lock();
        if (!manager) co_return;
        const auto& transport = in_.relay_connection->channel_view.transport;
        if (transport) connection = transport->connection();
        if (connection) {
            batch_protocol_ = uses_session_batch_protocol(*connection);
            auto [sender, receiver] = rt::mpsc::channel<AcceptItem>(1);
            accepted_ = std::make_shared<rt::mpsc::Receiver<AcceptItem>>(std::move(receiver));
            acceptors_ = std::make_shared<rt::TaskSet<void>>(manager->runtime);
            acceptors_->spawn(accept_relay_streams(permits_, *connection, false, sender));
            acceptors_->spawn(accept_relay_streams(permits_, *connection, true, std::move(sender)));
            acceptors_->spawn(watch_connection_closed(*connection, closed_));
        }
        readers_ = std::make_shared<rt::TaskSet<ReadOutcome>>(manager->runtime);
        deliveries_ = std::make_shared<rt::TaskSet<void>>(manager->runtime);
        auto [stop, stop_seen] = rt::watch::channel(false);
        connection_stop_.emplace(std::move(stop));
        staging_.emplace(live::create_live_receive_staging(manager, stop_seen));
        if (in_.message_path)
            message_path_ = in_.message_path(InboundConnection{in_.relay_connection, connection_stop_->subscribe()});
    }
    // No connection: an accept would fail with "Not connected".
    while (connection) {
        std::optional<rt::watch::Receiver<bool>> subscribed;
        if (const auto manager = in_.manager.lock()) subscribed = manager->shutdown.subscribe();
        if (!subscribed) break;
        rt::watch::Receiver<bool> shutdown = std::move(*subscribed);
        if (shutdown.borrow_and_update()) break;
        const std::size_t tasks = readers_->size() + deliveries_->size();
        if (tasks >= kMaxStreamTasks && !capacity_wait_) {
            capacity_wait_ = begin_timer(metrics::ReceivePhase::ReaderDispatchCapacitySaturated);
        } else if (tasks < kMaxStreamTasks && capacity_wait_) {
            capacity_wait_.reset();
        }

        // The first of the events: one already in is taken without a wait;
        // otherwise the receiver waits on all their sources and looks again.
        const bool accepting = tasks < kMaxStreamTasks;
        std::optional<Event> ready = poll_event(shutdown, accepting);
        while (!ready) {
            auto waiting = wait_for_events(shutdown, accepting);
            // A close that won took the stored wake-up with it.
            if (co_await std::move(waiting) == kClosedSource) {
                ready.emplace(Stop{});
            } else if (std::optional<Event> polled = poll_event(shutdown, accepting)) {
                ready.emplace(std::move(*polled));
            }
        }
        Event event = std::move(*ready);

        if (std::holds_alternative<Stop>(event)) break;
        const auto manager = in_.manager.lock();
        if (!manager) break;
        if (auto* ended = std::get_if<DeliveryEnded>(&event)) {
            if (ended->result && !*ended->result && ended->result->error().is_panic()) {
                post_network_event(
                    *manager, fmt::format("Incoming legacy delivery failed: {}", ended->result->error().message()));
            }
        } else if (auto* reader = std::get_if<ReaderEnded>(&event)) {
            capacity_wait_.reset();
            if (reader->result) handle_reader(*manager, manager, std::move(*reader->result));
        } else if (auto* accepted = std::get_if<StreamAccepted>(&event)) {
            // An accept that fails ends the receiver, without a word.
            if (!accepted->stream) break;
            // The stream's bytes come from the recycled vectors: a stream
            // that yields no routed message gives them back once it is
            // classified.
            quic::driver::StreamAssembly assembly(kMaxStreamBytes, relay::wire::take_recycled_bytes);
            if (std::optional<ReadOutcome> read = begin_read(*accepted->stream, assembly)) {
                handle_read(*manager, manager, std::move(*read));
            } else {
                readers_->spawn(read_incoming_stream(std::move(accepted->stream), std::move(assembly), manager->clock));
            }
        }
    }
    end(std::move(connection));
}

// One wait parked on each source of the five events (the accept only
// while `accepting`); the events are then looked at in a fresh random
// order (`poll_event`), so that none is favoured. A source that lost takes
// nothing, and a stored close passes its wake-up on. The wait is the
// receiver loop's own, not a coroutine of its own, so that a wake-up costs
// no frame beyond the wait's.
rt::Task<std::size_t> Receiver::wait_for_events(const rt::watch::Receiver<bool>& shutdown, bool accepting) {
    return rt::first_of(shutdown.change_source(), closed_.notified_source(), deliveries_->ready_source(),
                        readers_->ready_source(),
                        rt::optional_source(accepting ? std::optional(accepted_->ready_source()) : std::nullopt));
}

std::optional<Event> Receiver::poll_event(const rt::watch::Receiver<bool>& shutdown, bool accepting) {
    thread_local std::minstd_rand shuffler{std::random_device{}()};
    std::array<std::size_t, 5> order{};
    std::iota(order.begin(), order.end(), 0);
    std::ranges::shuffle(order, shuffler);
    for (const std::size_t event : order) {
        switch (event) {
            case 0:
                // A change, or the sender gone.
                if (const auto changed = shutdown.has_changed(); !changed || *changed) return Stop{};
                break;
            case 1:
                if (closed_.try_notified()) return Stop{};
                break;
            case 2:
                if (auto ended = deliveries_->try_join_next()) return DeliveryEnded{std::move(ended)};
                break;
            case 3:
                if (auto ended = readers_->try_join_next()) return ReaderEnded{std::move(ended)};
                break;
            default:
                if (!accepting) break;
                if (auto item = accepted_->try_receive()) {
                    return StreamAccepted{std::move(*item)};
                } else if (item.error() == rt::TryRecvError::closed) {
                    return StreamAccepted{};
                }
                break;
        }
    }
    return std::nullopt;
}

void Receiver::handle_reader(NetworkManager& manager, const std::shared_ptr<NetworkManager>& shared,
                             rt::JoinResult<ReadOutcome> result) {
    if (!result) {
        post_network_event(manager, fmt::format("Incoming stream reader failed: {}", result.error().message()));
        return;
    }
    handle_read(manager, shared, std::move(*result));
}

void Receiver::handle_read(NetworkManager& manager, const std::shared_ptr<NetworkManager>& shared, ReadOutcome read) {
    if (!read) {
        post_network_event(manager, fmt::format("Incoming stream rejected: {}", to_string(read.error())));
        return;
    }
    ReceivedStream stream = std::move(*read);
    const FrameReceive receive{
        .manager = shared,
        .relay_connection = in_.relay_connection,
        .trace = stream.trace ? &*stream.trace : nullptr,
        .staging = &*staging_,
    };
    // The routed messages' views borrow the stream's bytes (and the batch's
    // aligned copy): both go with the messages to the delivery task. A
    // stream that yields none (every session packet: what is staged holds
    // bytes of its own) needs no shared storage.
    const std::span<const std::uint8_t> bytes(stream.bytes);
    std::optional<relay::wire::StreamBatchView> batch;
    std::vector<RoutedMessage> routed;
    if (!batch_protocol_) {
        routed = receive_relay_frame(bytes, receive, std::move(stream.send_half));
    } else {
        auto read = relay::wire::read_stream_batch(bytes);
        if (!read) {
            post_network_event(manager, fmt::format("Incoming stream batch rejected: {}", read.error().message()));
            finish(stream.until_classified, true);
            return;
        }
        if (!*read) {
            routed = receive_relay_frame(bytes, receive, std::move(stream.send_half));
        } else if (stream.send_half) {
            post_network_event(manager, "Incoming stream batch requires unidirectional delivery");
            finish(stream.until_classified, true);
            return;
        } else {
            batch.emplace(std::move(**read));
            routed = receive_stream_batch(*batch, receive);
        }
    }
    stream.until_classified.reset();
    if (routed.empty()) {
        // Nothing that was staged views them.
        relay::wire::recycle_bytes(std::move(stream.bytes));
        return;
    }
    // Moving the vector and the batch keeps the bytes where the views see
    // them.
    struct FrameStorage {
        std::vector<std::uint8_t> bytes;
        std::optional<relay::wire::StreamBatchView> batch;
    };
    auto storage = std::make_shared<FrameStorage>(FrameStorage{std::move(stream.bytes), std::move(batch)});
    for (RoutedMessage& message : routed)
        message.storage = storage;
    deliveries_->spawn(run_inbound_delivery_task(in_.manager, message_path_, std::move(routed)));
}

void Receiver::end(std::optional<quic::driver::QuicConnectionHandle> connection) {
    connection_stop_.reset();
    staging_.reset();
    message_path_.reset();
    permits_.close();
    if (acceptors_) acceptors_->abort_all();
    acceptors_.reset();
    accepted_.reset();
    capacity_wait_.reset();
    // Aborts what still runs in them.
    deliveries_->abort_all();
    readers_->abort_all();
    deliveries_.reset();
    readers_.reset();

    bool closed_locally = false;
    if (connection) {
        const auto terminal = connection->connection_close_reason();
        closed_locally = terminal && terminal->kind() == quic::QuicConnectionError::Kind::LocallyClosed;
        connection.reset();
    }
    if (const auto& transport = in_.relay_connection->channel_view.transport) transport->close();
    const auto manager = in_.manager.lock();
    if (manager && in_.on_disconnect) in_.on_disconnect(*manager, in_.relay_connection, in_.names, closed_locally);
}

}  // namespace

std::string_view to_string(IncomingStreamError error) {
    switch (error) {
        case IncomingStreamError::FramingOrSize: return "stream framing or size limit failed";
        case IncomingStreamError::ReadTimedOut: return "stream read timed out";
    }
    return "stream framing or size limit failed";
}

bool uses_session_batch_protocol(const quic::driver::QuicConnectionHandle& connection) {
    const auto data = connection.connection_handshake_data();
    if (!data || !data->protocol) return false;
    const std::vector<std::uint8_t>& protocol = *data->protocol;
    const std::string_view batch = relay::protocol::kSessionBatchAlpn;
    return std::ranges::equal(protocol, batch,
                              [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

rt::Task<void> run_relay_receiver(RelayReceiverInputs inputs) {
    Receiver receiver(std::move(inputs));
    auto running = receiver.run();
    co_await std::move(running);
}

rt::Task<void> run_inbound_delivery_task(std::weak_ptr<NetworkManager> manager,
                                         std::shared_ptr<InboundMessagePath> path,
                                         std::vector<RoutedMessage> messages) {
    std::optional<rt::watch::Receiver<bool>> shutdown;
    {
        const auto strong = manager.lock();
        if (!strong) co_return;
        shutdown = strong->shutdown.subscribe();
    }
    if (shutdown->borrow_and_update() || !path) co_return;
    auto deliver = [&]() -> rt::Task<void> {
        auto strong = manager.lock();
        if (!strong) co_return;
        auto delivering = path->deliver(std::move(strong), std::move(messages));
        co_await std::move(delivering);
    };
    auto stop = [&]() -> rt::Task<void> { static_cast<void>(co_await shutdown->changed()); };
    auto either = rt::select(deliver(), stop());
    co_await std::move(either);
}

}  // namespace korvane::corvat::network::receiver
