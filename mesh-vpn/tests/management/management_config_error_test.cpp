// The management host's settings error: its two prefixes before the cause.
#include <gtest/gtest.h>

#include <cerrno>

#include "mesh_vpn/management/management_config_error.hpp"

namespace {

using korvane::mesh_vpn::errors::IoError;
using korvane::mesh_vpn::management::ManagementConfigError;

// Builds the error with two of its kinds and compares the whole text: a prefix chosen by the kind,
// a colon and a space, then the message of the wrapped IoError.
TEST(ManagementConfigError, MessageNamesTheKindThenTheCause) {
    ManagementConfigError invalid{ManagementConfigError::Kind::Invalid, IoError::invalid("VPN management disabled")};
    EXPECT_EQ(invalid.message(), "VPN management configuration is invalid: VPN management disabled");
    // The part after the prefix is the system's own wording for ENOENT.
    ManagementConfigError inventory{ManagementConfigError::Kind::InventoryUnavailable, IoError::from_errno(ENOENT)};
    EXPECT_EQ(inventory.message(), "VPN host inventory is unavailable: No such file or directory");
}

}  // namespace
