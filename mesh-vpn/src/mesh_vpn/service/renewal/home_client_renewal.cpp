/*
 * Gathers what a Home client's renewal request needs at the time of the build: the authorization
 * handed in at construction, a revision, a hide flag and the access password.
 */
#include "mesh_vpn/service/renewal/home_client_renewal.hpp"

#include <utility>

namespace korvane::mesh_vpn::service::renewal {

HomeClientRenewal::HomeClientRenewal(home::HomeClientAuthorization client, DirectoryRevisionSource directory_revision,
                                     std::optional<config::SecretText> access_password, home::RandomRead read)
    : client_(std::move(client)),
      directory_revision_(std::move(directory_revision)),
      access_password_(std::move(access_password)),
      read_(read) {}

mesh_vpn::admission::home_authorization::HomeAuthorization HomeClientRenewal::authorization() const {
    return client_.authorization;
}

std::expected<RequestBytes, ServiceError> HomeClientRenewal::begin_home_renewal(
    const std::shared_ptr<const home_runtime::SharingRecord>& sharing, bool visible) {
    // The source is called only when there is a record and a callable is set, since calling an
    // empty std::function throws. Without a record visible has no effect: null with false gives
    // hidden false, the same as null with true.
    const std::uint64_t revision = sharing && directory_revision_ ? directory_revision_() : 0;
    const bool hidden = sharing && !visible;
    return home::begin_home_renewal(client_, revision, hidden, access_password_, read_);
}

}  // namespace korvane::mesh_vpn::service::renewal
