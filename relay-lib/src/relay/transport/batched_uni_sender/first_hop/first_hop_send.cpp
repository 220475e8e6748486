#include "relay/transport/batched_uni_sender/first_hop/first_hop_send.hpp"

#include <utility>

#include "platform/runtime/clock.hpp"
#include "relay/transport/batched_uni_sender/batched_uni_sender.hpp"
#include "relay/transport/quic_client/client_errors.hpp"
#include "relay/transport/quic_client/request_senders.hpp"

namespace korvane::relay::transport {

namespace rt = platform::runtime;

rt::Task<std::expected<void, AnyError>> send_to_first_hop(const FirstHop& first_hop,
                                                          std::span<const std::uint8_t> payload) {
    // Held for the whole send, whatever becomes of the first-hop record.
    std::shared_ptr<const RelayQuicClient> client = first_hop.client;
    if (!client) co_return std::unexpected(AnyError(QuicClientError{QuicClientError::Kind::not_connected, {}}));
    auto send = send_uni_message(*client, payload);
    co_return co_await std::move(send);
}

rt::Task<std::expected<void, AnyError>> send_uni_message(const RelayQuicClient& client,
                                                         std::span<const std::uint8_t> payload) {
    if (client.batched_sender) {
        auto batched = send_batched(client.batched_sender, payload);
        co_return co_await std::move(batched);
    }
    std::shared_ptr<rt::Clock> clock = client.environment.clock;
    auto send = rt::timeout(*clock, kSendMessageTimeout, send_message_uni(client, payload));
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(send_message_timeout_error());
    co_return std::move(*sent);
}

}  // namespace korvane::relay::transport
