// One message to the first relay of a circuit, for the circuit set-up
// exchange, which expects no answer on the stream (the relay's answer
// comes back on the receiving side). The message goes through the
// connection's batched sender when the connection has one, else on a
// stream of its own. It carries no signed deadline and takes no emission
// credit; every wait is bounded by 5 seconds, and nothing is retried.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "platform/runtime/task.hpp"
#include "relay/errors/any_error.hpp"
#include "relay/transport/quic_client/relay_quic_client.hpp"

namespace korvane::relay::transport {

// The first relay of a circuit path: its identity text and the client
// connected to it.
struct FirstHop {
    std::string relay_identity;
    std::shared_ptr<const RelayQuicClient> client;
};

// `payload` to the first hop's relay through `send_uni_message`; "Not
// connected" without a client.
platform::runtime::Task<std::expected<void, AnyError>> send_to_first_hop(const FirstHop& first_hop,
                                                                         std::span<const std::uint8_t> payload);

// `send_batched` on the client's batched sender when it has one; otherwise
// `send_message_uni`, abandoned after 5 seconds on the client's clock with
// "send_message (uni) timed out after 5s".
platform::runtime::Task<std::expected<void, AnyError>> send_uni_message(const RelayQuicClient& client,
                                                                        std::span<const std::uint8_t> payload);

}  // namespace korvane::relay::transport
