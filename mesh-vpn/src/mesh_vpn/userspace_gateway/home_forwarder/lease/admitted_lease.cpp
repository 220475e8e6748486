#include "mesh_vpn/userspace_gateway/home_forwarder/lease/admitted_lease.hpp"

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mesh_vpn/admission/home_admission/admission_record.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder {

namespace {

IpAddress wire_address(const platform::records::IpAddress& address) {
    if (address.is_v4()) return Ipv4Address(address.to_v4().to_bytes());
    return Ipv6Address(address.to_v6().to_bytes());
}

IpEndpoint wire_endpoint(const platform::records::SocketAddress& address) {
    return IpEndpoint{wire_address(address.address), address.port};
}

std::vector<IpCidr> wire_prefixes(const std::vector<platform::records::IpNetwork>& networks) {
    std::vector<IpCidr> prefixes;
    prefixes.reserve(networks.size());
    for (const auto& network : networks)
        prefixes.emplace_back(wire_address(network.address), network.prefix_length);
    return prefixes;
}

HomeDnsKind forwarder_dns_kind(home_helper::HomeDnsKind kind) {
    switch (kind) {
        case home_helper::HomeDnsKind::Strict: return HomeDnsKind::Resolver;
        case home_helper::HomeDnsKind::CurrentNetwork: return HomeDnsKind::CurrentNetwork;
        case home_helper::HomeDnsKind::HomeWithFallback: break;
    }
    return HomeDnsKind::ResolverPlan;
}

// Whether the authorization was issued for this admission and policy.
bool issued_for(const HomeAuthorization& authorization, const admission::home_admission::HomeAdmissionRecord& record,
                const home_helper::HomeNetworkPolicy& policy) {
    const auto& lease = authorization.shared()->lease();
    return lease.home_session_id == record.session_id() && lease.policy_generation == record.policy_generation() &&
           lease.dns_mode == static_cast<std::uint8_t>(policy.dns_kind);
}

}  // namespace

HomeAdmittedPolicy admitted_home_policy(const home_helper::HomeNetworkPolicy& policy) {
    HomeAdmittedPolicy admitted;
    admitted.addresses = wire_prefixes(policy.home_networks);
    if (policy.routes) admitted.routes = wire_prefixes(*policy.routes);
    admitted.dns_kind = forwarder_dns_kind(policy.dns_kind);
    admitted.virtual_dns_endpoints.reserve(policy.virtual_dns_endpoints.size());
    for (const auto& endpoint : policy.virtual_dns_endpoints)
        admitted.virtual_dns_endpoints.push_back(wire_address(endpoint));
    return admitted;
}

HomeHostDnsPolicy granted_host_dns_policy(const home_helper::HomeNetworkPolicy& policy) {
    using Form = HomeHostDnsPolicy::Form;
    return std::visit(
        [](const auto& resolver) -> HomeHostDnsPolicy {
            using R = std::decay_t<decltype(resolver)>;
            if constexpr (std::is_same_v<R, home_helper::StrictResolver>) {
                const Form form = resolver.address.address.is_loopback() ? Form::LoopbackResolver : Form::StrictResolver;
                return HomeHostDnsPolicy{form, wire_endpoint(resolver.address), nullptr};
            } else if constexpr (std::is_same_v<R, home_helper::FallbackResolvers>) {
                auto plan = std::make_shared<std::vector<IpEndpoint>>();
                plan->reserve(resolver.resolvers.size());
                for (const auto& address : resolver.resolvers)
                    plan->push_back(wire_endpoint(address));
                return HomeHostDnsPolicy{Form::ResolverPlan, std::nullopt, std::move(plan)};
            } else {
                return HomeHostDnsPolicy{Form::CurrentNetwork, std::nullopt, nullptr};
            }
        },
        policy.resolver);
}

std::shared_ptr<const HomeForwardingLease> admitted_home_forwarding_lease(
    const admission::AdmissionEntry& entry, const std::optional<home::HostHomePolicy>& host_policy) {
    std::shared_ptr<HomeForwardingSession> session;
    if (const auto& home = entry.home()) {
        session = std::make_shared<HomeForwardingSession>();
        session->authorization = home->authorization;
        const auto& record = home->admission;
        if (record && record->policy()) {
            const home_helper::HomeNetworkPolicy& policy = *record->policy();
            session->admitted = admitted_home_policy(policy);
            if (issued_for(home->authorization, *record, policy)) session->authorized_policy = session->admitted;
            session->host_dns = granted_host_dns_policy(policy);
        }
        if (host_policy) {
            session->selected_interface =
                std::visit([](const auto& selected) { return selected.name; }, host_policy->selected_interface);
            session->approved_networks = host_policy->approved_networks;
        }
    }
    return std::make_shared<const HomeForwardingLease>(entry.tunnel_ipv4(), entry.tunnel_ipv6(), std::move(session));
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder
