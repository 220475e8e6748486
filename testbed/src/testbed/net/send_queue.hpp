// The sending side of a UDP socket for a loop that must never block: runs
// of datagrams go out at once when the kernel takes them; what it does not
// take waits here, and the owner stops producing until the socket is
// writable again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "testbed/net/address.hpp"
#include "testbed/net/udp_socket.hpp"

namespace korvane::testbed::net {

class SendQueue {
public:
    explicit SendQueue(UdpSocket& socket) : socket_(socket) {}

    // Sends the run (datagrams of `segment` bytes back to back, the last
    // perhaps shorter), or queues what the kernel did not take. False when
    // the socket is now blocked.
    bool send(const SocketAddress& to, std::span<const std::uint8_t> bytes, std::size_t segment);
    // Sends what waits; false while the socket is still blocked.
    bool resume();
    bool blocked() const { return !waiting_.empty(); }

    std::uint64_t datagrams_sent() const { return datagrams_sent_; }
    // Datagrams the kernel refused with an error other than a full buffer
    // (lost, as on a real link).
    std::uint64_t datagrams_failed() const { return datagrams_failed_; }

private:
    struct Run {
        SocketAddress to;
        std::vector<std::uint8_t> bytes;
        std::size_t segment = 0;
    };
    // Sends from `bytes`; the part not taken, when the socket blocked.
    std::span<const std::uint8_t> push(const SocketAddress& to, std::span<const std::uint8_t> bytes,
                                       std::size_t segment);

    UdpSocket& socket_;
    std::deque<Run> waiting_;
    std::uint64_t datagrams_sent_ = 0;
    std::uint64_t datagrams_failed_ = 0;
};

}  // namespace korvane::testbed::net
