// The Linux UDP socket layer for QUIC: one object per socket that sets the
// socket up (ECN and destination address reported on receive, receive
// coalescing where the kernel has it, don't-fragment set so that path MTU
// discovery decides datagram sizes), sends one transmit per system call
// (with segmentation offload when it holds several datagrams, and its ECN
// codepoint and source address), receives a batch of messages per call, and
// switches segmentation offload off once the kernel refuses it. It never
// waits: readiness belongs to the runtime's socket object above it.
#pragma once

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include "quic/udp/datagrams.hpp"
#include "quic/udp/socket_ops.hpp"

namespace korvane::quic::udp {

// Messages one receive call fills at most (one recvmmsg).
inline constexpr std::size_t kReceiveBatchSize = 32;
// Datagrams one segmented send may carry when the kernel offers
// segmentation offload (the kernel's own per-send limit).
inline constexpr std::size_t kMaxOffloadSegments = 64;
// Datagrams the kernel coalesces into one received message at most.
inline constexpr std::size_t kMaxCoalescedSegments = 64;
// The least time between two logged send errors of one socket.
inline constexpr std::chrono::seconds kSendErrorLogInterval{60};

inline constexpr std::string_view kUdpTarget = "vaskel::udp";

class UdpSocketState {
public:
    // Prepares `fd` (an IPv4 or IPv6 UDP socket, not owned) for QUIC and
    // probes the kernel's offloads. Fails when the socket cannot report the
    // ECN codepoint and destination address of what it receives.
    static SysResult<std::unique_ptr<UdpSocketState>> prepare(std::shared_ptr<SocketOps> ops, int fd);

    UdpSocketState(const UdpSocketState&) = delete;
    UdpSocketState& operator=(const UdpSocketState&) = delete;

    // One system call: the whole transmit, segmented by the kernel when it
    // holds several datagrams. EINVAL or EIO for a segmented transmit also
    // switches segmentation offload off for every later transmit.
    SysResult<void> send(const UdpTransmit& transmit);

    // One system call filling up to min(kReceiveBatchSize, buffers, meta)
    // messages; the number filled.
    SysResult<std::size_t> receive(std::span<const std::span<std::uint8_t>> buffers, std::span<ReceiveMeta> meta);

    SysResult<asio::ip::udp::endpoint> local_address() const;

    // Datagrams one send may carry now: 1 without segmentation offload.
    std::size_t max_gso_segments() const { return max_gso_segments_.load(std::memory_order_relaxed); }
    // Datagrams one received message may hold: 1 without coalescing.
    std::size_t gro_segments() const { return gro_segments_; }
    // True when outgoing datagrams may be fragmented (don't-fragment could
    // not be set); path MTU discovery is then not used.
    bool may_fragment() const { return may_fragment_; }
    bool is_ipv6() const { return ipv6_; }

    // Logs a send error at most once per kSendErrorLogInterval.
    void log_send_error(const std::error_code& error, const UdpTransmit& transmit);

private:
    UdpSocketState(std::shared_ptr<SocketOps> ops, int fd, bool ipv6) : ops_(std::move(ops)), fd_(fd), ipv6_(ipv6) {}
    SysResult<void> set_up_options();
    void switch_off_segmentation(const std::error_code& error);

    std::shared_ptr<SocketOps> ops_;
    int fd_;
    bool ipv6_;
    std::atomic<std::size_t> max_gso_segments_{1};
    std::size_t gro_segments_ = 1;
    bool may_fragment_ = false;
    // steady_clock nanoseconds of the last logged send error.
    std::atomic<std::int64_t> send_error_logged_at_{std::numeric_limits<std::int64_t>::min()};
};

// Whether a send error means the kernel refused segmentation offload.
bool refuses_segmentation(const std::error_code& error);

}  // namespace korvane::quic::udp
