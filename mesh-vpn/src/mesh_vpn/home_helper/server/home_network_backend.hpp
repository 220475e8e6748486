// The network work behind a Home connection, as the service's sessions call
// it: the preflight of Prepare, the activation of Activate (tunnel, routes,
// policy routing, DNS, and the monitor that watches the result), the relay
// exclusions of AddRelays and the teardown of Release and of every other end
// of an active connection. The session decides when; a backend decides how.
// The privileged service's backend changes the kernel's network state;
// tests give the session a recording stand-in.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::home_helper::server {

// What the service's network operations read of the service: the folder of
// the recovery journal and the name of the Home tunnel.
struct HomeServiceContext {
    std::filesystem::path journal_folder;
    std::string tunnel_name;
};

// What a preflight found; the activation that follows takes it over.
class HomePreflight {
public:
    virtual ~HomePreflight() = default;
};

// One active Home connection: the tunnel it made (the service keeps this
// descriptor for the connection's life and hands the caller a duplicate)
// and the monitor task that ends when the network changes under it.
class ActiveHomeNetwork {
public:
    virtual ~ActiveHomeNetwork() = default;

    virtual std::string_view interface_name() const = 0;
    virtual std::uint32_t interface_index() const = 0;
    virtual int tunnel_descriptor() const = 0;
    // Ends with the error that stopped the Home connection, or without one
    // when monitoring stopped on its own.
    virtual platform::runtime::JoinHandle<std::expected<void, errors::ServiceError>>& monitor() = 0;
};

class HomeNetworkBackend {
public:
    virtual ~HomeNetworkBackend() = default;

    // Checks that the current network allows a Home connection.
    virtual platform::runtime::Task<std::expected<std::unique_ptr<HomePreflight>, errors::ServiceError>> preflight(
        const HomeServiceContext& context) = 0;

    // Applies the checked activation; on failure nothing it applied stays.
    virtual platform::runtime::Task<std::expected<std::unique_ptr<ActiveHomeNetwork>, errors::ServiceError>> activate(
        const protocol::HomeActivation& activation, std::unique_ptr<HomePreflight> preflight,
        const HomeServiceContext& context) = 0;

    // Keeps `relays` (new to the connection) outside the tunnel.
    virtual platform::runtime::Task<std::expected<void, errors::ServiceError>> add_relays(
        ActiveHomeNetwork& active, std::vector<IpAddress> relays) = 0;

    // Stops the monitor and undoes everything the activation applied,
    // whatever fails on the way; the first failure is the result. When the
    // monitor ended on its own, the session has joined it already: its
    // outcome is gone, so the teardown must not wait for it again.
    virtual platform::runtime::Task<std::expected<void, errors::ServiceError>> tear_down(
        std::unique_ptr<ActiveHomeNetwork> active) = 0;
};

// The text with which a service without Home network activation refuses
// every Prepare.
inline constexpr std::string_view kHomeActivationUnavailableText =
    "Home network activation is not available in this build yet";

// A backend whose preflight always fails with the service-state error
// kHomeActivationUnavailableText, so that nothing else is ever reached.
std::shared_ptr<HomeNetworkBackend> unavailable_home_network_backend();

}  // namespace korvane::mesh_vpn::home_helper::server
