// The camera scanner against scripted capture devices on a manual clock,
// with real zbar reading the frames: which device nodes are tried and in
// what order, the capabilities and formats it takes or refuses, the spacing
// of looked-at frames and the minute's limit, bad frames, the grey preview,
// the codes it hands over or refuses, and the session the dialog polls
// (outcome, cancellation, a failing scan thread). The real Video4Linux path
// runs only where a /dev/video node exists.
#include "mesh_vpn/ui/pairing/camera/camera_scanner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "mesh_vpn/pairing/pairing_code.hpp"
#include "pairing/pairing_fixtures.hpp"
#include "support/temp_folder.hpp"
#include "ui/pairing/camera/qr_pictures.hpp"
#include "ui/pairing/camera/scripted_capture_device.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::ui::pairing::camera {

// Failures name the error rather than its byte.
void PrintTo(CameraError error, std::ostream* out) {
    *out << static_cast<int>(error) << " (" << camera_error_text(error) << ")";
}

namespace {

namespace rt = platform::runtime;
namespace pictures = test_support::qr_pictures;
using namespace std::chrono_literals;
using test_support::TempFolder;
using test_support::camera_script::DeviceScript;
using test_support::camera_script::Journal;
using test_support::camera_script::ScriptedOpener;
using test_support::camera_script::vga_yuyv;
using test_support::camera_script::Wait;

// Written on the first call and kept in a static, so the returned reference stays valid until the
// program ends and every test compares with the same text.
const std::string& pairing_code() {
    static const std::string code = *mesh_vpn::pairing::write_pairing_code(test_support::sample_invitation());
    return code;
}

using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;

// The bytes are held by a shared pointer to const, so one frame can stand in several scripted
// waits without being copied or changed by any of them.
Frame frame_of(const pictures::Picture& picture) {
    return std::make_shared<const std::vector<std::uint8_t>>(pictures::yuyv_frame(picture));
}

// Shows no code, so a scan that looks at it publishes a preview and goes on. The tests use it
// wherever a frame should not end the scan by itself.
Frame blank_frame() {
    static const Frame frame = frame_of(pictures::blank(16, 16));
    return frame;
}

// Turns success and failure alike into one string, so a table can hold either as its expected
// value. The "text: " prefix keeps a decoded text from passing for an error's text.
std::string shown(const CameraOutcome& outcome) {
    return outcome ? "text: " + *outcome : std::string(camera_error_text(outcome.error()));
}

// One scan on the calling thread: a folder of device nodes, a script for
// each, and a manual clock that the scripted waits move.
struct Scan {
    // Time stands still unless a scripted wait advances it, so a test can cover the whole minute
    // at once and compare durations exactly.
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    TempFolder devices;
    ScriptedOpener opener;
    CameraRecord record;
    // A plain int is enough because the scan calls back on the test's own thread. LiveScan counts
    // from another thread and needs an atomic.
    int repaints = 0;

    // The nodes are empty ordinary files, since the scripted opener stands in for opening them.
    // What the scan finds here is their names, and a test sets the scripts in `opener.nodes` under
    // those same names.
    explicit Scan(const std::vector<std::string>& nodes = {"video0"}) {
        for (const auto& node : nodes)
            devices.write(node, "");
        // The capture copies the shared pointer rather than `this`, so the hook keeps the clock
        // alive by itself. Without the hook no scripted wait would take any time, and neither the
        // frame spacing nor the minute could be tested.
        opener.pass = [clock = clock](rt::Duration d) { clock->advance(d); };
    }

    // Blocks until the scan has ended. The outcome is returned directly, while the last preview
    // stays behind in `record` for the test to read.
    CameraOutcome run(const rt::CancellationToken& token = {}) {
        // Measured from the clock's present reading, so `took` does not depend on where a manual
        // clock begins.
        const rt::Instant start = clock->now();
        const CameraScanSetup setup{devices.path(), opener.opener(), clock};
        auto outcome = camera_capture_task(
            token, record, [this] { ++repaints; }, setup);
        took = clock->now() - start;
        return outcome;
    }

    Journal& journal() const { return *opener.journal; }
    rt::Duration took{};
};

TEST(CameraError, OperatingSystemErrorsMapByKind) {
    // EACCES and EPERM share one error. ENODEV is a failure and not NoCamera, which stands for a
    // path that does not exist (ENOENT).
    const std::vector<std::pair<int, CameraError>> cases = {
        {ENOENT, CameraError::NoCamera},          {EACCES, CameraError::CameraAccessDenied},
        {EPERM, CameraError::CameraAccessDenied}, {EBUSY, CameraError::CameraBusy},
        {ETIMEDOUT, CameraError::FramesStopped},  {EIO, CameraError::CameraFailed},
        {ENODEV, CameraError::CameraFailed},      {EINVAL, CameraError::CameraFailed},
    };
    for (const auto& [number, error] : cases)
        EXPECT_EQ(camera_error_from_errno(number), error) << number;
}

// Drops the temporary folder's path, which differs from run to run, and keeps the order, which is
// what the tests check.
std::vector<std::string> names_of(const std::vector<std::filesystem::path>& nodes) {
    std::vector<std::string> names;
    for (const auto& node : nodes)
        names.push_back(node.filename().string());
    return names;
}

// Skips the five letters of "video" and an optional plus sign, so "video+3" gives 3 and "video01"
// gives 1. The name must have digits there, because std::stoull throws without them.
std::uint64_t number_of(const std::string& name) {
    std::string digits = name.substr(5);
    if (digits.starts_with('+')) digits.erase(0, 1);
    return std::stoull(digits);
}

TEST(CameraDevices, NodesAreTakenByNumberLowestFirstAndAtMostThirtyTwo) {
    {
        TempFolder folder;
        // The largest number taken is 4294967295, the top of an unsigned 32-bit integer; one more
        // is refused. A plus sign before the digits is accepted, while a minus, a space, a
        // trailing letter or no digits at all rule a name out.
        for (const char* name : {"video10", "video2", "video+3", "vbi0", "videoX", "video", "video-1", "video+",
                                 "video4294967296", "video4294967295", "video 1", "video1a"})
            folder.write(name, "");
        const auto nodes = find_device_nodes(folder.path());
        ASSERT_TRUE(nodes);
        // The order is by value: sorted as text, "video+3" and "video10" would both come before
        // "video2".
        EXPECT_EQ(names_of(*nodes), (std::vector<std::string>{"video2", "video+3", "video10", "video4294967295"}));
    }
    {
        // Two names for one number: one of them counts.
        TempFolder folder;
        folder.write("video01", "");
        folder.write("video1", "");
        const auto nodes = find_device_nodes(folder.path());
        ASSERT_TRUE(nodes);
        ASSERT_EQ(nodes->size(), 1U);
        // Compares the number and not the name, so the test holds whichever of the two files is
        // kept.
        EXPECT_EQ(number_of(names_of(*nodes).front()), 1U);
    }
    {
        TempFolder folder;
        // Makes 41 numbers, 0 to 40, so the limit must cut the list. The two extra files below
        // repeat 3 and 1 and must not use up places of their own.
        for (int n = 0; n <= 40; ++n)
            folder.write("video" + std::to_string(n), "");
        folder.write("video+3", "");
        folder.write("video01", "");
        const auto nodes = find_device_nodes(folder.path());
        ASSERT_TRUE(nodes);
        const auto names = names_of(*nodes);
        ASSERT_EQ(names.size(), kMaxDeviceNodes);
        // Strictly less proves two things at once: the nodes are in order, and no number appears
        // twice.
        for (std::size_t i = 1; i < names.size(); ++i)
            EXPECT_LT(number_of(names[i - 1]), number_of(names[i]));
    }
    TempFolder folder;
    // A folder that does not exist means there is no camera, but a path that exists and is no
    // folder is a failure.
    EXPECT_EQ(find_device_nodes(folder.path() / "missing").error(), CameraError::NoCamera);
    EXPECT_EQ(find_device_nodes(folder.write("file", "")).error(), CameraError::CameraFailed);
}

TEST(CameraScan, TakesTheFirstNodeThatCapturesAndStreamsAtTheAskedFormat) {
    // Its one wait is quiet, so a scan that takes this node ends as FramesStopped. In the table
    // below that outcome is therefore the sign that the node was accepted and streaming began.
    const DeviceScript good{.waits = {Wait::quiet()}};
    // The first value describes the whole device, the second this one node. Video4Linux gives the
    // second a meaning only when the first includes kCapDeviceCaps, so the cases without that flag
    // are judged by the first.
    auto with_caps = [](std::uint32_t caps, std::uint32_t node_caps = 0) {
        return DeviceScript{.capabilities = DeviceCapabilities{caps, node_caps}};
    };
    // A camera's metadata node: the device captures and streams, the node
    // only streams metadata.
    const auto metadata = with_caps(kCapVideoCapture | kCapStreaming | kCapDeviceCaps, 0x00800000 | kCapStreaming);
    // The node opens and has the right capabilities, but setting the format fails with this errno.
    auto format_error = [](int error) {
        DeviceScript script;
        script.format = std::unexpected(error);
        return script;
    };
    auto caps_error = DeviceScript{.capabilities = std::unexpected(EIO)};
    auto streaming_error = DeviceScript{.streaming_error = EBUSY};
    struct Case {
        const char* name;
        std::vector<std::string> folder;
        // A script means that the node opens and then behaves as written; an int is the errno with
        // which opening it fails.
        std::map<std::string, std::expected<DeviceScript, int>> nodes;
        CameraError outcome;
        std::vector<std::string> opened;
    };
    // A node that cannot be opened, lacks a capability or refuses the format is passed over, and
    // if none is left the last node's reason is reported. Unreadable capabilities are different:
    // they end the scan at once, so video1 is not opened in that case although it would work.
    const std::vector<Case> cases = {
        {"no nodes", {}, {}, CameraError::NoCamera, {}},
        {"neither captures and streams",
         {"video0", "video1"},
         {{"video0", with_caps(kCapVideoCapture)}, {"video1", with_caps(kCapStreaming)}},
         CameraError::UnsupportedFormat,
         {"video0", "video1"}},
        {"the last node's open error",
         {"video0", "video1"},
         {{"video0", with_caps(kCapVideoCapture)}, {"video1", std::unexpected(EACCES)}},
         CameraError::CameraAccessDenied,
         {"video0", "video1"}},
        {"a busy node, then a camera",
         {"video0", "video1"},
         {{"video0", std::unexpected(EBUSY)}, {"video1", good}},
         CameraError::FramesStopped,
         {"video0", "video1"}},
        {"a metadata node, then a camera",
         {"video0", "video1"},
         {{"video0", metadata}, {"video1", good}},
         CameraError::FramesStopped,
         {"video0", "video1"}},
        {"a node refusing the format, then a camera",
         {"video0", "video1"},
         {{"video0", format_error(EINVAL)}, {"video1", good}},
         CameraError::FramesStopped,
         {"video0", "video1"}},
        {"only a node refusing the format",
         {"video0"},
         {{"video0", format_error(EBUSY)}},
         CameraError::CameraBusy,
         {"video0"}},
        {"capabilities unreadable",
         {"video0", "video1"},
         {{"video0", caps_error}, {"video1", good}},
         CameraError::CameraFailed,
         {"video0"}},
        {"streaming refused", {"video0"}, {{"video0", streaming_error}}, CameraError::CameraBusy, {"video0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scan scan(c.folder);
        scan.opener.nodes = c.nodes;
        const auto outcome = scan.run();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.outcome);
        EXPECT_EQ(scan.journal().opened, c.opened);
        // Whatever was opened was closed again.
        EXPECT_EQ(scan.journal().closed, c.opened.size() - std::count_if(c.nodes.begin(), c.nodes.end(), [](auto& n) {
                                             // A failed open is listed in `opened` but leaves
                                             // nothing to close. For a busy node followed by a
                                             // camera, two were tried and one failed, so one close
                                             // is expected.
                                             return !n.second.has_value();
                                         }));
        // The request names just the size and pixel format; the row length and image size come
        // back from the device. The loop has nothing to check where the scan ended before asking
        // for a format.
        for (const auto& asked : scan.journal().requested) {
            EXPECT_EQ(asked, (CaptureFormat{.width = 640, .height = 480, .pixel_format = kPixelFormatYuyv}));
        }
        // Buffers are expected just in the cases where a node was accepted, as the others end
        // earlier.
        if (c.outcome == CameraError::FramesStopped) {
            EXPECT_EQ(scan.journal().buffers, kCaptureBuffers);
        }
    }
}

TEST(CameraScan, ReportedFormatsOutsideTheLimitsAreRefused) {
    // Starts from a format that is accepted and changes what the case needs, so that each refusal
    // has a single cause.
    auto vga = [](auto change) {
        CaptureFormat format = vga_yuyv();
        change(format);
        return format;
    };
    struct Case {
        const char* name;
        CaptureFormat format;
        // Empty when the format is accepted.
        std::optional<CameraError> refusal;
    };
    // Formats beyond the limits are unsupported; numbers that contradict each other are an invalid
    // frame. YUYV takes two bytes a pixel, so 640 pixels need rows of 1280 bytes and 1279 is one
    // short. Longer rows are padding: 1280 pixels need 2560 bytes, 2600 are reported, and 2600 ×
    // 960 gives the 2,496,000 of the image. Width 1282 is the next even width above the limit,
    // with rows and image enlarged to match so that the width alone is refused.
    const std::vector<Case> cases = {
        {"640 × 480 YUYV", vga_yuyv(), std::nullopt},
        {"1280 × 960 with padded rows",
         {.width = 1280,
          .height = 960,
          .pixel_format = kPixelFormatYuyv,
          .bytes_per_line = 2600,
          .image_size = 2'496'000},
         std::nullopt},
        {"MJPEG", vga([](auto& f) { f.pixel_format = 'M' | 'J' << 8 | 'P' << 16 | 'G' << 24; }),
         CameraError::UnsupportedFormat},
        {"odd width", vga([](auto& f) { f.width = 641; }), CameraError::UnsupportedFormat},
        {"width 1282", vga([](auto& f) { f.width = 1282, f.bytes_per_line = 2564, f.image_size = 2564 * 480; }),
         CameraError::UnsupportedFormat},
        {"height 961", vga([](auto& f) { f.height = 961, f.image_size = 1280 * 961; }), CameraError::UnsupportedFormat},
        {"no width", vga([](auto& f) { f.width = 0; }), CameraError::UnsupportedFormat},
        {"image over 4 MiB", vga([](auto& f) { f.image_size = 4'194'305; }), CameraError::UnsupportedFormat},
        {"rows of 1279 bytes", vga([](auto& f) { f.bytes_per_line = 1279; }), CameraError::InvalidFrame},
        {"image smaller than its rows", vga([](auto& f) { f.image_size = 1280 * 480 - 1; }), CameraError::InvalidFrame},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_capture_format(c.format), c.refusal) << c.name;

    // Refused as reported back: the scan ends there, without streaming.
    Scan scan;
    // Index 3 is the odd width, so a row added above it in the table would change what is tested
    // here.
    scan.opener.nodes = {{"video0", DeviceScript{.format = cases[3].format}}};
    EXPECT_EQ(scan.run().error(), CameraError::UnsupportedFormat);
    EXPECT_EQ(scan.journal().buffers, 0U);
}

TEST(CameraScan, LooksAtFramesAtMostEveryHundredMilliseconds) {
    Scan scan;
    DeviceScript script;
    // The hundred milliseconds count from the last frame looked at, not from a fixed grid. After
    // the one at 30 ms the next is due at 130; the frame at 120 is too early, so the one at 150 is
    // taken.
    for (int i = 0; i < 20; ++i)
        script.waits.push_back(Wait::frame(blank_frame(), 30ms));
    scan.opener.nodes = {{"video0", script}};
    EXPECT_EQ(scan.run().error(), CameraError::FramesStopped);
    // Frames at 30, 60, … 600 ms: those at 30, 150, 270, 390 and 510 are
    // looked at, each giving a preview.
    EXPECT_EQ(scan.repaints, 5);
    ASSERT_TRUE(scan.record.preview);
    EXPECT_EQ(scan.record.preview->width, 640U);
    EXPECT_EQ(scan.record.preview->height, 480U);
    EXPECT_EQ(scan.journal().frames_out, 20U);
    // The fifteen frames that were not looked at go back to the device as well. A skipped frame
    // that was kept would leave the device one buffer fewer to fill.
    EXPECT_EQ(scan.journal().given_back, 20U);
    EXPECT_EQ(scan.journal().closed, 1U);
}

TEST(CameraScan, TheMinuteEndsTheScanAsTimedOutEvenWhenItsLastWaitIsQuiet) {
    {
        Scan scan;
        // A frame every second means no wait is ever quiet, so the minute alone can end this scan.
        scan.opener.nodes = {{"video0", DeviceScript{.forever = Wait::frame(blank_frame(), 1s)}}};
        EXPECT_EQ(scan.run().error(), CameraError::ScanTimedOut);
        EXPECT_EQ(scan.took, 60s);
    }
    {
        // Frames until 59.5 s, then none: the last wait is cut to the half
        // second left, and its quiet end is the minute's.
        Scan scan;
        DeviceScript script;
        // 85 × 700 ms is 59.5 s.
        for (int i = 0; i < 85; ++i)
            script.waits.push_back(Wait::frame(blank_frame(), 700ms));
        scan.opener.nodes = {{"video0", script}};
        EXPECT_EQ(scan.run().error(), CameraError::ScanTimedOut);
        // Each wait is limited to one second or to what is left of the minute, whichever is
        // shorter.
        EXPECT_EQ(scan.journal().wait_limits.back(), 500ms);
        EXPECT_EQ(scan.took, 60s);
    }
    {
        Scan scan;
        scan.opener.nodes = {{"video0", DeviceScript{}}};
        EXPECT_EQ(scan.run().error(), CameraError::FramesStopped);
        // Here the minute has barely begun, so one quiet wait of a full second is enough to end
        // the scan as FramesStopped.
        EXPECT_EQ(scan.journal().wait_limits, std::vector<rt::Duration>{1s});
    }
}

TEST(CameraScan, FramesAndDeviceErrorsWhileStreamingEndTheScanByKind) {
    // `size` is the buffer's real length and `used` the length the device claims to have filled.
    // With no claim the whole buffer counts as filled.
    auto frame_with = [](std::size_t size, std::optional<std::size_t> used) {
        Wait wait = Wait::frame(std::make_shared<const std::vector<std::uint8_t>>(size, 0x80));
        wait.bytes_used = used;
        return wait;
    };
    struct Case {
        const char* name;
        DeviceScript script;
        CameraError outcome;
    };
    // A 640 × 480 frame is 614,400 bytes. One byte more than that runs past the buffer, and one
    // byte less leaves the last row incomplete. The 4,194,305-byte frame is one over 4 MiB and
    // fills its buffer exactly, so the limit and not the buffer's length refuses it.
    const std::vector<Case> cases = {
        {"filled beyond the buffer", DeviceScript{.waits = {frame_with(614'400, 614'401)}}, CameraError::InvalidFrame},
        {"filled beyond 4 MiB", DeviceScript{.waits = {frame_with(4'194'305, std::nullopt)}},
         CameraError::InvalidFrame},
        {"filled short of its rows", DeviceScript{.waits = {frame_with(614'400, 614'399)}}, CameraError::InvalidFrame},
        {"wait failed", DeviceScript{.waits = {Wait::failure(EIO)}}, CameraError::CameraFailed},
        {"device gone", DeviceScript{.waits = {Wait::failure(ENODEV)}}, CameraError::CameraFailed},
        {"wait timed out", DeviceScript{.waits = {Wait::failure(ETIMEDOUT)}}, CameraError::FramesStopped},
        {"buffer not taken back", DeviceScript{.give_back_error = EINVAL, .waits = {Wait::frame(blank_frame())}},
         CameraError::CameraFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scan scan;
        scan.opener.nodes = {{"video0", c.script}};
        EXPECT_EQ(scan.run().error(), c.outcome);
        EXPECT_EQ(scan.journal().closed, 1U);
        // This includes the buffer that was not taken back, whose frame was good: giving the
        // buffer back comes before the repaint, so its failure leaves the window untouched.
        EXPECT_EQ(scan.repaints, 0);
    }
}

TEST(CameraScan, ThePreviewHoldsTheBrightnessSamplesOfEachRow) {
    // 4 × 2 pixels, rows of 12 bytes (4 of them padding).
    const CaptureFormat format{
        .width = 4, .height = 2, .pixel_format = kPixelFormatYuyv, .bytes_per_line = 12, .image_size = 24};
    // Brightness samples are tens, colour samples single digits and padding is 99, so a mistake
    // shows in the result. Taking rows as 8 bytes instead of 12, for example, would begin the
    // second row with 99.
    const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
        std::vector<std::uint8_t>{10, 1, 20, 2, 30, 3, 40, 4, 99, 99, 99, 99,  //
                                  50, 5, 60, 6, 70, 7, 80, 8, 99, 99, 99, 99});
    Scan scan;
    // The device answers with 4 × 2 instead of the size asked for, and the scan reads the frame by
    // the format reported back.
    scan.opener.nodes = {{"video0", DeviceScript{.format = format, .waits = {Wait::frame(bytes)}}}};
    EXPECT_EQ(scan.run().error(), CameraError::FramesStopped);
    ASSERT_TRUE(scan.record.preview);
    EXPECT_EQ(*scan.record.preview, (GreyImage{4, 2, {10, 20, 30, 40, 50, 60, 70, 80}}));
    // Each grey value is repeated for red, green and blue, followed by an opaque alpha, so the
    // first eight bytes are the first two pixels.
    const auto rgba = rgba_from_grey(*scan.record.preview);
    EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + 8),
              (std::vector<std::uint8_t>{10, 10, 10, 255, 20, 20, 20, 255}));
}

TEST(CameraScan, HandsOverTheFirstHomeCodeAndStopsAtAFrameOfOthers) {
    const auto code = pictures::qr_picture(pairing_code());
    const auto web = pictures::qr_picture("https://korvane.example/pair");
    // White space on both sides shows that the scan neither trims the text nor refuses it for the
    // padding.
    const std::string padded = "  " + pairing_code() + "\n";
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::string outcome;
        std::size_t frames_looked_at;
    };
    // A home code wins wherever it stands among other codes in the same frame. A frame holding
    // nothing but other codes ends the scan, which is why the web address followed by a good code
    // stops after one frame.
    const std::vector<Case> cases = {
        {"a pairing code", {blank_frame(), frame_of(code)}, "text: " + pairing_code(), 2},
        {"a host identity",
         {frame_of(pictures::qr_picture(test_support::host_identity()))},
         "text: " + test_support::host_identity(),
         1},
        // Exactly as decoded: the dialog's own reading trims it.
        {"white space around the code", {frame_of(pictures::qr_picture(padded))}, "text: " + padded, 1},
        {"a web address, then a code",
         {frame_of(web), frame_of(code)},
         std::string(camera_error_text(CameraError::UnrecognizedCode)),
         1},
        {"bytes that are no UTF-8",
         {frame_of(pictures::qr_picture("caf\xe9"))},
         std::string(camera_error_text(CameraError::UnrecognizedCode)),
         1},
        {"a web address beside a code", {frame_of(pictures::side_by_side(web, code))}, "text: " + pairing_code(), 1},
        {"a code beside a web address", {frame_of(pictures::side_by_side(code, web))}, "text: " + pairing_code(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceScript script;
        // Spaced so that each frame is looked at.
        for (const auto& frame : c.frames)
            script.waits.push_back(Wait::frame(frame, 150ms));
        Scan scan;
        scan.opener.nodes = {{"video0", script}};
        EXPECT_EQ(shown(scan.run()), c.outcome);
        // The scan must not fetch another frame once it has its result, so frames still left in
        // the script are not counted.
        EXPECT_EQ(scan.journal().frames_out, c.frames_looked_at);
        // Only frames without a result are previewed.
        EXPECT_EQ(scan.repaints, static_cast<int>(c.frames_looked_at) - 1);
        EXPECT_EQ(scan.journal().closed, 1U);
    }
}

// A session on a real pairing runtime; the scripted waits pass in real time.
struct LiveScan {
    rt::Runtime runtime{
        rt::RuntimeConfig{.worker_threads = 1, .thread_name = "korvane-pairing", .blocking_threads = 2}};
    TempFolder devices;
    ScriptedOpener opener;
    // Raised on the scan's thread while the test reads it.
    std::atomic<int> repaints{0};

    LiveScan() {
        devices.write("video0", "");
        // Sleeps for real, because `start` passes no clock that could be moved by hand.
        opener.pass = [](rt::Duration d) { std::this_thread::sleep_for(d); };
    }
    // The destructor's body runs before the members are destroyed, so the runtime is told to stop
    // while the folder, the opener and the counter that a scan uses still exist.
    ~LiveScan() { runtime.shutdown(); }

    // An empty `open` selects the scripted opener. The repaint callback holds `this`, so the
    // LiveScan must outlive the session it starts.
    CameraSession start(const rt::CancellationToken& parent, DeviceOpener open = {}) {
        return spawn_camera_task(
            runtime.handle(), parent, [this] { ++repaints; },
            CameraScanSetup{devices.path(), open ? std::move(open) : opener.opener(), nullptr});
    }
};

// Returns false at the limit instead of failing the test, so callers wrap it in an assertion. The
// condition is tried at least once and then about every 5 ms, so any side effects it has are
// repeated.
bool eventually(const std::function<bool()>& done, rt::Duration limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(CameraSession, PublishesTheOutcomeOnceAndThenStops) {
    LiveScan live;
    // Frames 120 ms apart are beyond the hundred-millisecond spacing, so both are looked at: the
    // blank one gives the preview and the second the code.
    DeviceScript script{.waits = {Wait::frame(blank_frame(), 120ms),
                                  Wait::frame(frame_of(pictures::qr_picture(pairing_code())), 120ms)}};
    live.opener.nodes = {{"video0", script}};
    const rt::CancellationToken parent;
    const auto session = live.start(parent);
    std::optional<CameraOutcome> outcome;
    bool previewed = false;
    // Taking updates removes them from the session, so what each poll finds is gathered in
    // variables outside the lambda.
    ASSERT_TRUE(eventually([&] {
        if (auto updates = take_camera_updates(session)) {
            previewed = previewed || updates->preview.has_value();
            if (updates->outcome) outcome = updates->outcome;
        }
        return !session.running();
    }));
    // The scan may publish its outcome and end between the last poll and the check of `running`.
    // Without this further take such an outcome would be missed and the test would fail now and
    // then.
    if (auto updates = take_camera_updates(session); updates && updates->outcome) outcome = updates->outcome;
    ASSERT_TRUE(outcome);
    EXPECT_EQ(shown(*outcome), "text: " + pairing_code());
    EXPECT_TRUE(previewed);
    EXPECT_EQ(live.opener.journal->closed, 1U);
    // Nothing more once taken.
    const auto later = take_camera_updates(session);
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->outcome);
    // At least one repaint for the preview and one for the outcome.
    EXPECT_GE(live.repaints.load(), 2);
}

TEST(CameraSession, CancellingEndsTheScanAsCancelledAndHandsOverNothing) {
    // Either token must end the scan: the session's own, or the parent it was started with.
    for (const bool by_parent : {false, true}) {
        SCOPED_TRACE(by_parent ? "the dialog's token" : "the session's token");
        LiveScan live;
        // Frames without end, so for a minute nothing but the cancellation can stop this scan.
        live.opener.nodes = {{"video0", DeviceScript{.forever = Wait::frame(blank_frame(), 20ms)}}};
        const rt::CancellationToken parent;
        const auto session = live.start(parent);
        // Waiting for a preview makes sure that the scan is already streaming when it is
        // cancelled, and not still starting.
        ASSERT_TRUE(eventually([&] {
            auto updates = take_camera_updates(session);
            return updates && updates->preview;
        }));
        if (by_parent) {
            parent.cancel();
        } else {
            session.cancel();
        }
        // Holds at once after the cancellation, even if the scan's thread has not noticed it yet.
        EXPECT_FALSE(take_camera_updates(session));
        ASSERT_TRUE(eventually([&] { return !session.running(); }, 5s));
        {
            // The record is shared with the scan's thread, so it is read under its mutex. The
            // outcome is recorded there even though taking updates no longer hands it over.
            const std::lock_guard lock(session.record()->mutex);
            ASSERT_TRUE(session.record()->outcome);
            EXPECT_EQ(*session.record()->outcome, std::unexpected(CameraError::ScanCancelled));
        }
        EXPECT_FALSE(take_camera_updates(session));
        EXPECT_EQ(live.opener.journal->closed, 1U);
    }
}

TEST(CameraSession, AScanThreadThatFailsEndsAsCameraFailed) {
    LiveScan live;
    const auto session =
        live.start(rt::CancellationToken{},
                   [](const std::filesystem::path&) -> std::expected<std::unique_ptr<CaptureDevice>, int> {
                       // Thrown on the scan's thread, where no test could catch it. It has to
                       // arrive as an outcome, or a dialog that polls the session would wait for
                       // one in vain.
                       throw std::runtime_error("driver fault");
                   });
    ASSERT_TRUE(eventually([&] { return !session.running(); }));
    const auto updates = take_camera_updates(session);
    ASSERT_TRUE(updates && updates->outcome);
    EXPECT_EQ(*updates->outcome, std::unexpected(CameraError::CameraFailed));
}

TEST(CameraV4l2, ARealCameraStreamsPreviewsUntilCancelled) {
    bool any = false;
    for (const auto& entry : std::filesystem::directory_iterator("/dev"))
        any = any || entry.path().filename().string().starts_with("video");
    if (!any) GTEST_SKIP() << "no /dev/video* node on this machine (no webcam, vivid or v4l2loopback)";
    CameraRecord record;
    const rt::CancellationToken token;
    std::atomic<int> previews{0};
    // The capture below blocks this thread, so another one has to cancel it. It does so after
    // three previews or after ten seconds, which also ends a scan whose camera opens but gives no
    // picture.
    std::thread stopper([&] {
        eventually([&] { return previews.load() >= 3; }, 10s);
        token.cancel();
    });
    // With no setup passed, the scan uses its own defaults instead of a scripted folder, opener
    // and clock.
    const auto outcome = camera_capture_task(token, record, [&] { ++previews; });
    // Must come before the assertion, which returns from the test when it fails: destroying a
    // thread that was not joined ends the whole process.
    stopper.join();
    ASSERT_FALSE(outcome) << *outcome;
    // A camera that streams is cancelled; one that cannot says why.
    if (outcome.error() == CameraError::ScanCancelled) {
        EXPECT_GE(previews.load(), 3);
        const std::lock_guard lock(record.mutex);
        ASSERT_TRUE(record.preview);
        // One byte for each pixel. The width is widened to size_t first so that the product is not
        // computed in a narrower type.
        EXPECT_EQ(record.preview->pixels.size(), std::size_t{record.preview->width} * record.preview->height);
    } else {
        // A node that exists but cannot stream depends on the machine, so it skips the test
        // instead of failing it.
        GTEST_SKIP() << "the video node did not stream: " << camera_error_text(outcome.error());
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::pairing::camera
