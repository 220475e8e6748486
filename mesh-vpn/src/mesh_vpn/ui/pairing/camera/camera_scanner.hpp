// The camera scanner of the add-home dialog: it finds a Video4Linux capture
// device among the "video<N>" nodes of /dev, sets it to 640 × 480 YUYV and
// looks at its frames for at most one minute, at most ten frames a second,
// for a QR code whose text `parse_home_code` accepts (a pairing code, a
// connection code or a host identity). While it looks it publishes a grey
// preview of the latest frame looked at.
//
// How the dialog uses it (all on the window thread):
//
//     // "Scan QR with camera": the scan runs on a blocking thread of the
//     // pairing runtime; `parent` is a token of the dialog's own (the scan's
//     // token is a child of it, so cancelling either stops the scan).
//     pairing.camera = camera::spawn_camera_task(pairing_runtime.handle(), parent, [waker] { wake(waker); });
//
//     // Once per frame:
//     if (pairing.camera) {
//         if (auto updates = camera::take_camera_updates(*pairing.camera)) {
//             if (updates->preview) /* make or refresh the texture from
//                                      camera::rgba_from_grey(*updates->preview) */;
//             if (updates->outcome) /* the scanned text, or
//                                      camera::camera_error_text(updates->outcome->error()) */;
//         }
//         if (!pairing.camera->running()) pairing.camera.reset();  // and release the texture
//     }
//
//     // "Cancel scan", closing the dialog, starting other work:
//     pairing.camera->cancel();  // keep the session until running() is false
//
// Once cancelled, `take_camera_updates` hands over nothing, and the scan ends
// with `ScanCancelled` at its next check (within about a second, the longest
// wait for a frame). The session's `running` stays true while the device may
// still be open, so a new scan never starts before the old one let go.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mesh_vpn/ui/pairing/camera/camera_error.hpp"
#include "mesh_vpn/ui/pairing/camera/capture_device.hpp"
#include "mesh_vpn/ui/pairing/camera/qr_reader.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::ui::pairing::camera {

inline constexpr std::size_t kMaxDeviceNodes = 32;
inline constexpr std::uint32_t kCaptureWidth = 640;
inline constexpr std::uint32_t kCaptureHeight = 480;
inline constexpr std::uint32_t kCaptureBuffers = 2;
// What the device may report back for the format it was asked for.
inline constexpr std::uint32_t kMaxCaptureWidth = 1280;
inline constexpr std::uint32_t kMaxCaptureHeight = 960;
inline constexpr std::size_t kMaxFrameBytes = 4'194'304;
inline constexpr std::chrono::seconds kScanLimit{60};
inline constexpr std::chrono::milliseconds kFrameSpacing{100};
inline constexpr std::chrono::seconds kLongestFrameWait{1};

// Called from the scanner's threads after it published something.
using RepaintCallback = std::function<void()>;

// The scanned text exactly as decoded, or why the scan ended without one.
using CameraOutcome = std::expected<std::string, CameraError>;

// What the scanner and the dialog share, behind `mutex`.
struct CameraRecord {
    std::mutex mutex;
    // The latest preview not yet taken.
    std::optional<GreyImage> preview;
    // The scan's result, stored once when it has ended.
    std::optional<CameraOutcome> outcome;
    // False once the capture has ended and let go of the device.
    bool running = true;
};

class CameraSession {
public:
    CameraSession(std::shared_ptr<CameraRecord> record, platform::runtime::CancellationToken token)
        : record_(std::move(record)), token_(std::move(token)) {}

    bool running() const;
    void cancel() const { token_.cancel(); }
    const platform::runtime::CancellationToken& token() const { return token_; }
    const std::shared_ptr<CameraRecord>& record() const { return record_; }

private:
    std::shared_ptr<CameraRecord> record_;
    platform::runtime::CancellationToken token_;
};

// Where and how the scanner finds and opens devices, and its clock; the
// program uses the defaults.
struct CameraScanSetup {
    std::filesystem::path device_folder = "/dev";
    // Empty: Video4Linux.
    DeviceOpener open_device;
    // Null: the system's monotonic clock.
    std::shared_ptr<const platform::runtime::Clock> clock;
};

// Starts the scan on `runtime`'s blocking pool with a child of `parent`, and
// beside it a task on the runtime that stores the scan's outcome, clears
// `running` and calls `repaint`. Returns at once.
CameraSession spawn_camera_task(const platform::runtime::Handle& runtime,
                                const platform::runtime::CancellationToken& parent, RepaintCallback repaint,
                                CameraScanSetup setup = {});

struct CameraUpdates {
    std::optional<GreyImage> preview;
    std::optional<CameraOutcome> outcome;
};

// Takes the preview and the outcome out of the record; nothing once the
// session is cancelled (what was taken is dropped).
std::optional<CameraUpdates> take_camera_updates(const CameraSession& session);

// The scan itself, on the calling thread, until it has a result; previews go
// into `record` (each followed by `repaint`). Every device handle, mapping
// and buffer is released before it returns.
CameraOutcome camera_capture_task(const platform::runtime::CancellationToken& token, CameraRecord& record,
                                  const RepaintCallback& repaint, const CameraScanSetup& setup = {});

// The format the scanner accepts as reported back by the device: nothing,
// or the error that ends the scan.
std::optional<CameraError> check_capture_format(const CaptureFormat& format);

// The brightness samples of a YUYV frame in `format` (every other byte of
// each row) into `grey`, emptied first and its memory kept. The frame holds
// at least height × bytes per line bytes, and each row at least 2 × width.
void grey_from_yuyv(const std::uint8_t* frame, const CaptureFormat& format, std::vector<std::uint8_t>& grey);

// The "video<N>" nodes of `folder` by number, lowest first, at most 32 (the
// folder is read no further once 32 are found; of two names with one number
// the one read later counts), or the error reading the folder gave.
std::expected<std::vector<std::filesystem::path>, CameraError> find_device_nodes(const std::filesystem::path& folder);

}  // namespace korvane::mesh_vpn::ui::pairing::camera
