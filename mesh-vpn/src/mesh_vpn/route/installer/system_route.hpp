// Kernel routes of the main table as the privileged service lists and
// writes them (`SystemRoute`), the identity rule that says when two are the
// same route, and the routing-table operations over rtnetlink: listing both
// families, adding and deleting one route, and withdrawing a list of owned
// routes last first. Every route the service writes carries the ownership
// mark (routing protocol 242), and the recovery journal lists the owned
// routes (`record_owned_routes`). For the route installer and the route
// lease; blocking, run on the blocking pool.
#pragma once

#include <linux/rtnetlink.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/native_home/linux/policy_journal.hpp"
#include "mesh_vpn/native_home/linux/route_socket.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::route::installer {

using platform::records::IpAddress;
using platform::records::IpNetwork;

struct SystemRoute {
    IpAddress destination;
    std::uint8_t prefix_length = 0;
    std::optional<IpAddress> gateway;
    std::optional<std::uint32_t> if_index;
    std::optional<std::string> if_name;  // used only when no index is set
    std::optional<std::uint32_t> metric;
    std::uint8_t table = 0;  // 0: the kernel's main table
    std::optional<IpNetwork> source;
    std::optional<IpAddress> pref_source;
    // The kernel's route type as listed; routes we write are unicast.
    std::uint8_t route_type = RTN_UNICAST;

    friend bool operator==(const SystemRoute&, const SystemRoute&) = default;
};

// Same destination, prefix length, gateway and output interface (by index
// when `a` has one, else by name); metric, table, sources and type are not
// compared.
bool routes_match(const SystemRoute& a, const SystemRoute& b);

// "Route { destination: 192.0.2.0/24, gateway: None, if_index: 3, ... }".
std::string describe_route(const SystemRoute& route);

// The RTM_NEWROUTE or RTM_DELROUTE message of a route: unicast, universe
// scope, marked with our routing protocol.
native_home::linux::RouteMessage route_message(const SystemRoute& route, std::uint16_t type);

// The routes of every table, IPv4 then IPv6. When one family cannot be
// listed the other's routes are the result; when both fail, the IPv4
// failure is returned. Kernel routes that do not convert are left out.
std::expected<std::vector<SystemRoute>, errors::ServiceError> list_system_routes();

// Adds the route (create, exclusive); the kernel's refusal is an I/O error
// with its error number.
std::expected<void, errors::ServiceError> add_system_route(const SystemRoute& route);
// Deletes the route; a route that is not there (ENOENT, ESRCH) is success.
std::expected<void, errors::ServiceError> delete_system_route(const SystemRoute& route);

// True when the error is the kernel's "exists" answer (EEXIST).
bool is_route_exists_error(const errors::ServiceError& error);

// Deletes `routes` last first. Each failure is logged and the last one is
// returned as Route "cannot remove owned route <route>: <error>";
// `not_removed`, when given, receives the routes that are still there, in
// their order.
std::expected<void, errors::ServiceError> withdraw_routes(const std::vector<SystemRoute>& routes,
                                                          std::vector<SystemRoute>* not_removed = nullptr);

// The journal's form of a route and back (output interface by index; a
// route with only a name is recorded with the name's current index).
native_home::linux::NativePolicyRoute journal_route(const SystemRoute& route);
SystemRoute route_from_journal(const native_home::linux::NativePolicyRoute& route);

// Rewrites the routes of the recovery journal's record to `routes`; nothing
// when there is no journal.
std::expected<void, errors::ServiceError> record_owned_routes(
    const std::shared_ptr<native_home::linux::PolicyJournal>& journal, const std::vector<SystemRoute>& routes);

// The recovery step of the routes a crashed service recorded: deletes each
// recorded route (marked as ours, with all its recorded fields) last first,
// as `withdraw_routes` does.
std::expected<void, errors::ServiceError> recover_recorded_routes(const native_home::linux::NativePolicyRecord& record);

}  // namespace korvane::mesh_vpn::route::installer
