// Packet storage that circulates instead of being allocated for every
// packet. The stack's virtual device writes what it emits into buffers
// taken here and gives back the packets it has received and processed; the
// owner of the port may give back the packets it has read out and take
// buffers to receive new packets into. Small buffers (acknowledgements)
// and large ones (segments) are kept apart, so a segment never waits for
// an acknowledgement's buffer to grow and an acknowledgement never holds a
// segment's. Bounded: beyond its count of either kind, or beyond its byte
// budget for the large kind, a buffer is let go. Shared by the port's owner
// and the runner behind one short lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace korvane::tcpip::device {

class PacketPool {
public:
    // Buffers below this capacity are small.
    static constexpr std::size_t kSmallBelow = 512;

    // Buffers of each kind a pool keeps unless told otherwise.
    static constexpr std::size_t kDefaultLimit = 32;
    // Capacity the large buffers kept may hold together: a full window of
    // 1,500-byte segments at a time, or 32 of 64 KiB.
    static constexpr std::size_t kDefaultLargeBytes = 2 << 20;

    // Keeps at most `limit` buffers of each kind, the large ones holding at
    // most `large_bytes` together. A stack sizes `limit` to its outbound
    // queue: every packet that queue holds at once finds its storage here
    // again once its owner gives it back.
    explicit PacketPool(std::size_t limit = kDefaultLimit, std::size_t large_bytes = kDefaultLargeBytes)
        : limit_(limit), large_budget_(large_bytes) {}

    // A buffer of exactly `length` bytes; what it holds is unspecified.
    std::vector<std::uint8_t> take(std::size_t length);
    // Keeps the packet's storage for a later `take`, room permitting.
    void give(std::vector<std::uint8_t> packet);

    // Buffers kept, both kinds together.
    std::size_t kept() const;

private:
    std::vector<std::vector<std::uint8_t>>& kind_for(std::size_t size) { return size < kSmallBelow ? small_ : large_; }

    mutable std::mutex mutex_;
    std::size_t limit_;
    std::size_t large_budget_;
    // Capacity of the large buffers kept.
    std::size_t large_held_ = 0;
    std::vector<std::vector<std::uint8_t>> small_;
    std::vector<std::vector<std::uint8_t>> large_;
};

}  // namespace korvane::tcpip::device
