#include "corvat/network/connection/view_setup_sender.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "relay/transport/batched_uni_sender/first_hop/relay_setup_sender.hpp"

namespace korvane::corvat::network::connection {

std::shared_ptr<relay::circuit::SetupSenderContext> view_setup_sender(const RelayIdentityView& view) {
    auto relay_identity = view.relay_identity;
    auto transport = view.transport;
    auto clients = [relay_identity,
                    transport](std::string_view relay) -> std::shared_ptr<const relay::transport::RelayQuicClient> {
        if (!relay_identity || !transport) return nullptr;
        if (read_relay_identity(*relay_identity) != relay) return nullptr;
        return transport->client();
    };
    auto channel = view.channel;
    auto circuits = view.circuits;
    auto difficulties = [channel, circuits](std::string_view relay) -> std::optional<relay::pow::Difficulty> {
        if (channel && channel->difficulty_table) {
            if (auto assigned = channel->difficulty_table->lookup(relay)) return assigned->difficulty;
        }
        if (circuits) {
            if (auto held = circuits->relay_difficulty_policies.lookup(relay)) return held->difficulty;
        }
        return std::nullopt;
    };
    return std::make_shared<relay::transport::RelaySetupSender>(std::move(clients), std::move(difficulties));
}

}  // namespace korvane::corvat::network::connection
