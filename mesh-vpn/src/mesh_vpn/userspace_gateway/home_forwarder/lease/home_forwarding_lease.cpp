#include "mesh_vpn/userspace_gateway/home_forwarder/lease/home_forwarding_lease.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder {

errors::ServiceError err_home_forwarder_state_unavailable() {
    return errors::ServiceError{errors::ServiceError::State{"Home forwarder state is unavailable"}};
}
errors::ServiceError err_home_forwarder_cancelled() {
    return errors::ServiceError{errors::ServiceError::State{"Home forwarder was cancelled"}};
}

HomeDnsKind HomeHostDnsPolicy::kind() const {
    switch (form) {
        case Form::StrictResolver:
        case Form::LoopbackResolver: return HomeDnsKind::Resolver;
        case Form::CurrentNetwork: return HomeDnsKind::CurrentNetwork;
        case Form::ResolverPlan: break;
    }
    return HomeDnsKind::ResolverPlan;
}

std::optional<HomeAuthorization> HomeForwardingLease::authorization_handle() const {
    const auto record = session();
    if (!record) return std::nullopt;
    return record->authorization;
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder
