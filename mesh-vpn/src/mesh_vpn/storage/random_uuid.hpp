// Random (version 4) UUIDs in their 36-character lower-case hyphenated text,
// used to name pending and staging files that no other writer can guess.
#pragma once

#include <string>

namespace korvane::mesh_vpn::storage {

std::string random_uuid_v4_text();

}  // namespace korvane::mesh_vpn::storage
