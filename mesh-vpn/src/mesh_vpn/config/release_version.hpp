// This build's release version ("major.minor.patch"): what the command line
// prints, what a staged build's self-test reports and what the management
// host compares an update's versions with.
#pragma once

#include <string_view>

namespace korvane::mesh_vpn::config {

inline constexpr std::string_view kReleaseVersion = "0.2.31";

}  // namespace korvane::mesh_vpn::config
