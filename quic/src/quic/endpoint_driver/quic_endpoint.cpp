#include "quic/endpoint_driver/quic_endpoint.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "quic/coding/invariant.hpp"
#include "quic/udp/datagrams.hpp"

namespace korvane::quic::endpoint_driver {

namespace rt = platform::runtime;
using platform::logging::field;

namespace {

bool connection_reset(const std::error_code& error) {
    return error == std::errc::connection_reset;
}

driver::InboxSender& sender_of(EndpointState& state, std::size_t index) {
    auto found = state.connection_senders.find(index);
    if (found == state.connection_senders.end()) invariant_failed("no event sender for a connection the engine names");
    return found->second;
}

// Keeps a received datagram for a connection's driver, which takes the
// whole receive call's batch in one pass once it is routed
// (`drive_batch_receivers`) and acknowledges it with one ACK. The connection
// must be registered.
void deliver_in_batch(EndpointState& state, ConnectionIndex index, ConnectionInput input) {
    auto& receivers = state.batch_receivers;
    const auto in_use = receivers.begin() + static_cast<std::ptrdiff_t>(state.batch_receiver_count);
    auto found = std::find_if(receivers.begin(), in_use,
                              [&](const EndpointState::BatchReceiver& r) { return r.index == index.value; });
    if (found == in_use) {
        (void)sender_of(state, index.value);
        if (state.batch_receiver_count == receivers.size()) receivers.emplace_back();
        found = receivers.begin() + static_cast<std::ptrdiff_t>(state.batch_receiver_count++);
        found->index = index.value;
    }
    found->inputs.push_back(std::move(input));
}

// Runs the pass of each connection that took datagrams here, on this task,
// with its datagrams. A connection without a driver of this endpoint's has
// them queued in its inbox and its task woken, and one that stopped
// receiving ignores them.
void drive_batch_receivers(EndpointState& state) {
    for (std::size_t i = 0; i < state.batch_receiver_count; ++i) {
        EndpointState::BatchReceiver& receiver = state.batch_receivers[i];
        std::shared_ptr<driver::ConnectionShared> shared;
        if (const auto found = state.connection_drivers.find(receiver.index); found != state.connection_drivers.end())
            shared = found->second.lock();
        if (shared) {
            driver::drive_connection_after_batch(*shared, receiver.inputs);
        } else {
            driver::InboxSender& sender = sender_of(state, receiver.index);
            for (ConnectionInput& input : receiver.inputs)
                (void)sender.send_unwoken(driver::EngineEvent{std::move(input)});
            sender.wake();
        }
        receiver.inputs.clear();
    }
    state.batch_receiver_count = 0;
}

// Receives until the socket has nothing more or the limiter's budget is
// spent (then true: more to do).
runtime::IoResult<bool> receive_from_socket(EndpointState& state, Instant now, const runtime::Waker& waker) {
    const std::size_t chunk = state.receive_buffer.size() / kReceiveChunks;
    if (chunk == 0) invariant_failed("chunk size must be non-zero");
    std::array<std::span<std::uint8_t>, kReceiveChunks> buffers;
    std::array<udp::ReceiveMeta, kReceiveChunks> meta{};
    const auto clock = [&state] { return state.runtime->clock_now(); };
    OutputBuffer answer;
    for (;;) {
        for (std::size_t i = 0; i < kReceiveChunks; ++i) {
            auto& area = state.receive_areas[i];
            if (!area) area = state.receive_area_pool.take_free(chunk);
            buffers[i] = area ? std::span<std::uint8_t>(*area)
                              : std::span<std::uint8_t>(state.receive_buffer).subspan(i * chunk, chunk);
        }
        auto received = state.socket->receive_datagrams(waker, buffers, meta);
        if (received.is_pending()) return false;
        if (!received.value()) {
            if (connection_reset(received.value().error())) continue;
            return std::unexpected(received.value().error());
        }
        const std::size_t messages = *received.value();
        state.receive_limiter.record_work(messages);
        for (std::size_t m = 0; m < messages; ++m) {
            const udp::ReceiveMeta& message = meta[m];
            const std::size_t stride = message.stride == 0 ? message.len : message.stride;
            // The views of this message hold its area from here on; the
            // pool hands it out again once the last of them goes.
            const std::shared_ptr<std::vector<std::uint8_t>> area = std::move(state.receive_areas[m]);
            for (std::size_t at = 0; at < message.len; at += stride) {
                const std::size_t length = std::min(stride, message.len - at);
                PacketBytes datagram =
                    area ? PacketBytes(area, at, length) : state.receive_pool.copy_in(buffers[m].subspan(at, length));
                answer.clear();
                auto outcome = state.engine->handle_endpoint_datagram(now, message.source, message.dst_ip, message.ecn,
                                                                      std::move(datagram), answer);
                if (!outcome) continue;
                if (auto* routed = std::get_if<ForConnection>(&*outcome)) {
                    deliver_in_batch(state, routed->index, std::move(routed->event));
                } else if (auto* reply = std::get_if<Reply>(&*outcome)) {
                    const Transmit& transmit = reply->transmit;
                    const udp::UdpTransmit send{transmit.destination, transmit.ecn,
                                                std::span<const std::uint8_t>(answer.data(), transmit.size),
                                                transmit.segment_size, transmit.src_ip};
                    (void)state.socket->send_datagram_now(send);
                } else if (auto* incoming = std::get_if<NewIncoming>(&*outcome)) {
                    // A client endpoint accepts no connection.
                    state.engine->ignore(std::move(incoming->incoming));
                }
            }
        }
        drive_batch_receivers(state);
        if (!state.receive_limiter.allow_work(clock)) return true;
    }
}

// Hands connections' events to the engine endpoint; true when it stopped at
// its bound with more queued.
bool handle_endpoint_events(EndpointState& state) {
    for (std::size_t handled = 0; handled < kEndpointEventsPerPass; ++handled) {
        auto next = state.endpoint_events->try_receive();
        if (!next) return false;
        auto [index, update] = std::move(*next);
        const bool drained = is_connection_drained(update);
        if (drained) {
            state.connection_senders.erase(index.value);
            state.connection_drivers.erase(index.value);
        }
        auto input = state.engine->handle_endpoint_event(index, std::move(update));
        if (!input) continue;
        if (auto found = state.connection_senders.find(index.value); found != state.connection_senders.end())
            (void)found->second.send(driver::EngineEvent{std::move(*input)});
    }
    return true;
}

// Runs stop_endpoint_driver when the driver task ends, however it ends.
struct DriverEnd {
    std::shared_ptr<EndpointShared> shared;
    explicit DriverEnd(std::shared_ptr<EndpointShared> s) : shared(std::move(s)) {}
    DriverEnd(const DriverEnd&) = delete;
    DriverEnd& operator=(const DriverEnd&) = delete;
    ~DriverEnd() { stop_endpoint_driver(*shared); }
};

}  // namespace

runtime::IoResult<QuicEndpoint> QuicEndpoint::create_endpoint(std::shared_ptr<const EndpointSettings> settings,
                                                              int socket_fd,
                                                              std::shared_ptr<runtime::RuntimeBinding> runtime,
                                                              std::shared_ptr<udp::SocketOps> ops) {
    auto socket = runtime->wrap_udp_socket(socket_fd, std::move(ops));
    if (!socket) return std::unexpected(socket.error());
    auto local = (*socket)->local_address();
    if (!local) return std::unexpected(local.error());

    auto shared = std::make_shared<EndpointShared>();
    EndpointState& state = shared->state;
    const std::size_t payload = std::min<std::size_t>(settings->max_udp_payload, kMaxReceiveDatagram);
    state.engine = new_endpoint(std::move(settings), nullptr, !(*socket)->may_fragment());
    auto [sender, receiver] = rt::mpsc::unbounded_channel<driver::EndpointEventMessage>();
    state.endpoint_events.emplace(std::move(receiver));
    state.endpoint_event_sender.emplace(std::move(sender), shared->driver_self_waker);
    state.receive_buffer.assign(kReceiveChunks * payload * (*socket)->max_receive_segments(), 0);
    state.ipv6 = local->address().is_v6();
    state.socket = std::move(*socket);
    state.runtime = runtime;
    runtime->spawn_task(run_endpoint_driver(shared));
    return QuicEndpoint(std::move(shared), std::move(runtime));
}

QuicEndpoint::QuicEndpoint(const QuicEndpoint& other)
    : shared_(other.shared_), runtime_(other.runtime_), default_client_config_(other.default_client_config_) {
    shared_->reference_count.fetch_add(1, std::memory_order_relaxed);
}

QuicEndpoint::~QuicEndpoint() {
    if (shared_) release_endpoint_reference(*shared_);
}

std::expected<driver::ConnectingFuture, QuicConnectError> QuicEndpoint::connect_with_config(
    const asio::ip::udp::endpoint& remote, std::string_view server_name) const {
    if (!default_client_config_) return std::unexpected(QuicConnectError::no_default_client_config());
    std::lock_guard lock(shared_->mutex);
    EndpointState& state = shared_->state;
    if (state.driver_lost) return std::unexpected(QuicConnectError::endpoint_stopping());
    asio::ip::udp::endpoint target = remote;
    if (remote.address().is_v6() && !state.ipv6)
        return std::unexpected(QuicConnectError::invalid_remote_address(udp::socket_address_text(remote)));
    if (remote.address().is_v4() && state.ipv6) {
        const auto mapped = asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4());
        target = asio::ip::udp::endpoint(mapped, remote.port());
    }
    auto connected =
        state.engine->connect_endpoint(state.runtime->clock_now(), *default_client_config_, target, server_name);
    if (!connected) return std::unexpected(connected.error());
    auto [index, engine] = std::move(*connected);
    // register_new_connection
    auto [inbox_sender, inbox] = rt::mpsc::unbounded_channel<driver::EndpointMessage>();
    rt::Notify connection_notify;
    state.connection_senders.insert_or_assign(
        index.value, driver::InboxSender(std::move(inbox_sender), runtime::Waker::for_notify(connection_notify)));
    auto connecting =
        driver::start_connection(index, std::move(engine), *state.endpoint_event_sender, std::move(inbox),
                                 driver::socket_port(state.socket), state.runtime, std::move(connection_notify));
    state.connection_drivers.insert_or_assign(index.value, connecting.handle().shared_block());
    return connecting;
}

runtime::IoResult<asio::ip::udp::endpoint> QuicEndpoint::endpoint_local_address() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.socket->local_address();
}

EndpointDriveOutcome drive_endpoint(EndpointShared& shared) {
    std::unique_lock lock(shared.mutex);
    EndpointState& state = shared.state;
    // Stopped from outside: the connections are gone already.
    if (state.driver_lost) return EndpointDriveOutcome{EndpointDriveOutcome::Kind::Finished, {}};
    const runtime::Waker& waker = shared.driver_self_waker;
    if (!state.driver_waker) state.driver_waker = waker;
    const Instant now = state.runtime->clock_now();
    const auto clock = [&state] { return state.runtime->clock_now(); };
    state.receive_limiter.start_work_cycle(clock);
    auto received = receive_from_socket(state, now, waker);
    state.receive_limiter.finish_work_cycle(clock);
    if (!received) return EndpointDriveOutcome{EndpointDriveOutcome::Kind::Finished, received.error()};
    const bool events_left = handle_endpoint_events(state);
    if (shared.reference_count.load(std::memory_order_acquire) == 0 && state.connection_senders.empty())
        return EndpointDriveOutcome{EndpointDriveOutcome::Kind::Finished, {}};
    lock.unlock();
    return EndpointDriveOutcome{
        *received || events_left ? EndpointDriveOutcome::Kind::MoreWork : EndpointDriveOutcome::Kind::Pending, {}};
}

rt::Task<void> run_endpoint_driver(std::shared_ptr<EndpointShared> shared) {
    DriverEnd end(shared);
    for (;;) {
        const EndpointDriveOutcome outcome = drive_endpoint(*shared);
        if (outcome.kind == EndpointDriveOutcome::Kind::Finished) {
            if (outcome.io_error)
                KLOG_ERROR(kEndpointTarget, std::string("I/O error: ") + outcome.io_error.message(),
                           field("message", outcome.io_error.message()));
            co_return;
        }
        if (outcome.kind == EndpointDriveOutcome::Kind::MoreWork) {
            co_await rt::yield_now();
        } else {
            co_await shared->driver_notify.notified();
        }
    }
}

void stop_endpoint_driver(EndpointShared& shared) {
    std::unordered_map<std::size_t, driver::InboxSender> senders;
    {
        std::lock_guard lock(shared.mutex);
        shared.state.driver_lost = true;
        senders.swap(shared.state.connection_senders);
        shared.state.connection_drivers.clear();
    }
    // Dropping each sender closes that connection's inbox and wakes its
    // driver.
}

void release_endpoint_reference(EndpointShared& shared) {
    std::uint64_t before = shared.reference_count.load(std::memory_order_relaxed);
    do {
        if (before == 0) return;
    } while (!shared.reference_count.compare_exchange_weak(before, before - 1, std::memory_order_acq_rel));
    if (before > 1) return;
    std::optional<runtime::Waker> waker;
    {
        std::lock_guard lock(shared.mutex);
        waker = std::exchange(shared.state.driver_waker, std::nullopt);
    }
    if (waker) waker->wake();
}

}  // namespace korvane::quic::endpoint_driver
