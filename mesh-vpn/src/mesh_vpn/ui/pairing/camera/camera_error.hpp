// How a camera scan of the add-home dialog ends when it brings no code: one
// `CameraError`, whose text the dialog shows as its scan message, and the
// rule that turns an operating-system error met while talking to the
// device into one.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::mesh_vpn::ui::pairing::camera {

enum class CameraError : std::uint8_t {
    NoCamera = 0,
    CameraAccessDenied = 1,
    CameraBusy = 2,
    UnsupportedFormat = 3,
    FramesStopped = 4,
    ScanTimedOut = 5,
    UnrecognizedCode = 6,
    InvalidFrame = 7,
    CameraFailed = 8,
    ScanCancelled = 9,
};

inline constexpr std::uint8_t kCameraErrorCount = 10;

// The text the dialog shows for `error`.
std::string_view camera_error_text(CameraError error);

// ENOENT: no camera; EACCES, EPERM: access denied; EBUSY: busy; ETIMEDOUT:
// frames stopped; anything else: the camera failed.
CameraError camera_error_from_errno(int error_number);

}  // namespace korvane::mesh_vpn::ui::pairing::camera
