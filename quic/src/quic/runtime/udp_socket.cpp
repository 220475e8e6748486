#include "quic/runtime/udp_socket.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvane::quic::runtime {

namespace {

bool would_block(const std::error_code& error) {
    return error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again;
}

bool too_large(const std::error_code& error) {
    return error == std::errc::message_size;
}

// Takes the outcome of a completed wait, or registers `waker` on a pending one.
std::optional<std::error_code> take_outcome(detail::ReadinessWait& wait, const Waker& waker) {
    std::lock_guard lock(wait.mutex);
    if (wait.done) return wait.result;
    wait.waker = waker;
    return std::nullopt;
}

// Readies `wait` for a new reactor wait that wakes `waker`. A completed
// wait's object is used again: its handler no longer touches the fields once
// it has recorded the outcome.
void arm(std::shared_ptr<detail::ReadinessWait>& wait, const Waker& waker) {
    if (!wait) wait = std::make_shared<detail::ReadinessWait>();
    std::lock_guard lock(wait->mutex);
    wait->done = false;
    wait->result.clear();
    wait->waker = waker;
}

}  // namespace

IoResult<std::shared_ptr<UdpSocket>> UdpSocket::adopt(const asio::any_io_executor& executor, int fd,
                                                      std::unique_ptr<udp::UdpSocketState> state) {
    asio::ip::udp::socket io(executor);
    std::error_code error;
    io.assign(state->is_ipv6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, error);
    if (error) {
        ::close(fd);
        return std::unexpected(error);
    }
    io.non_blocking(true, error);
    if (error) return std::unexpected(error);
    return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(io), std::move(state)));
}

WritabilityPoller UdpSocket::create_writability_poller() {
    return WritabilityPoller(shared_from_this());
}

void UdpSocket::start_wait(asio::socket_base::wait_type direction, const std::shared_ptr<detail::ReadinessWait>& wait) {
    auto on_ready = [readiness = readiness_, wait, direction](const std::error_code& error) {
        if (!error) {
            auto& flag = direction == asio::socket_base::wait_write ? readiness->writable : readiness->readable;
            flag.store(true, std::memory_order_release);
        }
        std::optional<Waker> waker;
        {
            std::lock_guard lock(wait->mutex);
            wait->done = true;
            wait->result = error;
            waker = std::move(wait->waker);
            wait->waker.reset();
        }
        if (waker) waker->wake();
    };
    std::lock_guard lock(io_mutex_);
    io_.async_wait(direction, std::move(on_ready));
}

IoResult<void> UdpSocket::attempt(const udp::UdpTransmit& transmit) {
    auto sent = state_->send(transmit);
    if (!sent && would_block(sent.error())) readiness_->writable.store(false, std::memory_order_release);
    return sent;
}

IoResult<void> UdpSocket::send_datagram_now(const udp::UdpTransmit& transmit) {
    auto sent = attempt(transmit);
    if (sent || would_block(sent.error())) return sent;
    if (!too_large(sent.error())) state_->log_send_error(sent.error(), transmit);
    return {};
}

IoResult<std::size_t> UdpSocket::submit_datagrams(const udp::UdpTransmit& transmit) {
    if (transmit.segment_size && *transmit.segment_size == 0)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (transmit.segmented()) {
        const std::size_t segments = (transmit.contents.size() + *transmit.segment_size - 1) / *transmit.segment_size;
        const std::size_t offload = state_->max_gso_segments();
        if (offload < 2 || segments > offload) return send_separately(transmit);
    }
    auto sent = attempt(transmit);
    if (sent) return transmit.contents.size();
    if (transmit.segmented() && udp::refuses_segmentation(sent.error())) return send_separately(transmit);
    return std::unexpected(sent.error());
}

IoResult<std::size_t> UdpSocket::send_separately(const udp::UdpTransmit& transmit) {
    const std::size_t total = transmit.contents.size();
    const std::size_t segment = *transmit.segment_size;
    std::size_t sent = 0;
    for (std::size_t i = 0; i < kMaxSeparateSends && sent < total; ++i) {
        udp::UdpTransmit one = transmit;
        one.contents = transmit.contents.subspan(sent, std::min(segment, total - sent));
        one.segment_size.reset();
        auto result = attempt(one);
        if (!result) {
            if (i == 0) return std::unexpected(result.error());
            break;
        }
        sent += one.contents.size();
    }
    return sent;
}

Poll<IoResult<std::size_t>> UdpSocket::receive_datagrams(const Waker& waker,
                                                         std::span<const std::span<std::uint8_t>> buffers,
                                                         std::span<udp::ReceiveMeta> meta) {
    std::lock_guard lock(receive_mutex_);
    for (;;) {
        if (read_waiting_) {
            auto outcome = take_outcome(*read_wait_, waker);
            if (!outcome) return pending;
            read_waiting_ = false;
            if (*outcome) return IoResult<std::size_t>(std::unexpected(*outcome));
        } else if (!readiness_->readable.load(std::memory_order_acquire)) {
            arm(read_wait_, waker);
            read_waiting_ = true;
            start_wait(asio::socket_base::wait_read, read_wait_);
            continue;
        }
        auto received = state_->receive(buffers, meta);
        if (received) return IoResult<std::size_t>(*received);
        // Would-block, or an error the next datagram may not have: either
        // way the next attempt waits until the reactor reports the socket
        // readable, so a lasting error never turns into a busy loop.
        readiness_->readable.store(false, std::memory_order_release);
    }
}

WritabilityPoller::~WritabilityPoller() {
    if (!wait_) return;
    std::lock_guard lock(wait_->mutex);
    wait_->waker.reset();
}

Poll<IoResult<void>> WritabilityPoller::poll_socket_writable(const Waker& waker) {
    if (!waiting_) {
        if (socket_->readiness_->writable.load(std::memory_order_acquire)) return IoResult<void>();
        arm(wait_, waker);
        waiting_ = true;
        socket_->start_wait(asio::socket_base::wait_write, wait_);
    }
    auto outcome = take_outcome(*wait_, waker);
    if (!outcome) return pending;
    waiting_ = false;
    if (*outcome) return IoResult<void>(std::unexpected(*outcome));
    return IoResult<void>();
}

}  // namespace korvane::quic::runtime
