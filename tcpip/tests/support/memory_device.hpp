// A packet device in memory for the interface's tests: packets pushed in
// are received in order, packets sent are kept in order, and a budget of
// transmit tokens makes the device refuse once it is spent.
#pragma once

#include "tcpip/iface/device.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace korvane::tcpip::test {

class MemoryDevice : public iface::Device {
public:
    explicit MemoryDevice(std::size_t mtu = 1504) : mtu_(mtu) {}

    void push(std::vector<std::uint8_t> packet) { inbound_.push_back(std::move(packet)); }
    // Everything sent since the last call.
    std::vector<std::vector<std::uint8_t>> take_sent();
    // How many more transmit tokens the device hands out; none: no limit.
    // Reply tokens of received packets are not counted.
    void limit_tokens(std::optional<std::size_t> tokens) { tokens_ = tokens; }

    std::size_t mtu() const override { return mtu_; }
    std::optional<iface::Received> receive() override;
    std::optional<iface::TxToken> transmit() override;

protected:
    void send(std::vector<std::uint8_t> packet) override { sent_.push_back(std::move(packet)); }

private:
    std::size_t mtu_;
    std::deque<std::vector<std::uint8_t>> inbound_;
    std::vector<std::vector<std::uint8_t>> sent_;
    std::optional<std::size_t> tokens_;
};

}  // namespace korvane::tcpip::test
