// The release version of the next release's build (KORVANE_NEXT_RELEASE):
// this folder comes before the tree's own in that build's include path, so
// every program of it reports the version the build gives
// (KORVANE_NEXT_RELEASE_VERSION), as the next release will. Never in any
// other build.
#pragma once

#include <string_view>

#ifndef KORVANE_NEXT_RELEASE_VERSION
#error "only the next release's build (KORVANE_NEXT_RELEASE) reads this version"
#endif

namespace korvane::mesh_vpn::config {

inline constexpr std::string_view kReleaseVersion = KORVANE_NEXT_RELEASE_VERSION;

}  // namespace korvane::mesh_vpn::config
