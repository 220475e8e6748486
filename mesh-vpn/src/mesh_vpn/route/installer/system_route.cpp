#include "mesh_vpn/route/installer/system_route.hpp"

#include <libmnl/libmnl.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "mesh_vpn/home_setup/rtnetlink_dump.hpp"
#include "mesh_vpn/native_home/linux/policy_routes.hpp"
#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::route::installer {
namespace {

using errors::ServiceError;
using native_home::linux::RouteMessage;
using platform::logging::field;
using platform::records::to_string;

constexpr std::string_view kLogTarget = "mesh_vpn::route";

std::uint8_t family_of(const IpAddress& address) {
    return address.is_v4() ? AF_INET : AF_INET6;
}

int keep_attribute(const nlattr* attribute, void* data) {
    auto& kept = *static_cast<std::array<const nlattr*, RTA_MAX + 1>*>(data);
    const auto type = mnl_attr_get_type(attribute);
    if (type <= RTA_MAX) kept[type] = attribute;
    return MNL_CB_OK;
}

// The listed route, or nothing when a field does not convert.
std::optional<SystemRoute> convert(const RouteMessage& message) {
    const auto& header = *static_cast<const rtmsg*>(mnl_nlmsg_get_payload(&message.header()));
    const std::uint8_t family = header.rtm_family;
    if (family != AF_INET && family != AF_INET6) return std::nullopt;
    std::array<const nlattr*, RTA_MAX + 1> attributes{};
    mnl_attr_parse(&message.header(), sizeof(rtmsg), keep_attribute, &attributes);
    SystemRoute route;
    if (attributes[RTA_DST] != nullptr) {
        auto destination = home_setup::rtnetlink_address(family, attributes[RTA_DST]);
        if (!destination) return std::nullopt;
        route.destination = *destination;
    } else if (family == AF_INET) {
        route.destination = asio::ip::address_v4::any();
    } else {
        route.destination = asio::ip::address_v6::any();
    }
    route.prefix_length = header.rtm_dst_len;
    if (route.prefix_length > (family == AF_INET ? 32 : 128)) return std::nullopt;
    if (attributes[RTA_GATEWAY] != nullptr) {
        route.gateway = home_setup::rtnetlink_address(family, attributes[RTA_GATEWAY]);
        if (!route.gateway) return std::nullopt;
    }
    route.if_index = native_home::linux::u32_attribute(attributes[RTA_OIF]);
    route.metric = native_home::linux::u32_attribute(attributes[RTA_PRIORITY]);
    const auto table = native_home::linux::u32_attribute(attributes[RTA_TABLE]).value_or(header.rtm_table);
    // Tables above 255 have no number of this width.
    if (table > 255) return std::nullopt;
    route.table = static_cast<std::uint8_t>(table);
    if (attributes[RTA_SRC] != nullptr) {
        auto source = home_setup::rtnetlink_address(family, attributes[RTA_SRC]);
        if (!source) return std::nullopt;
        route.source = IpNetwork{*source, header.rtm_src_len};
    }
    if (attributes[RTA_PREFSRC] != nullptr) {
        route.pref_source = home_setup::rtnetlink_address(family, attributes[RTA_PREFSRC]);
        if (!route.pref_source) return std::nullopt;
    }
    route.route_type = header.rtm_type;
    return route;
}

std::expected<std::vector<SystemRoute>, ServiceError> list_family(std::uint8_t family) {
    auto socket = native_home::linux::open_route_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    RouteMessage request;
    request.bytes.assign(NLMSG_LENGTH(sizeof(rtmsg)), 0);
    reinterpret_cast<nlmsghdr*>(request.bytes.data())->nlmsg_type = RTM_GETROUTE;
    reinterpret_cast<rtmsg*>(request.bytes.data() + NLMSG_HDRLEN)->rtm_family = family;
    auto answers = native_home::linux::send_route_request(*socket, std::move(request), NLM_F_DUMP);
    if (!answers) return std::unexpected(std::move(answers.error()));
    std::vector<SystemRoute> routes;
    for (const auto& answer : *answers) {
        if (answer.type() != RTM_NEWROUTE) continue;
        if (auto route = convert(answer)) routes.push_back(std::move(*route));
    }
    return routes;
}

std::expected<void, ServiceError> exchange(const SystemRoute& route, std::uint16_t type) {
    auto socket = native_home::linux::open_route_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    if (type == RTM_NEWROUTE) return native_home::linux::add_route_object(*socket, route_message(route, type));
    return native_home::linux::delete_route_object(*socket, route_message(route, type));
}

}  // namespace

bool routes_match(const SystemRoute& a, const SystemRoute& b) {
    if (a.destination != b.destination || a.prefix_length != b.prefix_length || a.gateway != b.gateway) return false;
    if (a.if_index) return a.if_index == b.if_index;
    return !b.if_index && a.if_name == b.if_name;
}

std::string describe_route(const SystemRoute& route) {
    const auto or_none = [](const auto& value, const auto& text) { return value ? text(*value) : std::string("None"); };
    const auto address = [](const IpAddress& value) { return to_string(value); };
    const auto number = [](std::uint32_t value) { return std::to_string(value); };
    return "Route { destination: " + to_string(route.destination) + "/" + std::to_string(route.prefix_length) +
           ", gateway: " + or_none(route.gateway, address) + ", if_index: " + or_none(route.if_index, number) +
           ", if_name: " + or_none(route.if_name, [](const std::string& name) { return name; }) +
           ", metric: " + or_none(route.metric, number) + ", table: " + std::to_string(route.table) +
           ", source: " + or_none(route.source, [](const IpNetwork& source) { return to_string(source); }) +
           ", pref_source: " + or_none(route.pref_source, address) + " }";
}

RouteMessage route_message(const SystemRoute& route, std::uint16_t type) {
    RouteMessage message;
    message.bytes.assign(MNL_SOCKET_BUFFER_SIZE, 0);
    auto* header = mnl_nlmsg_put_header(message.bytes.data());
    header->nlmsg_type = type;
    auto* family_header = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
    family_header->rtm_family = family_of(route.destination);
    family_header->rtm_dst_len = route.prefix_length;
    family_header->rtm_src_len = route.source ? route.source->prefix_length : 0;
    family_header->rtm_table = route.table;
    family_header->rtm_protocol = native_home::linux::kOwnedRouteProtocol;
    family_header->rtm_scope = RT_SCOPE_UNIVERSE;
    family_header->rtm_type = RTN_UNICAST;
    native_home::linux::put_address_attribute(header, RTA_DST, route.destination);
    if (route.gateway) native_home::linux::put_address_attribute(header, RTA_GATEWAY, *route.gateway);
    if (route.if_index) {
        mnl_attr_put_u32(header, RTA_OIF, *route.if_index);
    } else if (route.if_name) {
        mnl_attr_put_u32(header, RTA_OIF, ::if_nametoindex(route.if_name->c_str()));
    }
    if (route.metric) mnl_attr_put_u32(header, RTA_PRIORITY, *route.metric);
    if (route.source) native_home::linux::put_address_attribute(header, RTA_SRC, route.source->address);
    if (route.pref_source) native_home::linux::put_address_attribute(header, RTA_PREFSRC, *route.pref_source);
    message.bytes.resize(header->nlmsg_len);
    return message;
}

std::expected<std::vector<SystemRoute>, ServiceError> list_system_routes() {
    auto v4 = list_family(AF_INET);
    auto v6 = list_family(AF_INET6);
    if (!v4) return v6 ? v6 : v4;
    if (v6) v4->insert(v4->end(), std::make_move_iterator(v6->begin()), std::make_move_iterator(v6->end()));
    return v4;
}

std::expected<void, ServiceError> add_system_route(const SystemRoute& route) {
    return exchange(route, RTM_NEWROUTE);
}

std::expected<void, ServiceError> delete_system_route(const SystemRoute& route) {
    return exchange(route, RTM_DELROUTE);
}

bool is_route_exists_error(const ServiceError& error) {
    const auto* io = errors::source(error);
    return io != nullptr && !io->cause && io->code.value() == EEXIST;
}

std::expected<void, ServiceError> withdraw_routes(const std::vector<SystemRoute>& routes,
                                                  std::vector<SystemRoute>* not_removed) {
    std::optional<ServiceError> last;
    if (not_removed != nullptr) not_removed->clear();
    for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
        auto deleted = delete_system_route(*route);
        if (deleted) continue;
        const auto description = describe_route(*route);
        const auto text = errors::to_string(deleted.error());
        KLOG_ERROR(kLogTarget, "route cleanup failed", field("route", description), field("error", text));
        last = ServiceError{ServiceError::Route{"cannot remove owned route " + description + ": " + text}};
        if (not_removed != nullptr) not_removed->insert(not_removed->begin(), *route);
    }
    if (last) return std::unexpected(std::move(*last));
    return {};
}

native_home::linux::NativePolicyRoute journal_route(const SystemRoute& route) {
    native_home::linux::NativePolicyRoute recorded;
    recorded.destination = route.destination;
    recorded.prefix_length = route.prefix_length;
    recorded.gateway = route.gateway;
    if (route.if_index) {
        recorded.oif = *route.if_index;
    } else if (route.if_name) {
        recorded.oif = ::if_nametoindex(route.if_name->c_str());
    }
    recorded.metric = route.metric.value_or(0);
    return recorded;
}

SystemRoute route_from_journal(const native_home::linux::NativePolicyRoute& route) {
    SystemRoute restored;
    restored.destination = route.destination;
    restored.prefix_length = route.prefix_length;
    restored.gateway = route.gateway;
    if (route.oif != 0) restored.if_index = route.oif;
    if (route.metric != 0) restored.metric = route.metric;
    return restored;
}

std::expected<void, ServiceError> record_owned_routes(const std::shared_ptr<native_home::linux::PolicyJournal>& journal,
                                                      const std::vector<SystemRoute>& routes) {
    if (!journal) return {};
    std::vector<native_home::linux::NativePolicyRoute> recorded;
    recorded.reserve(routes.size());
    for (const auto& route : routes)
        recorded.push_back(journal_route(route));
    return native_home::linux::update_policy_journal(
        *journal, [&](native_home::linux::NativePolicyRecord& record) { record.routes = recorded; });
}

std::expected<void, ServiceError> recover_recorded_routes(const native_home::linux::NativePolicyRecord& record) {
    std::vector<SystemRoute> routes;
    routes.reserve(record.routes.size());
    for (const auto& recorded : record.routes)
        routes.push_back(route_from_journal(recorded));
    return withdraw_routes(routes);
}

}  // namespace korvane::mesh_vpn::route::installer
