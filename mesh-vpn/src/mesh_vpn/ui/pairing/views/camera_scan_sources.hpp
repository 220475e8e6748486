// The add-home dialog's camera and image input as the window program runs
// them: the Video4Linux scanner and the PNG/JPEG QR decoder of
// `ui/pairing/camera`, behind the dialog's `PairingScanSources` hooks.
#pragma once

#include "mesh_vpn/ui/pairing/views/pairing_views.hpp"

namespace korvane::mesh_vpn::ui::home_pairing {

PairingScanSources camera_scan_sources();

}  // namespace korvane::mesh_vpn::ui::home_pairing
