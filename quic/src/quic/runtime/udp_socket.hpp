// The shared UDP socket object of the asynchronous QUIC layer: one socket,
// registered with the runtime's reactor, shared by the endpoint driver
// (which alone receives) and every connection driver (which submit their
// transmits and wait for writability through pollers of their own).
//
// Sends and receives are plain non-blocking attempts. The object remembers
// whether the kernel last refused a direction with would-block; until the
// reactor reports that direction ready again, a writability poller answers
// pending and receiving waits, so a driver never retries a full socket in a
// loop.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "quic/runtime/poll.hpp"
#include "quic/udp/datagrams.hpp"
#include "quic/udp/udp_socket_state.hpp"

namespace korvane::quic::runtime {

// Datagrams one submission sends one by one at most (without segmentation
// offload).
inline constexpr std::size_t kMaxSeparateSends = 32;

namespace detail {

// Whether the kernel may take a send, or have something to receive; shared
// with the reactor waits that set it again.
struct Readiness {
    std::atomic<bool> writable{true};
    std::atomic<bool> readable{true};
};

// One reactor wait: its outcome once complete, and the waker to call then.
struct ReadinessWait {
    std::mutex mutex;
    bool done = false;
    std::error_code result;
    std::optional<Waker> waker;
};

}  // namespace detail

class UdpSocket;

// Tells one task whether the socket can take a send. Keeps at most one
// reactor wait; belongs to one task.
class WritabilityPoller {
public:
    explicit WritabilityPoller(std::shared_ptr<UdpSocket> socket) : socket_(std::move(socket)) {}
    ~WritabilityPoller();
    WritabilityPoller(WritabilityPoller&&) = default;
    WritabilityPoller& operator=(WritabilityPoller&&) = default;

    // Ready when the socket can take a send; pending (with `waker`
    // registered) after the kernel refused one with would-block, until the
    // reactor reports it writable; or the reactor's error.
    Poll<IoResult<void>> poll_socket_writable(const Waker& waker);

private:
    std::shared_ptr<UdpSocket> socket_;
    std::shared_ptr<detail::ReadinessWait> wait_;  // kept from one wait to the next
    bool waiting_ = false;
};

class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
public:
    // Registers the prepared socket `fd` with the reactor of `executor`;
    // closes it on failure.
    static IoResult<std::shared_ptr<UdpSocket>> adopt(const asio::any_io_executor& executor, int fd,
                                                      std::unique_ptr<udp::UdpSocketState> state);

    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    WritabilityPoller create_writability_poller();

    // One send of the whole transmit, never waiting. Only would-block is
    // reported: a datagram too large for the path (EMSGSIZE) counts as sent,
    // and any other error is logged (rate-limited) and counts as sent.
    IoResult<void> send_datagram_now(const udp::UdpTransmit& transmit);

    // The counted submission: the bytes the socket accepted (a whole number
    // of segments, at most kMaxSeparateSends of them when sent one by one),
    // or the error of the first datagram. Never waits. A segment size of 0
    // is invalid input.
    IoResult<std::size_t> submit_datagrams(const udp::UdpTransmit& transmit);

    // Up to udp::kReceiveBatchSize messages into `buffers`, described in
    // `meta`; pending with `waker` registered when nothing has arrived.
    Poll<IoResult<std::size_t>> receive_datagrams(const Waker& waker, std::span<const std::span<std::uint8_t>> buffers,
                                                  std::span<udp::ReceiveMeta> meta);

    IoResult<asio::ip::udp::endpoint> local_address() const { return state_->local_address(); }
    // Datagrams one transmit may carry: 1 once segmentation offload is off.
    std::size_t max_batch_datagrams() const { return state_->max_gso_segments(); }
    std::size_t max_receive_segments() const { return state_->gro_segments(); }
    bool may_fragment() const { return state_->may_fragment(); }

private:
    friend class WritabilityPoller;

    UdpSocket(asio::ip::udp::socket io, std::unique_ptr<udp::UdpSocketState> state)
        : io_(std::move(io)), state_(std::move(state)), readiness_(std::make_shared<detail::Readiness>()) {}

    IoResult<std::size_t> send_separately(const udp::UdpTransmit& transmit);
    // The outcome of a send, noting a would-block.
    IoResult<void> attempt(const udp::UdpTransmit& transmit);
    // Starts a reactor wait for `direction`; its completion sets readiness,
    // records the outcome in `wait` and wakes its waker.
    void start_wait(asio::socket_base::wait_type direction, const std::shared_ptr<detail::ReadinessWait>& wait);

    std::mutex io_mutex_;  // the reactor registration takes one call at a time
    asio::ip::udp::socket io_;
    std::unique_ptr<udp::UdpSocketState> state_;
    std::shared_ptr<detail::Readiness> readiness_;
    std::mutex receive_mutex_;
    std::shared_ptr<detail::ReadinessWait> read_wait_;  // kept from one wait to the next
    bool read_waiting_ = false;
};

}  // namespace korvane::quic::runtime
