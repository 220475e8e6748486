#include "mesh_vpn/management/management_config_error.hpp"

#include <string_view>

namespace korvane::mesh_vpn::management {

std::string ManagementConfigError::message() const {
    std::string_view prefix = kind == Kind::InventoryUnavailable ? "VPN host inventory is unavailable: "
                                                                 : "VPN management configuration is invalid: ";
    return std::string(prefix) + errors::to_string(cause);
}

}  // namespace korvane::mesh_vpn::management
