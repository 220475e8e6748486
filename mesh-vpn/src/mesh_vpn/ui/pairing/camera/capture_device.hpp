// The video capture layer the camera scanner talks to: one opened device
// node that reports its capabilities, takes a capture format, streams
// through memory-mapped buffers and hands over filled buffers one at a
// time. The program's own layer is Video4Linux (v4l2_device.hpp); the tests
// and the fuzz target script one. Every failure is an operating-system error
// number, which the scanner turns into a `CameraError`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/clock.hpp"

namespace korvane::mesh_vpn::ui::pairing::camera {

// Video4Linux capability flags.
inline constexpr std::uint32_t kCapVideoCapture = 0x00000001;
inline constexpr std::uint32_t kCapStreaming = 0x04000000;
// `device_caps` is filled in and describes this node alone.
inline constexpr std::uint32_t kCapDeviceCaps = 0x80000000;

// "YUYV" as a four-character code.
inline constexpr std::uint32_t kPixelFormatYuyv =
    'Y' | ('U' << 8) | ('Y' << 16) | (static_cast<std::uint32_t>('V') << 24);

struct DeviceCapabilities {
    // Of the whole device (every node of one camera).
    std::uint32_t capabilities = 0;
    // Of this node, when `capabilities` holds kCapDeviceCaps.
    std::uint32_t device_caps = 0;
};

// A capture format as asked for and as the device reports it back.
struct CaptureFormat {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixel_format = 0;
    std::uint32_t bytes_per_line = 0;
    std::uint32_t image_size = 0;
    friend bool operator==(const CaptureFormat&, const CaptureFormat&) = default;
};

// One filled buffer, valid until it is given back.
struct CapturedFrame {
    std::uint32_t index = 0;
    const std::uint8_t* data = nullptr;
    // The mapped buffer's length and the bytes the device filled.
    std::size_t length = 0;
    std::size_t bytes_used = 0;
};

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;

    virtual std::expected<DeviceCapabilities, int> query_capabilities() = 0;
    // Sets the format and returns what the device reports back.
    virtual std::expected<CaptureFormat, int> set_format(const CaptureFormat& request) = 0;
    // Maps `buffers` buffers, queues them and starts streaming.
    virtual std::expected<void, int> start_streaming(std::uint32_t buffers) = 0;
    // The next filled buffer, or nothing when `limit` passed without one.
    virtual std::expected<std::optional<CapturedFrame>, int> wait_frame(platform::runtime::Duration limit) = 0;
    // Queues a buffer taken by `wait_frame` again.
    virtual std::expected<void, int> give_back(const CapturedFrame& frame) = 0;
};

// Opens a device node by path; an error number when it cannot.
using DeviceOpener = std::function<std::expected<std::unique_ptr<CaptureDevice>, int>(const std::filesystem::path&)>;

}  // namespace korvane::mesh_vpn::ui::pairing::camera
