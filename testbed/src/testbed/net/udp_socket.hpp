// A non-blocking UDP socket for the testbed's event loops: many datagrams
// per receive call (recvmmsg), and runs of equal-size datagrams handed to the
// kernel in one call with UDP segmentation offload, one at a time when the
// kernel refuses it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "testbed/net/address.hpp"
#include "testbed/net/clock.hpp"
#include "testbed/net/net_error.hpp"

namespace korvane::testbed::net {

// The most datagrams one segmented send carries, and the most bytes: the
// whole run must fit one IP packet of 64 KiB before the kernel splits it.
inline constexpr std::size_t kMaxRunDatagrams = 64;
inline constexpr std::size_t kMaxRunBytes = 64'000;
// The largest datagram a socket reads whole.
inline constexpr std::size_t kMaxDatagramBytes = 65'536;

struct ReceivedDatagram {
    SocketAddress from;
    // Valid until the socket's next receive.
    std::span<const std::uint8_t> bytes;
};

// What one send did: how many of the run's datagrams the kernel took, and
// why it stopped before the end.
struct SendProgress {
    std::size_t datagrams = 0;
    bool would_block = false;
    // The system's error number when the run failed otherwise (the rest of
    // the run is lost, as on a real link); 0 otherwise.
    int os_error = 0;
};

class UdpSocket {
public:
    // Binds a socket to `local` (port 0: an ephemeral port); it reads up to
    // `batch` datagrams per receive call.
    static std::expected<UdpSocket, NetError> bind(const SocketAddress& local, std::size_t batch = 64);

    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    int fd() const { return fd_; }
    const SocketAddress& local_address() const { return local_; }

    // The datagrams waiting now, up to the batch size; empty when none.
    // Truncated datagrams are left out.
    std::span<const ReceivedDatagram> receive_batch();

    // Sends the datagrams held back to back in `bytes`, each `segment` bytes
    // long except perhaps the last, to `to`.
    SendProgress send_run(const SocketAddress& to, std::span<const std::uint8_t> bytes, std::size_t segment);

    // How many sends went out segmented, and whether segmentation is still
    // in use (it is switched off the first time the kernel refuses it).
    std::uint64_t segmented_sends() const { return segmented_sends_; }
    bool segmentation_enabled() const { return segmentation_; }

private:
    explicit UdpSocket(int fd, SocketAddress local, std::size_t batch);
    SendProgress send_one_by_one(const SocketAddress& to, std::span<const std::uint8_t> bytes, std::size_t segment);

    int fd_ = -1;
    SocketAddress local_;
    bool segmentation_ = true;
    std::uint64_t segmented_sends_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::vector<mmsghdr> headers_;
    std::vector<iovec> vectors_;
    std::vector<sockaddr_storage> sources_;
    std::vector<ReceivedDatagram> received_;
};

// Reads what waits on `socket`, up to `rounds` batches so that a flood does
// not starve the rest of a loop's work, handing every datagram to `handle`
// with the monotonic time its batch was read.
template <class Handle>
void read_batches(UdpSocket& socket, int rounds, Handle&& handle) {
    for (int round = 0; round < rounds; ++round) {
        const auto batch = socket.receive_batch();
        if (batch.empty()) {
            return;
        }
        const std::uint64_t now = monotonic_ns();
        for (const auto& datagram : batch) {
            handle(datagram, now);
        }
    }
}

}  // namespace korvane::testbed::net
