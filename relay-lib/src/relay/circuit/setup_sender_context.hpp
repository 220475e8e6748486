// What a circuit verification's set-up rounds need of the relay connections:
// the proof-of-work difficulty a relay assigned this client, and the send of
// one message to a circuit's first relay, whose answer comes back on the
// receiving side (`accept_circuit_verification_response`). The network layer
// implements it over its relay connections and their assignments (the relay
// transport's `RelaySetupSender` is that form over a relay's QUIC client);
// tests implement it in process. Any task may call it.
#pragma once

#include "platform/runtime/task.hpp"
#include "relay/pow/difficulty.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::relay::circuit {

class SetupSenderContext {
public:
    virtual ~SetupSenderContext() = default;

    // The difficulty `relay` assigned; none when it assigned none.
    virtual std::optional<pow::Difficulty> assigned_difficulty(std::string_view relay) const = 0;

    // Sends `message` to `relay` on its own, bounded by the transport's own
    // limits and never retried; the failure's display text.
    virtual platform::runtime::Task<std::expected<void, std::string>> send_to_first_hop(
        std::string relay, std::vector<std::uint8_t> message) = 0;
};

}  // namespace korvane::relay::circuit
