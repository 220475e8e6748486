// The checks of a classic VPN client's admission request on the entry
// level: the two default routes it must ask for, and the reuse of its live
// lease when it asks again.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "mesh_vpn/admission/context/admission_table.hpp"
#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::admission::classic {

// Exactly 0.0.0.0/0 and ::/0, in either order; else `Security` "client
// must request IPv4 and IPv6 default routes".
std::expected<void, errors::ServiceError> validate_client_default_routes(const std::vector<ClientRoute>& routes);

// What a reused lease answers with.
struct ClassicAdmissionView {
    std::optional<PasswordProof> proof;
    std::string identity;
    std::vector<ClientRoute> routes;
    std::shared_ptr<const HomeAdmissionLease> home;
    Ipv6Address ipv6;
    Ipv4Address ipv4;
};

// None when the entry is not current (the caller admits anew); `Security`
// "identity already owns a different tunnel lease" for other routes;
// otherwise the entry, with its activity raised to now.
std::expected<std::optional<ClassicAdmissionView>, errors::ServiceError> reuse_live_classic_lease(
    AdmissionEntry& entry, const std::vector<ClientRoute>& routes, std::uint64_t now);

}  // namespace korvane::mesh_vpn::admission::classic
