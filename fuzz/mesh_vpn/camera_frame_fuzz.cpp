// The camera scanner over any reported capture format and frame bytes: a
// scripted device reports the format from the input's first 16 bytes and
// hands over the rest as one frame (its filled size from 4 more bytes);
// the scan must end with a camera error or a text the add-home reader
// accepts, reading nothing outside the frame (the sanitizers watch), and
// any preview it made has the reported size. Seeds: a blank 640 × 480 frame
// and formats at and over the limits; the corpus holds a small frame with
// a pairing code's QR.
#include <cstring>

#include "harness/fuzz_seeds.hpp"
#include "harness/round_trip.hpp"
#include "mesh_vpn/pairing/home_code/home_code.hpp"
#include "mesh_vpn/ui/pairing/camera/camera_scanner.hpp"
#include "support/temp_folder.hpp"
#include "ui/pairing/camera/qr_pictures.hpp"
#include "ui/pairing/camera/scripted_capture_device.hpp"

namespace {

namespace camera = korvane::mesh_vpn::ui::pairing::camera;
namespace script = korvane::test_support::camera_script;

void put32(korvane::fuzz::Input& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t get32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Width and height (16 bits each), a pixel format switch, bytes per line,
// image size and the filled size, then the frame.
korvane::fuzz::Input input_of(std::uint16_t width, std::uint16_t height, std::uint32_t bytes_per_line,
                              std::uint32_t image_size, std::uint32_t bytes_used,
                              const std::vector<std::uint8_t>& frame) {
    korvane::fuzz::Input out;
    out.push_back(static_cast<std::uint8_t>(width));
    out.push_back(static_cast<std::uint8_t>(width >> 8));
    out.push_back(static_cast<std::uint8_t>(height));
    out.push_back(static_cast<std::uint8_t>(height >> 8));
    put32(out, 0);
    put32(out, bytes_per_line);
    put32(out, image_size);
    put32(out, bytes_used);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

constexpr std::size_t kHeader = 20;

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    const auto blank = test_support::qr_pictures::yuyv_frame(test_support::qr_pictures::blank(8, 8), 64, 48);
    return {
        input_of(64, 48, 128, 6144, 6144, blank),          input_of(64, 48, 128, 6144, 6145, blank),
        input_of(64, 48, 127, 6144, 6144, blank),          input_of(65, 48, 130, 6240, 6240, blank),
        input_of(1280, 960, 2560, 2'457'600, 6144, blank), input_of(2, 1, 4, 4, 4, {16, 128, 235, 128}),
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeader) return 0;
    static const korvane::test_support::TempFolder devices;
    static const bool made = [] {
        devices.write("video0", "");
        return true;
    }();
    (void)made;
    camera::CaptureFormat format;
    format.width = static_cast<std::uint32_t>(data[0] | data[1] << 8);
    format.height = static_cast<std::uint32_t>(data[2] | data[3] << 8);
    // Mostly YUYV, so that the frame itself is looked at.
    format.pixel_format = get32(data + 4) == 0 ? camera::kPixelFormatYuyv : get32(data + 4);
    format.bytes_per_line = get32(data + 8);
    format.image_size = get32(data + 12);
    const std::uint32_t bytes_used = get32(data + 16);
    auto frame = std::make_shared<const std::vector<std::uint8_t>>(data + kHeader, data + size);

    script::Wait wait = script::Wait::frame(frame);
    wait.bytes_used = bytes_used;
    script::DeviceScript device{.format = format, .waits = {wait}};
    script::ScriptedOpener opener;
    opener.nodes = {{"video0", device}};
    auto clock = korvane::platform::runtime::ManualClock::create();
    opener.pass = [clock](korvane::platform::runtime::Duration d) { clock->advance(d); };

    camera::CameraRecord record;
    const auto outcome = camera::camera_capture_task({}, record, {}, {devices.path(), opener.opener(), clock});
    if (outcome) {
        korvane::fuzz::require(korvane::mesh_vpn::pairing::home_code::parse_home_code(*outcome).has_value());
    } else {
        korvane::fuzz::require(static_cast<std::uint8_t>(outcome.error()) < camera::kCameraErrorCount);
    }
    if (record.preview) {
        korvane::fuzz::require(record.preview->width == format.width && record.preview->height == format.height);
        korvane::fuzz::require(record.preview->pixels.size() == std::size_t{format.width} * format.height);
    }
    korvane::fuzz::require(opener.journal->closed == 1);
    return 0;
}
