#include "mesh_vpn/tun/tunnel_handover.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace korvane::mesh_vpn::tun {

std::expected<platform::io::OwnedFd, errors::ServiceError> duplicate_tunnel_descriptor(int descriptor) {
    platform::io::OwnedFd duplicate(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    if (!duplicate) {
        const auto cause = errors::to_string(errors::IoError::from_errno(errno));
        return std::unexpected(
            errors::ServiceError{errors::ServiceError::Tun{std::string(kTunnelShareFailedText) + cause}});
    }
    return duplicate;
}

}  // namespace korvane::mesh_vpn::tun
