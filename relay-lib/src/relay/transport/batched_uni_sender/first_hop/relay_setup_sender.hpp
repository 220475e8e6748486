// The circuit set-up rounds' sender over relay connections: each round goes
// to its circuit's first relay through that relay's QUIC client with
// `send_to_first_hop`, at the difficulty the relay assigned. The network
// layer gives it the two lookups over its own tables (the relay connections
// and the assignments their channel handshakes and updates brought).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "relay/circuit/setup_sender_context.hpp"
#include "relay/transport/batched_uni_sender/first_hop/first_hop_send.hpp"

namespace korvane::relay::transport {

class RelaySetupSender final : public circuit::SetupSenderContext {
public:
    // The client connected to `relay`; null when there is none.
    using ClientLookup = std::function<std::shared_ptr<const RelayQuicClient>(std::string_view relay)>;
    // The difficulty `relay` assigned; none when it assigned none.
    using DifficultyLookup = std::function<std::optional<pow::Difficulty>(std::string_view relay)>;

    RelaySetupSender(ClientLookup clients, DifficultyLookup difficulties)
        : clients_(std::move(clients)), difficulties_(std::move(difficulties)) {}

    std::optional<pow::Difficulty> assigned_difficulty(std::string_view relay) const override {
        return difficulties_(relay);
    }

    // "Not connected" when no client reaches `relay`.
    platform::runtime::Task<std::expected<void, std::string>> send_to_first_hop(
        std::string relay, std::vector<std::uint8_t> message) override;

private:
    ClientLookup clients_;
    DifficultyLookup difficulties_;
};

}  // namespace korvane::relay::transport
