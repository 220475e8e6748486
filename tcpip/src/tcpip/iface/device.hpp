// The packet device an `Interface` polls: it hands out received IP packets,
// each with a token for sending the reply at once, and tokens for sending
// one packet each, which it refuses while it cannot take more. Implemented
// in memory by the unit tests, over TUN by the kernel tests, and by the
// packet front end's virtual device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvane::tcpip::iface {

class Device;

// Permission to hand the device one finished IP packet.
class TxToken {
public:
    explicit TxToken(Device& device) : device_(&device) {}
    // One packet per token: moved, never copied.
    TxToken(TxToken&&) noexcept = default;
    TxToken& operator=(TxToken&&) noexcept = default;
    TxToken(const TxToken&) = delete;
    TxToken& operator=(const TxToken&) = delete;
    ~TxToken() = default;

    // Hands `packet` to the device's outbound queue; the token is used up.
    void consume(std::vector<std::uint8_t> packet) &&;

private:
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

protected:
    friend class TxToken;
    // Takes one packet sent through a token.
    virtual void send(std::vector<std::uint8_t> packet) = 0;
};

inline void TxToken::consume(std::vector<std::uint8_t> packet) && {
    device_->send(std::move(packet));
}

}  // namespace korvane::tcpip::iface
