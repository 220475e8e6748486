// The desktop's file chooser through the XDG desktop portal on the session
// bus: org.freedesktop.portal.FileChooser.OpenFile for one file, answered
// by the Request.Response signal with file:// addresses. Blocks the calling
// thread (the Files tab's "file-picker" thread) until the user answers.
#pragma once

#include "mesh_vpn/ui/files/picker/file_picker.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvane::mesh_vpn::ui::files::picker {

// A chooser over the portal: `ChooserUnavailable` when there is no session
// bus, no portal or the portal refuses the call.
ChooserAnswer choose_file_with_portal(std::string_view title);

// The local path of a "file://" address (percent escapes decoded; an
// empty or "localhost" host only); none for anything else or for an
// address whose path holds a NUL.
std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri);

}  // namespace korvane::mesh_vpn::ui::files::picker
