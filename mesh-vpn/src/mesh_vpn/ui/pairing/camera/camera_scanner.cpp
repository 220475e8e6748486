/*
 * Runs one camera scan and carries its result across threads. spawn_camera_task starts the capture
 * on a blocking thread and publish_outcome as a task that waits for it; these and the polling
 * window thread share one CameraRecord behind its mutex. The capture lists the nodes, picks a
 * device and then loops: wait for a frame, check it, copy its brightness, give the buffer back,
 * look for codes, publish a preview. The outcome is stored and running cleared only after the
 * capture has returned and its device object is gone.
 */
#include "mesh_vpn/ui/pairing/camera/camera_scanner.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>

#include "mesh_vpn/pairing/home_code/home_code.hpp"
#include "mesh_vpn/ui/pairing/camera/v4l2_device.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::ui::pairing::camera {

namespace {

namespace rt = platform::runtime;

// "video" and a decimal number that fits in 32 bits; a leading "+" is
// taken, as is a leading zero.
std::optional<std::uint32_t> device_number(std::string_view name) {
    constexpr std::string_view prefix = "video";
    if (!name.starts_with(prefix)) return std::nullopt;
    std::string_view digits = name.substr(prefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so value fits in 32 bits before the next step and value * 10 +
        // 9 cannot overflow 64. "video4294967296" is refused at its last digit.
        if (value > 0xffff'ffffULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Gives a frame back to the device when the loop is done with it.
class FrameLease {
public:
    // The device is held by reference and must outlive the lease. Copying is deleted because two
    // leases would give the same buffer back twice.
    FrameLease(CaptureDevice& device, const CapturedFrame& frame) : device_(device), frame_(frame) {}
    FrameLease(const FrameLease&) = delete;
    FrameLease& operator=(const FrameLease&) = delete;
    ~FrameLease() {
        // Covers the paths that leave without calling give_back; they already have an outcome, so
        // an error here is dropped.
        if (held_) (void)device_.give_back(frame_);
    }
    std::optional<CameraError> give_back() {
        // Cleared before the call, so the destructor does not try a second time even when giving
        // back fails.
        held_ = false;
        auto done = device_.give_back(frame_);
        if (!done) return camera_error_from_errno(done.error());
        return std::nullopt;
    }

private:
    CaptureDevice& device_;
    CapturedFrame frame_;
    bool held_ = true;
};

// An opened device with the format it reported back, which may differ from the one asked for; the
// capture sizes everything from this one.
struct ChosenDevice {
    std::unique_ptr<CaptureDevice> device;
    CaptureFormat format;
};

bool offers_capture_and_streaming(const DeviceCapabilities& caps) {
    // A camera's other nodes (metadata) share the device's capabilities;
    // the node's own tell them apart.
    const std::uint32_t flags = (caps.capabilities & kCapDeviceCaps) != 0 ? caps.device_caps : caps.capabilities;
    return (flags & kCapVideoCapture) != 0 && (flags & kCapStreaming) != 0;
}

// Takes the first node that passes. last holds why the latest node was skipped: no nodes at all
// gives NoCamera, while a busy node followed by a metadata node gives UnsupportedFormat. A skipped
// device is dropped at the end of its turn, before the next is opened.
std::expected<ChosenDevice, CameraError> choose_device(const rt::CancellationToken& token,
                                                       const std::vector<std::filesystem::path>& nodes,
                                                       const DeviceOpener& open) {
    CameraError last = CameraError::NoCamera;
    for (const auto& node : nodes) {
        if (token.is_cancelled()) return std::unexpected(CameraError::ScanCancelled);
        auto opened = open(node);
        if (!opened) {
            last = camera_error_from_errno(opened.error());
            continue;
        }
        auto& device = **opened;
        const auto caps = device.query_capabilities();
        // Unlike a failed open, a failed query on an opened device ends the search.
        if (!caps) return std::unexpected(camera_error_from_errno(caps.error()));
        if (!offers_capture_and_streaming(*caps)) {
            last = CameraError::UnsupportedFormat;
            continue;
        }
        if (token.is_cancelled()) return std::unexpected(CameraError::ScanCancelled);
        const auto format = device.set_format(
            CaptureFormat{.width = kCaptureWidth, .height = kCaptureHeight, .pixel_format = kPixelFormatYuyv});
        if (!format) {
            // A node that takes no capture format is not this camera's
            // capture node; another may be.
            last = camera_error_from_errno(format.error());
            continue;
        }
        // The device took the request but reported a format the scanner cannot use; this too ends
        // the search rather than trying the next node.
        if (const auto refused = check_capture_format(*format)) return std::unexpected(*refused);
        return ChosenDevice{std::move(*opened), *format};
    }
    return std::unexpected(last);
}

// A QR payload is raw bytes, so it is checked as UTF-8 before it is parsed as text. The parsed
// value is discarded; the capture returns the text itself.
bool accepted_code(std::span<const std::uint8_t> payload) {
    if (!is_utf8(payload)) return false;
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    return mesh_vpn::pairing::home_code::parse_home_code(text).has_value();
}

CameraOutcome capture(const rt::CancellationToken& token, CameraRecord& record, const RepaintCallback& repaint,
                      const CameraScanSetup& setup) {
    const auto clock = setup.clock ? setup.clock : rt::system_clock();
    const auto cancelled = std::unexpected(CameraError::ScanCancelled);
    if (token.is_cancelled()) return cancelled;
    // Taken before the search for a device, so time spent opening cameras counts towards the
    // minute.
    const rt::Instant start = clock->now();

    const auto nodes = find_device_nodes(setup.device_folder);
    if (!nodes) return std::unexpected(nodes.error());
    // The conditional makes a temporary either way; binding it to a const reference keeps it alive
    // until the function returns.
    const DeviceOpener& open = setup.open_device ? setup.open_device : DeviceOpener(open_v4l2_device);
    auto chosen = choose_device(token, *nodes, open);
    if (!chosen) return std::unexpected(chosen.error());
    auto& device = *chosen->device;
    const CaptureFormat format = chosen->format;

    if (const auto started = device.start_streaming(kCaptureBuffers); !started)
        return std::unexpected(camera_error_from_errno(started.error()));
    QrReader reader;
    std::vector<std::uint8_t> grey;
    grey.reserve(static_cast<std::size_t>(format.width) * format.height);
    // The bytes grey_from_yuyv may read, row padding included: 480 rows of 1280 bytes make 614400.
    const std::size_t filled_at_least = static_cast<std::size_t>(format.height) * format.bytes_per_line;

    std::optional<rt::Instant> last_processed;
    for (;;) {
        if (token.is_cancelled()) return cancelled;
        const rt::Duration elapsed = clock->now() - start;
        if (elapsed >= kScanLimit) return std::unexpected(CameraError::ScanTimedOut);
        const rt::Duration left = kScanLimit - elapsed;
        // At 59.4 s the wait is cut to 0.6 s and an empty result means ScanTimedOut; at 30 s it is
        // a full second and means FramesStopped.
        const bool minute_bounds_wait = left <= kLongestFrameWait;
        const auto waited = device.wait_frame(minute_bounds_wait ? left : rt::Duration(kLongestFrameWait));
        if (!waited) return std::unexpected(camera_error_from_errno(waited.error()));
        if (!waited->has_value()) {
            // A wait cut short by the end of the minute is the minute's end,
            // not a camera that went quiet.
            return std::unexpected(minute_bounds_wait ? CameraError::ScanTimedOut : CameraError::FramesStopped);
        }
        // From here each return or continue hands the buffer back, which matters with only two
        // buffers asked for.
        FrameLease lease(device, **waited);
        const CapturedFrame& frame = **waited;
        if (token.is_cancelled()) return cancelled;
        const rt::Instant now = clock->now();
        // Frames that come too soon are still fetched and given back, so the device keeps filling
        // buffers. With one every 33 ms, those at 33, 66 and 99 ms are skipped and the one at 132
        // ms is looked at.
        if (last_processed && now - *last_processed < kFrameSpacing) {
            if (const auto failed = lease.give_back()) return std::unexpected(*failed);
            continue;
        }
        last_processed = now;

        // These checks must precede the copy, which does no bounds checks of its own. At 640 × 480
        // without padding, 614400 bytes pass and 614399 give InvalidFrame.
        if (frame.data == nullptr || frame.bytes_used > frame.length || frame.bytes_used > kMaxFrameBytes ||
            frame.bytes_used < filled_at_least)
            return std::unexpected(CameraError::InvalidFrame);
        grey_from_yuyv(frame.data, format, grey);
        // grey is a copy, so the device can refill the buffer during the slower decoding.
        // frame.data must not be read after this.
        if (const auto failed = lease.give_back()) return std::unexpected(*failed);

        // Only remembered, because a picture can hold several codes: an accepted one wins even
        // when a foreign one was read first.
        bool unrecognized = false;
        for (const auto& payload : reader.read(grey, format.width, format.height)) {
            if (!accepted_code(payload)) {
                unrecognized = true;
                continue;
            }
            if (token.is_cancelled()) return cancelled;
            return std::string(payload.begin(), payload.end());
        }
        if (unrecognized) return std::unexpected(CameraError::UnrecognizedCode);
        {
            // Replaces a preview nobody has taken yet. The lock ends before repaint is called, so
            // a callback that locks the record cannot deadlock.
            const std::lock_guard lock(record.mutex);
            record.preview = GreyImage{format.width, format.height, grey};
        }
        if (repaint) repaint();
    }
}

// The parameters are taken by value because the coroutine outlives the call that starts it;
// references to the caller's locals would dangle.
rt::Task<void> publish_outcome(rt::JoinHandle<CameraOutcome> scan, std::shared_ptr<CameraRecord> record,
                               RepaintCallback repaint) {
    auto ended = co_await scan.join();
    // A scan whose thread failed (or that never ran) had no result of its
    // own.
    CameraOutcome outcome = ended ? std::move(*ended) : std::unexpected(CameraError::CameraFailed);
    {
        const std::lock_guard lock(record->mutex);
        // Changed together with the outcome under one lock, so no other thread sees one without
        // the other.
        record->running = false;
        record->outcome = std::move(outcome);
    }
    if (repaint) repaint();
}

}  // namespace

bool CameraSession::running() const {
    const std::lock_guard lock(record_->mutex);
    return record_->running;
}

std::optional<CameraError> check_capture_format(const CaptureFormat& format) {
    // Width must be even because YUYV stores pixels in pairs, four bytes to two pixels.
    if (format.pixel_format != kPixelFormatYuyv || format.width == 0 || format.width % 2 != 0 ||
        format.width > kMaxCaptureWidth || format.height == 0 || format.height > kMaxCaptureHeight ||
        format.image_size > kMaxFrameBytes)
        return CameraError::UnsupportedFormat;
    // The sizes must agree with each other: 640 wide needs rows of at least 1280 bytes, and 480
    // such rows an image of 614400. The 64-bit products cannot wrap.
    if (format.bytes_per_line < 2ULL * format.width ||
        format.image_size < static_cast<std::uint64_t>(format.height) * format.bytes_per_line)
        return CameraError::InvalidFrame;
    return std::nullopt;
}

void grey_from_yuyv(const std::uint8_t* frame, const CaptureFormat& format, std::vector<std::uint8_t>& grey) {
    grey.clear();
    for (std::uint32_t row = 0; row < format.height; ++row) {
        // Rows are found by bytes_per_line, not by twice the width, so padding is skipped: with
        // 1300 bytes per line, row 2 starts at byte 2600.
        const std::uint8_t* line = frame + static_cast<std::size_t>(row) * format.bytes_per_line;
        for (std::uint32_t column = 0; column < format.width; ++column)
            grey.push_back(line[2 * column]);
    }
}

std::expected<std::vector<std::filesystem::path>, CameraError> find_device_nodes(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::unexpected(camera_error_from_errno(errno));
    // Ordered by number, so video2 comes before video10, which sorting by name would reverse.
    std::map<std::uint32_t, std::string> table;
    int failure = 0;
    while (table.size() < kMaxDeviceNodes) {
        // readdir returns null both at the end and on failure; only an errno that was zero before
        // the call tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            // Saved at once because closedir may change errno.
            failure = errno;
            break;
        }
        if (const auto number = device_number(entry->d_name)) table[*number] = entry->d_name;
    }
    ::closedir(dir);
    // A failure part way discards the nodes already found.
    if (failure != 0) return std::unexpected(camera_error_from_errno(failure));
    std::vector<std::filesystem::path> nodes;
    nodes.reserve(table.size());
    for (const auto& [number, name] : table)
        nodes.push_back(folder / name);
    return nodes;
}

CameraOutcome camera_capture_task(const rt::CancellationToken& token, CameraRecord& record,
                                  const RepaintCallback& repaint, const CameraScanSetup& setup) {
    return capture(token, record, repaint, setup);
}

CameraSession spawn_camera_task(const rt::Handle& runtime, const rt::CancellationToken& parent, RepaintCallback repaint,
                                CameraScanSetup setup) {
    auto record = std::make_shared<CameraRecord>();
    auto token = parent.child_token();
    // The task holds its own share of the record, so dropping the session leaves it valid. repaint
    // is copied here, since publish_outcome gets the original by move below.
    auto scan = runtime.spawn_blocking([token, record, repaint, setup = std::move(setup)] {
        return camera_capture_task(token, *record, repaint, setup);
    });
    // Detached: it ends once it has published.
    runtime.spawn(publish_outcome(std::move(scan), record, std::move(repaint)));
    return CameraSession(std::move(record), std::move(token));
}

std::optional<CameraUpdates> take_camera_updates(const CameraSession& session) {
    CameraUpdates updates;
    {
        const std::lock_guard lock(session.record()->mutex);
        // exchange leaves the optional empty; a plain move would leave it engaged, and the next
        // poll would take it again.
        updates.preview = std::exchange(session.record()->preview, std::nullopt);
        updates.outcome = std::exchange(session.record()->outcome, std::nullopt);
    }
    // Asked after the taking, so a cancel that arrives in between also holds the updates back.
    if (session.token().is_cancelled()) return std::nullopt;
    return updates;
}

}  // namespace korvane::mesh_vpn::ui::pairing::camera
