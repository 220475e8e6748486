#include "mesh_vpn/mesh/engine/underlay_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "corvat/network/network_manager.hpp"
#include "corvat/network/service/service_operations.hpp"
#include "platform/runtime/select.hpp"
#include "relay/transport/quic_client/connect_race.hpp"
#include "relay/transport/quic_client/relay_quic_client.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::mesh {
namespace {

namespace rt = platform::runtime;
using asio::ip::udp;

// The leading `bits` bits of two equally long byte strings are equal.
template <std::size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned bits) {
    const unsigned whole = bits / 8;
    if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
    const unsigned rest = bits % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

void RelaySignal::set_manager(const std::shared_ptr<corvat::network::NetworkManager>& manager) {
    std::lock_guard guard(lock_);
    if (set_) return;
    set_ = true;
    manager_ = manager;
}

std::shared_ptr<corvat::network::NetworkManager> RelaySignal::manager() const {
    std::lock_guard guard(lock_);
    return manager_.lock();
}

std::size_t RelaySignal::connected_relays() const {
    const auto manager = this->manager();
    return manager ? corvat::network::connected_relay_count(*manager) : 0;
}

bool route_contains(const platform::records::IpNetwork& route, const asio::ip::address& address) {
    if (route.prefix_length == 0) return false;
    if (route.address.is_v4() && address.is_v4()) {
        return same_prefix(route.address.to_v4().to_bytes(), address.to_v4().to_bytes(),
                           std::min<unsigned>(route.prefix_length, 32));
    }
    if (route.address.is_v6() && address.is_v6()) {
        return same_prefix(route.address.to_v6().to_bytes(), address.to_v6().to_bytes(),
                           std::min<unsigned>(route.prefix_length, 128));
    }
    return false;
}

bool inside_requested_route(const std::vector<platform::records::IpNetwork>& routes, const asio::ip::address& address) {
    return std::ranges::any_of(routes, [&](const auto& route) { return route_contains(route, address); });
}

std::string no_permitted_address_text(std::string_view relay) {
    return fmt::format("no permitted underlay address for {}; resolved addresses overlap a requested tunnel route",
                       relay);
}

std::string not_prepared_text(std::string_view relay) {
    return fmt::format("relay underlay for {} was not prepared", relay);
}

UnderlayPolicy::UnderlayPolicy(std::vector<platform::records::IpNetwork> requested_routes,
                               rt::watch::Receiver<bool> relay_availability, std::shared_ptr<RelaySignal> signal,
                               std::shared_ptr<const UnderlayHook> hook, std::shared_ptr<rt::Clock> clock)
    : requested_routes_(std::move(requested_routes)),
      relay_availability_(std::move(relay_availability)),
      signal_(std::move(signal)),
      hook_(std::move(hook)),
      clock_(std::move(clock)) {}

bool UnderlayPolicy::relay_held() const {
    // The first relay is never held: without a connection there is nothing
    // to wait for.
    if (signal_->connected_relays() == 0) return false;
    return !relay_availability_.borrow();
}

rt::Task<std::expected<void, std::string>> UnderlayPolicy::prepare_underlay(std::string relay) {
    if (relay_held()) co_return std::unexpected(std::string(kRelayHeldText));
    auto resolved = co_await relay::transport::resolve_relay_host(relay);
    if (!resolved) co_return std::unexpected(resolved.error().message());
    std::vector<udp::endpoint> permitted;
    for (const udp::endpoint& address : *resolved)
        if (!inside_requested_route(requested_routes_, address.address())) permitted.push_back(address);
    if (permitted.empty()) co_return std::unexpected(no_permitted_address_text(relay));
    if (hook_ && *hook_) {
        auto hooked_call = (*hook_)(permitted);
        auto hooked = co_await std::move(hooked_call);
        if (!hooked) co_return std::unexpected(std::move(hooked.error()));
    }
    resolved_.insert(std::move(relay), std::move(permitted));
    co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<void, std::string>> UnderlayPolicy::hold_watch() {
    for (;;) {
        // Armed before the look, so no relay event between the two is lost.
        auto next_event = signal_->relay_connections.subscribe();
        if (relay_held()) co_return std::unexpected(std::string(kRelayHeldText));
        co_await next_event.wait();
    }
}

namespace {

rt::Task<std::expected<relay::transport::RelayQuicClient, std::string>> connect_addresses(
    std::vector<udp::endpoint> addresses, std::shared_ptr<const relay::config::NetworkConfig> config,
    std::shared_ptr<rt::Clock> clock) {
    auto client = relay::transport::create_relay_quic_client(config->quic);
    if (!client) co_return std::unexpected(client.error().message());
    auto connect = relay::transport::connect_relay_addresses(*client, std::move(addresses), std::move(clock));
    auto connected = co_await std::move(connect);
    if (!connected) co_return std::unexpected(connected.error().message());
    co_return std::move(*client);
}

}  // namespace

rt::Task<std::expected<relay::transport::RelayQuicClient, std::string>> UnderlayPolicy::connect(
    std::string relay, std::shared_ptr<const relay::config::NetworkConfig> config) {
    auto addresses = resolved_.remove(relay);
    if (!addresses) co_return std::unexpected(not_prepared_text(relay));
    if (!config) config = std::make_shared<const relay::config::NetworkConfig>();

    auto connect_branch = connect_addresses(std::move(*addresses), std::move(config), clock_);
    auto hold_branch = hold_watch();
    auto first = co_await rt::select(std::move(connect_branch), std::move(hold_branch));
    if (first.index() == 1) co_return std::unexpected(std::move(std::get<1>(first).error()));
    auto& connected = std::get<0>(first);
    if (!connected) co_return std::unexpected(std::move(connected.error()));

    relay::transport::RelayQuicClient client = std::move(*connected);
    if (!client.connection) co_return std::unexpected(std::string(kRelayDisappearedText));
    const udp::endpoint remote = client.connection->connection_remote_address();
    if (inside_requested_route(requested_routes_, remote.address())) {
        relay::transport::close_quic_transport(client);
        co_return std::unexpected(std::string(kConnectedOverlapText));
    }
    prepared_.insert(std::move(relay), remote);
    co_return client;
}

std::optional<std::vector<udp::endpoint>> UnderlayPolicy::resolved_addresses(std::string_view relay) const {
    return resolved_.get(std::string(relay));
}

std::optional<udp::endpoint> UnderlayPolicy::prepared_address(std::string_view relay) const {
    return prepared_.get(std::string(relay));
}

}  // namespace korvane::mesh_vpn::mesh
