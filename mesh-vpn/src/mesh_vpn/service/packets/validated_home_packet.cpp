/*
 * Builds the two Security errors with fixed texts that the checks in the header return, the second
 * also when the authorization matches but the direction differs.
 */
#include "mesh_vpn/service/packets/validated_home_packet.hpp"

namespace korvane::mesh_vpn::service::packets {

errors::ServiceError validated_authorization_differs() {
    return errors::ServiceError{errors::ServiceError::Security{"Validated Home packet authorization differs"}};
}

errors::ServiceError validated_direction_differs() {
    return errors::ServiceError{
        errors::ServiceError::Security{"Validated Home packet authorization or direction differs"}};
}

}  // namespace korvane::mesh_vpn::service::packets
