// Opens a web address in the user's browser: through the desktop portal's
// OpenURI on the session bus, else by starting `xdg-open` directly (no
// shell) with the address as its one argument. Only addresses this check
// passes are opened: https with a host, or http to this computer, made of
// plain address characters (no white space, quotes or shell characters).
#pragma once

#include <string_view>

namespace korvane::mesh_vpn::ui::onboarding {

bool is_openable_address(std::string_view address);

// Starts opening `address` on a thread of its own (the portal call and the
// program start never hold up a frame); false, and nothing started, when
// the address does not pass the check.
bool open_address(std::string_view address);

}  // namespace korvane::mesh_vpn::ui::onboarding
