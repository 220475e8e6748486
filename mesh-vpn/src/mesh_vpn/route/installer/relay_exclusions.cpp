#include "mesh_vpn/route/installer/relay_exclusions.hpp"

#include <linux/rtnetlink.h>

#include "mesh_vpn/native_home/linux/system_failure.hpp"
#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::route::installer {

std::expected<void, errors::ServiceError> add_relay_exclusions(native_home::linux::PolicyRoutingState& state,
                                                               const std::set<platform::records::IpAddress>& relays) {
    auto all = state.exclusions;
    all.insert(relays.begin(), relays.end());
    if (all.size() > native_home::linux::kMaxRelayExclusions)
        return std::unexpected(
            errors::ServiceError{errors::ServiceError::Route{std::string(kRelayExclusionLimitText)}});
    auto socket = native_home::linux::open_route_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    for (const auto& relay : relays) {
        if (state.exclusions.contains(relay)) continue;
        state.exclusions.insert(relay);
        if (auto written = native_home::linux::write_policy_record(state); !written) {
            state.exclusions.erase(relay);
            return written;
        }
        const auto rule = native_home::linux::build_exclusion_rule(relay);
        if (auto added = native_home::linux::add_route_object(*socket, rule.message(RTM_NEWRULE)); !added) {
            state.exclusions.erase(relay);
            if (auto rewritten = native_home::linux::write_policy_record(state); !rewritten)
                KLOG_ERROR("mesh_vpn::route::installer", "relay exclusion record was not rewritten",
                           platform::logging::field("cleanup", errors::to_string(rewritten.error())));
            return added;
        }
        state.rules.push_back(rule);
    }
    return {};
}

}  // namespace korvane::mesh_vpn::route::installer
