// The native Home session's view of the network the machine is on
// (`HomeEnvironment`): its networks, the DNS servers systemd-resolved uses
// and the relays the relay client is connected to. The session takes one
// snapshot before it activates the Home network policy
// (`inspect_home_environment`) to decide whether Home routes would overlap
// the current network; when it runs without Home routes, the environment
// watch (`watch_home_environment`) waits on the change monitor opened for
// the snapshot until the networks or the DNS servers differ from it, so
// that the next session is decided on the new network.
//
// The environment fingerprint is the pair (networks, DNS servers); the
// relays are not part of it. Events: target `mesh_vpn::native_home::session`.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/native_home/linux/network_watch.hpp"
#include "mesh_vpn/native_home/linux/resolver/resolvectl.hpp"
#include "mesh_vpn/native_home/linux/route_change.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::mesh {
struct MeshEngine;
}

namespace korvane::mesh_vpn::native_home::session {

using errors::ServiceError;
using platform::records::IpAddress;
using platform::records::IpNetwork;
using platform::records::SocketAddress;

inline constexpr std::string_view kFingerprintChangedText =
    "Home environment fingerprint changed while running without Home routes; readmitting";
inline constexpr std::string_view kReinspectionFailedText = "Home environment could not be re-inspected; readmitting";

struct HomeEnvironment {
    // Distinct, sorted, host bits cleared: the networks of the addresses of
    // the non-loopback interfaces and the destinations of the main routing
    // table, loopback destinations left out.
    std::vector<IpNetwork> networks;
    // The DNS servers systemd-resolved reports for the machine's links.
    std::vector<IpAddress> dns_servers;
    // The connected relays' addresses, which Home routes must not capture.
    std::vector<IpAddress> transport_endpoints;
};

// Two fingerprints compared list by list: a list is unchanged when it has
// the same entries in the same order; a changed list counts the new
// entries missing from the old set as added and the old entries missing
// from the new set as removed (a list that only changed order is changed
// with both counts 0).
struct HomeEnvironmentChange {
    bool networks_changed = false;
    std::optional<std::size_t> networks_added;
    std::optional<std::size_t> networks_removed;
    bool dns_servers_changed = false;
    std::optional<std::size_t> dns_servers_added;
    std::optional<std::size_t> dns_servers_removed;

    bool changed() const { return networks_changed || dns_servers_changed; }
    friend bool operator==(const HomeEnvironmentChange&, const HomeEnvironmentChange&) = default;
};

// The snapshot with the change monitor opened for it, which the watch then
// waits on.
struct InspectedHomeEnvironment {
    linux::RouteChangeSocket monitor;
    HomeEnvironment environment;
};

// The relays the engine's relay client is connected to, each by the address
// it reached, sorted (address, then port) without duplicates. Empty for an
// engine without a relay client.
std::vector<SocketAddress> list_connected_relay_endpoints(const mesh::MeshEngine& engine);

// In this order, the first failure ending it: the change monitor opened
// (Io), the network inventory on the blocking pool, the DNS servers through
// `tool` ("dns", 5 s), then the engine's connected relays.
platform::runtime::Task<std::expected<InspectedHomeEnvironment, ServiceError>> inspect_home_environment(
    std::shared_ptr<const mesh::MeshEngine> engine, linux::resolver::ResolverTool tool = {});

// What the route check reads of the environment: its networks and DNS
// servers, with the relays as the protected relay endpoints.
home_helper::CurrentNetworkInventory current_network_inventory(const HomeEnvironment& environment);

HomeEnvironmentChange compare_environment_fingerprints(const HomeEnvironment& snapshot,
                                                       const linux::HomeNetworkSnapshot& fresh);

// The comparison with a new inspection; a failed one logs the warning
// "Home environment could not be re-inspected; readmitting" with its error
// and gives HomeReadmissionRequired.
std::expected<HomeEnvironmentChange, ServiceError> reinspect_home_environment(const HomeEnvironment& snapshot,
                                                                              const linux::RebuiltNetwork& inspection);

// INFO "Home environment fingerprint changed while running without Home
// routes; readmitting" with the change's fields.
void note_environment_fingerprint_change(const HomeEnvironmentChange& change);

// Waits on `monitor` until the fingerprint changed (the change, logged),
// a new inspection failed (HomeReadmissionRequired, logged) or the monitor
// failed (its Io error). Quiet networks cost nothing: each burst of
// notifications is drained before one new inspection.
platform::runtime::Task<std::expected<HomeEnvironmentChange, ServiceError>> watch_home_environment(
    linux::RouteChangeSocket& monitor, HomeEnvironment snapshot, linux::resolver::ResolverTool tool = {});

}  // namespace korvane::mesh_vpn::native_home::session
