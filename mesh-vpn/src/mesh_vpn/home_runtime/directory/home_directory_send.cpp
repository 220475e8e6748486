#include "mesh_vpn/home_runtime/directory/home_directory_send.hpp"

#include <utility>

namespace korvane::mesh_vpn::home_runtime::directory {

namespace rt = platform::runtime;
namespace authz = admission::home_authorization;

rt::Task<std::expected<void, errors::ServiceError>> send_home_directory_payload(
    const authz::HomeAuthorization& authorization, const mesh::HomePeerRoute& peer, std::vector<std::uint8_t> frame) {
    return mesh::send_guarded_home_payload(authorization, peer, std::move(frame));
}

}  // namespace korvane::mesh_vpn::home_runtime::directory
