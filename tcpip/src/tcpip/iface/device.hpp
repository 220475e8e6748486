// The packet device an `Interface` polls: it hands out received IP packets,
// each with a token for sending the reply at once, and tokens for sending
// one packet each, which it refuses while it cannot take more. A device may
// also lend the buffers packets are written into and take back the
// received packets the interface is done with, so that a steady flow needs
// no allocation. Implemented in memory by the unit tests, over TUN by the
// kernel tests, and by the packet front end's virtual device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace korvane::tcpip::iface {

class Device;

// Permission to hand the device one finished IP packet. A token dropped
// unused tells the device, which may be holding a place for it.
class TxToken {
public:
    explicit TxToken(Device& device) : device_(&device) {}
    // One packet per token: moved, never copied.
    TxToken(TxToken&& other) noexcept : device_(std::exchange(other.device_, nullptr)) {}
    TxToken& operator=(TxToken&& other) noexcept;
    TxToken(const TxToken&) = delete;
    TxToken& operator=(const TxToken&) = delete;
    ~TxToken() { release(); }

    // A buffer of `length` bytes for the packet this token sends, from the
    // device; what it holds is unspecified, so the caller writes every byte.
    std::vector<std::uint8_t> buffer(std::size_t length) const;
    // Hands `packet` to the device's outbound queue; the token is used up.
    void consume(std::vector<std::uint8_t> packet) &&;

private:
    void release();
    Device* device_;
};

// One received packet and the token its reply goes out through.
struct Received {
    std::vector<std::uint8_t> packet;
    TxToken reply;
};

class Device {
public:
    virtual ~Device() = default;

    // The largest IP packet the device carries, header included.
    virtual std::size_t mtu() const = 0;
    // The next queued packet, or none when the queue is empty.
    virtual std::optional<Received> receive() = 0;
    // A token for one packet, or none while the device is exhausted.
    virtual std::optional<TxToken> transmit() = 0;
    // A received packet the interface has finished with; the device may
    // keep its storage for `packet_buffer`. The default lets it go.
    virtual void recycle(std::vector<std::uint8_t> packet) { (void)packet; }

protected:
    friend class TxToken;
    // Takes one packet sent through a token.
    virtual void send(std::vector<std::uint8_t> packet) = 0;
    // A token was dropped without a packet.
    virtual void discard() {}
    // Storage of `length` bytes for a packet to send, its contents
    // unspecified. The default allocates it.
    virtual std::vector<std::uint8_t> packet_buffer(std::size_t length) { return std::vector<std::uint8_t>(length); }
};

inline TxToken& TxToken::operator=(TxToken&& other) noexcept {
    if (this != &other) {
        release();
        device_ = std::exchange(other.device_, nullptr);
    }
    return *this;
}

inline void TxToken::release() {
    if (Device* device = std::exchange(device_, nullptr)) {
        device->discard();
    }
}

inline std::vector<std::uint8_t> TxToken::buffer(std::size_t length) const {
    return device_->packet_buffer(length);
}

inline void TxToken::consume(std::vector<std::uint8_t> packet) && {
    std::exchange(device_, nullptr)->send(std::move(packet));
}

}  // namespace korvane::tcpip::iface
