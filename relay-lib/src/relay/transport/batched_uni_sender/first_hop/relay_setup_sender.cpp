#include "relay/transport/batched_uni_sender/first_hop/relay_setup_sender.hpp"

namespace korvane::relay::transport {

platform::runtime::Task<std::expected<void, std::string>> RelaySetupSender::send_to_first_hop(
    std::string relay, std::vector<std::uint8_t> message) {
    FirstHop first_hop{relay, clients_(relay)};
    auto send = transport::send_to_first_hop(first_hop, message);
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(sent.error().message());
    co_return std::expected<void, std::string>{};
}

}  // namespace korvane::relay::transport
