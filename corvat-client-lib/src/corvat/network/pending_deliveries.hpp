// The messages the network manager sends with reliable delivery and has not
// settled yet (`PendingDelivery`, by message key), with when each may be
// tried again. One mutex guards the table, held only for a synchronous scan
// or update and never while an event is posted.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/hashing/siphash.hpp"
#include "relay/api/chat_block.hpp"

namespace korvane::corvat::network {

struct PendingDelivery {
    platform::runtime::Instant created_at{};
    // None: it may be tried now.
    std::optional<platform::runtime::Instant> retry_at;
    // An attempt is under way.
    bool attempting = false;
    std::string sender;  // the sending local identity's key
    std::string target;
    std::string message_key;
    std::vector<std::uint8_t> body;
    bool ack_requested = false;
    std::optional<relay::api::AckToken> receipt_token;
    std::uint32_t attempt = 0;
};

struct PendingDeliveries {
    std::mutex lock;
    std::unordered_map<std::string, PendingDelivery, platform::hashing::KeyedHash, std::equal_to<>> by_message;
};

}  // namespace korvane::corvat::network
