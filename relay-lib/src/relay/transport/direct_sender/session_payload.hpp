// How a sender hands a session packet's payload to its preparation.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace korvane::relay::transport {

// The payload of one session packet: the sender's bytes, borrowed until the
// packet's preparation ends, and their shared owner when the sender has one.
// A seal handed to the proof-of-work producer can outlive the preparation
// (the sending task may stop waiting first), so it takes an owner of its
// own (`owned`): the sender's, or else a copy made for it. A seal on the
// sending task reads the borrowed bytes and copies nothing.
class SessionPayload {
public:
    explicit SessionPayload(std::span<const std::uint8_t> borrowed) : bytes_(borrowed) {}
    explicit SessionPayload(std::shared_ptr<const std::vector<std::uint8_t>> owner)
        : bytes_(owner ? std::span<const std::uint8_t>(*owner) : std::span<const std::uint8_t>()),
          owner_(std::move(owner)) {}

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    std::shared_ptr<const std::vector<std::uint8_t>> owned() const {
        if (owner_) return owner_;
        return std::make_shared<const std::vector<std::uint8_t>>(bytes_.begin(), bytes_.end());
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::shared_ptr<const std::vector<std::uint8_t>> owner_;
};

}  // namespace korvane::relay::transport
