// The program's capture layer: a Video4Linux device node opened through
// libv4l2, streaming through memory-mapped buffers. Closing it stops the
// stream, unmaps the buffers and closes the node.
#pragma once

#include "mesh_vpn/ui/pairing/camera/capture_device.hpp"

namespace korvane::mesh_vpn::ui::pairing::camera {

// Opens the node for reading and writing without blocking (waits for frames
// are bounded by `wait_frame`'s limit).
std::expected<std::unique_ptr<CaptureDevice>, int> open_v4l2_device(const std::filesystem::path& node);

}  // namespace korvane::mesh_vpn::ui::pairing::camera
