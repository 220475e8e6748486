/*
 * Judges a classic client's requested routes and answers a repeated request from the entry it
 * already holds. The reuse leaves the lease's addresses as they are and only moves its activity
 * time.
 */
#include "mesh_vpn/admission/classic/classic_admission.hpp"

namespace korvane::mesh_vpn::admission::classic {

namespace {

using tcpip::ip_wire::IpVersion;

// Family and address version are both compared, because the dereference below needs an address of
// that version.
bool is_default_route(const ClientRoute& route, IpVersion family) {
    if (route.family != family || route.prefix != 0 || route.address.version() != family) return false;
    return family == IpVersion::Ipv4 ? route.address.ipv4()->is_unspecified() : route.address.ipv6()->is_unspecified();
}

}  // namespace

std::expected<void, errors::ServiceError> validate_client_default_routes(const std::vector<ClientRoute>& routes) {
    // The size test comes first, as it guards the two index accesses.
    const bool ok = routes.size() == 2 &&
                    ((is_default_route(routes[0], IpVersion::Ipv4) && is_default_route(routes[1], IpVersion::Ipv6)) ||
                     (is_default_route(routes[0], IpVersion::Ipv6) && is_default_route(routes[1], IpVersion::Ipv4)));
    if (ok) return {};
    return std::unexpected(
        errors::ServiceError{errors::ServiceError::Security{"client must request IPv4 and IPv6 default routes"}});
}

std::expected<std::optional<ClassicAdmissionView>, errors::ServiceError> reuse_live_classic_lease(
    AdmissionEntry& entry, const std::vector<ClientRoute>& routes, std::uint64_t now) {
    if (!is_admission_current(entry, now)) return std::nullopt;
    // The comparison is exact, so the same routes in another order count as different.
    if (entry.routes() != routes) {
        return std::unexpected(
            errors::ServiceError{errors::ServiceError::Security{"identity already owns a different tunnel lease"}});
    }
    // The entry can stop being current after the first check; the caller then gets none, as for an
    // expired entry.
    if (!record_admission_activity(entry, now)) return std::nullopt;
    return ClassicAdmissionView{entry.password_proof(), entry.identity().text(), entry.routes(),
                                entry.home(),           entry.tunnel_ipv6(),     entry.tunnel_ipv4()};
}

}  // namespace korvane::mesh_vpn::admission::classic
