// The error the management host reports when it cannot use its management
// settings: the host inventory it checks them against is unavailable, or
// "host.toml" does not hold valid settings (the I/O error of
// config::read_management_config_text, or of reading the file).
#pragma once

#include <cstdint>
#include <string>

#include "mesh_vpn/errors/io_error.hpp"

namespace korvane::mesh_vpn::management {

struct ManagementConfigError {
    enum class Kind : std::uint8_t { InventoryUnavailable, Invalid };
    Kind kind = Kind::Invalid;
    errors::IoError cause;

    // "VPN host inventory is unavailable: " or
    // "VPN management configuration is invalid: ", then the cause's text.
    std::string message() const;
};

}  // namespace korvane::mesh_vpn::management
