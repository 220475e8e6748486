/*
 * Hands out queued packets, each with a reply token bound to this device, and empties the sent
 * list as it is taken.
 */
#include "support/memory_device.hpp"

#include <utility>

namespace korvane::tcpip::test {

std::vector<std::vector<std::uint8_t>> MemoryDevice::take_sent() {
    return std::exchange(sent_, {});
}

std::optional<iface::Received> MemoryDevice::receive() {
    if (inbound_.empty()) {
        return std::nullopt;
    }
    iface::Received received{std::move(inbound_.front()), iface::TxToken(*this)};
    inbound_.pop_front();
    return received;
}

std::optional<iface::TxToken> MemoryDevice::transmit() {
    // With a budget of 1, the first call succeeds and the next returns none.
    if (tokens_) {
        if (*tokens_ == 0) {
            return std::nullopt;
        }
        --*tokens_;
    }
    return iface::TxToken(*this);
}

}  // namespace korvane::tcpip::test
