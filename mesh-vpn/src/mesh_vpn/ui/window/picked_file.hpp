// The window's name for the check of a picked or dropped file, which the
// Files tab's picker owns.
#pragma once

#include "mesh_vpn/ui/files/picker/picked_file.hpp"

namespace korvane::mesh_vpn::ui::window {

using files::picker::check_picked_file;
using files::picker::kMaxPickedFileBytes;
using files::picker::PickedFile;
using files::picker::PickedFileError;

}  // namespace korvane::mesh_vpn::ui::window
