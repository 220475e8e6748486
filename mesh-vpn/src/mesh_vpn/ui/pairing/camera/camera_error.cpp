/*
 * Folds operating-system errors into CameraError values and gives each value a fixed sentence for
 * the user. Both functions are plain lookups without shared state, so the scan's thread and the
 * window's thread can call them at the same time.
 */
#include "mesh_vpn/ui/pairing/camera/camera_error.hpp"

#include <cerrno>

namespace korvane::mesh_vpn::ui::pairing::camera {

// The views point at string literals and stay valid for the whole run of the program.
std::string_view camera_error_text(CameraError error) {
    switch (error) {
        case CameraError::NoCamera:
            return "No camera found. Connect a webcam and try again, or paste the pairing or connection code.";
        case CameraError::CameraAccessDenied:
            return "Camera access was denied. Allow camera access for Korvane, then try again.";
        case CameraError::CameraBusy: return "The camera is busy. Close other apps using it and try again.";
        case CameraError::UnsupportedFormat:
            return "This camera does not support a usable YUYV video format. Try another webcam or paste the pairing "
                   "or connection code.";
        case CameraError::FramesStopped: return "The camera stopped sending frames. Reconnect it and try again.";
        case CameraError::ScanTimedOut:
            return "No pairing or connection code was scanned within one minute. Hold the QR code closer and try "
                   "again.";
        case CameraError::UnrecognizedCode:
            return "That QR code is not a Korvane pairing or connection code. Scan the QR code shown in your home "
                   "host administration.";
        case CameraError::InvalidFrame:
            return "The camera returned an invalid video frame. Reconnect it or try another webcam.";
        case CameraError::CameraFailed:
            return "The camera could not be opened or stopped unexpectedly. Reconnect it and try again.";
        case CameraError::ScanCancelled: return "Camera scanning was cancelled.";
    }
    // Reached only by a value outside the enumerators, such as a cast from 10. Leaving default out
    // of the switch lets the compiler warn when a new enumerator has no text.
    return "The camera could not be opened or stopped unexpectedly. Reconnect it and try again.";
}

// Gives only device-level errors; timeouts of the scan, bad frames and foreign codes have no errno
// and are chosen by the scanner itself. EIO, for example, falls to CameraFailed.
CameraError camera_error_from_errno(int error_number) {
    switch (error_number) {
        case ENOENT: return CameraError::NoCamera;
        case EACCES:
        case EPERM: return CameraError::CameraAccessDenied;
        case EBUSY: return CameraError::CameraBusy;
        case ETIMEDOUT: return CameraError::FramesStopped;
        default: return CameraError::CameraFailed;
    }
}

}  // namespace korvane::mesh_vpn::ui::pairing::camera
