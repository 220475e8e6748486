#include "mesh_vpn/home_runtime/directory/home_directory_send.hpp"

#include <utility>

namespace korvane::mesh_vpn::home_runtime::directory {

namespace rt = platform::runtime;
namespace authz = admission::home_authorization;

rt::Task<std::expected<void, errors::ServiceError>> send_home_directory_payload(
    const authz::HomeAuthorization& authorization, const mesh::HomePeerRoute& peer, std::vector<std::uint8_t> frame) {
    std::expected<authz::HomeFlowPermit, errors::ServiceError> permit =
        co_await authz::acquire_home_flow_permit(authorization);
    if (!permit) co_return std::unexpected(std::move(permit.error()));
    rt::Task<std::expected<void, errors::ServiceError>> send =
        mesh::send_home_payload(permit->authorization(), peer, std::move(frame));
    std::expected<void, errors::ServiceError> sent = co_await std::move(send);
    // The permit goes with this frame, after the send ended.
    co_return sent;
}

}  // namespace korvane::mesh_vpn::home_runtime::directory
