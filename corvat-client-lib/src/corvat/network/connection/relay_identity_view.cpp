#include "corvat/network/connection/relay_identity_view.hpp"

#include <mutex>

namespace korvane::corvat::network::connection {

std::optional<std::string> read_relay_identity(const RelayIdentityCell& cell) {
    std::shared_lock guard(cell.lock);
    return cell.identity;
}

}  // namespace korvane::corvat::network::connection
