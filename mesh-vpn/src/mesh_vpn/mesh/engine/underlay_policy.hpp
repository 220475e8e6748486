// The mesh engine's say over how the relay client reaches relays
// (`UnderlayPolicy`, the relay client's connector): a relay's address is
// resolved with the system resolver and every address that lies inside a
// tunnel route this device asked for is refused (traffic to a relay must
// never be routed into the tunnel that runs over that relay); further relay
// connections wait while the relay-availability watch is false (before the
// Home admission settled the session, and while a relay refresh runs); and
// the address the connection really reached is checked again.
//
// `RelaySignal` is what the policy, the event observer and the engine
// share: the notifier woken after every relay event and a weak reference to
// the network manager, so that none of them keeps the manager alive.
//
// Every operation runs on the relay client's tasks, concurrently; the maps
// are sharded, the watch is read under its lock.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <asio/ip/udp.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/network/connection/relay_connector.hpp"
#include "platform/collections/sharded_map.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::mesh_vpn::mesh {

inline constexpr std::string_view kRelayHeldText = "relay attachment held until the mesh session settles";
inline constexpr std::string_view kRelayDisappearedText = "relay connection disappeared";
inline constexpr std::string_view kConnectedOverlapText = "resolved underlay overlaps a requested tunnel route";

class RelaySignal {
public:
    // Set once, right after the manager is made; later calls change nothing.
    void set_manager(const std::shared_ptr<corvat::network::NetworkManager>& manager);
    // None when unset or the manager is gone.
    std::shared_ptr<corvat::network::NetworkManager> manager() const;
    // The manager's relay connections now; 0 without a manager.
    std::size_t connected_relays() const;

    // Woken (every waiter) after every relay event.
    platform::runtime::Notify relay_connections;

private:
    mutable std::mutex lock_;
    bool set_ = false;
    std::weak_ptr<corvat::network::NetworkManager> manager_;
};

// Whether `address` lies inside `route`: the prefix is not 0, the families
// agree and the leading prefix-length bits are equal. A route with prefix 0
// never contains anything (a default route does not stop relays).
bool route_contains(const platform::records::IpNetwork& route, const asio::ip::address& address);
bool inside_requested_route(const std::vector<platform::records::IpNetwork>& routes, const asio::ip::address& address);

// Called with a relay's permitted addresses before they are stored (the
// native Home session routes them outside the tunnel); its error fails the
// resolve.
using UnderlayHook =
    std::function<platform::runtime::Task<std::expected<void, std::string>>(std::vector<asio::ip::udp::endpoint>)>;

class UnderlayPolicy final : public corvat::network::connection::RelayConnector {
public:
    UnderlayPolicy(std::vector<platform::records::IpNetwork> requested_routes,
                   platform::runtime::watch::Receiver<bool> relay_availability, std::shared_ptr<RelaySignal> signal,
                   std::shared_ptr<const UnderlayHook> hook, std::shared_ptr<platform::runtime::Clock> clock);

    // `resolve_relay_underlay`: held, resolved, filtered, hooked, stored.
    platform::runtime::Task<std::expected<void, std::string>> prepare_underlay(std::string relay) override;
    // `prepare_relay_underlay`: the stored addresses connected one after
    // another (racing the hold condition), the reached address checked and
    // stored.
    platform::runtime::Task<std::expected<relay::transport::RelayQuicClient, std::string>> connect(
        std::string relay, std::shared_ptr<const relay::config::NetworkConfig> config) override;

    // True when a further relay waits: a manager exists, it has a relay
    // connection and the relay-availability watch reads false.
    bool relay_held() const;

    std::optional<std::vector<asio::ip::udp::endpoint>> resolved_addresses(std::string_view relay) const;
    std::optional<asio::ip::udp::endpoint> prepared_address(std::string_view relay) const;

private:
    platform::runtime::Task<std::expected<void, std::string>> hold_watch();

    const std::vector<platform::records::IpNetwork> requested_routes_;
    platform::runtime::watch::Receiver<bool> relay_availability_;
    const std::shared_ptr<RelaySignal> signal_;
    const std::shared_ptr<const UnderlayHook> hook_;
    const std::shared_ptr<platform::runtime::Clock> clock_;
    platform::collections::ShardedMap<std::string, std::vector<asio::ip::udp::endpoint>> resolved_;
    platform::collections::ShardedMap<std::string, asio::ip::udp::endpoint> prepared_;
};

// "no permitted underlay address for <relay>; resolved addresses overlap a
// requested tunnel route"
std::string no_permitted_address_text(std::string_view relay);
// "relay underlay for <relay> was not prepared"
std::string not_prepared_text(std::string_view relay);

}  // namespace korvane::mesh_vpn::mesh
