// The add-home dialog's QR input. The camera's per-frame work: turning one
// 640 × 480 YUYV frame into grey and searching it with zbar, for a frame
// holding a pairing code's QR, a plain one and one of noise (zbar's worst
// case), beside the 100 ms between frames the scanner looks at (the
// target: well under it). The dropped picture's decode: a 4096 × 4096 RGBA
// PNG of a QR code decoded to grey, and the whole decode with the QR
// search, reporting the process's peak resident memory above its start
// beside the decoder's 64 MiB budget (the target: under it).
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>

#include "mesh_vpn/pairing/pairing_code.hpp"
#include "mesh_vpn/ui/pairing/camera/camera_scanner.hpp"
#include "mesh_vpn/ui/pairing/camera/image_decoders.hpp"
#include "mesh_vpn/ui/pairing/camera/qr_image.hpp"
#include "mesh_vpn/ui/pairing/camera/qr_reader.hpp"
#include "pairing/pairing_fixtures.hpp"
#include "ui/pairing/camera/qr_pictures.hpp"

namespace {

namespace camera = korvane::mesh_vpn::ui::pairing::camera;
namespace pictures = korvane::test_support::qr_pictures;

// Made on the first call and kept, so the text drawn into the pictures is the same one the decoded
// result is compared with.
const std::string& pairing_code() {
    static const std::string code =
        *korvane::mesh_vpn::pairing::write_pairing_code(korvane::test_support::sample_invitation());
    return code;
}

// The two budgets are only printed as counters beside the measured values; going over them does
// not fail a run.
constexpr double kFrameBudgetMs = 100.0;
constexpr double kDecoderBudgetMiB = 64.0;

// YUYV takes two bytes per pixel, so a row is 640 × 2 = 1,280 bytes and a frame 1,280 × 480 =
// 614,400. These numbers must change together, and with them the size in noise_frame().
camera::CaptureFormat vga() {
    return {.width = 640,
            .height = 480,
            .pixel_format = camera::kPixelFormatYuyv,
            .bytes_per_line = 1280,
            .image_size = 614'400};
}

// The fixed seed gives the same noise on every run, so timings of this case stay comparable.
std::vector<std::uint8_t> noise_frame() {
    std::mt19937 random(7);
    std::vector<std::uint8_t> frame(614'400);
    for (auto& byte : frame)
        byte = static_cast<std::uint8_t>(random());
    return frame;
}

void FrameGreyAndQrSearch(benchmark::State& state) {
    const auto kind = state.range(0);
    const std::vector<std::uint8_t> frame = kind == 0   ? pictures::yuyv_frame(pictures::qr_picture(pairing_code(), 4))
                                            : kind == 1 ? pictures::yuyv_frame(pictures::blank(16, 16))
                                                        : noise_frame();
    const auto format = vga();
    camera::QrReader reader;
    std::vector<std::uint8_t> grey;
    // One grey byte per pixel, reserved before the loop, so filling the reused buffer with a frame
    // need not allocate inside the timed part.
    grey.reserve(640 * 480);
    std::size_t codes = 0;
    for (auto _ : state) {
        camera::grey_from_yuyv(frame.data(), format, grey);
        codes = reader.read(grey, format.width, format.height).size();
        benchmark::DoNotOptimize(codes);
    }
    state.SetLabel(kind == 0 ? "pairing code" : kind == 1 ? "plain" : "noise");
    state.counters["codes"] = static_cast<double>(codes);
    state.counters["budget_ms"] = kFrameBudgetMs;
}
BENCHMARK(FrameGreyAndQrSearch)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The field must be the start of the line with its colon, as in "VmRSS:". stod skips the blanks
// after it and stops at the unit, so "VmRSS:   20480 kB" gives 20480 / 1024 = 20 MiB. Without such
// a line the result is empty.
std::optional<double> status_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stod(line.substr(std::string_view(field).size())) / 1024.0;
    return std::nullopt;
}

// Writing 5 makes Linux set the peak (VmHWM) back to the current resident size. The flush is
// needed because the stream buffers: without it a refused write would not show in the returned
// state.
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// The QR code scaled to fill 4096 × 4096, as RGBA.
std::vector<std::uint8_t> largest_png() {
    const auto code = pictures::qr_picture(pairing_code(), 1);
    // Whole pixels only: a picture 57 wide gets scale 71 and covers 4,047 pixels, leaving 49 at
    // the right as blank() made them. The code must not be higher than wide, or the loop would run
    // past the last row.
    const std::uint32_t scale = 4096 / code.width;
    pictures::Picture big = pictures::blank(4096, 4096);
    for (std::uint32_t y = 0; y < code.height * scale; ++y)
        for (std::uint32_t x = 0; x < code.width * scale; ++x)
            big.grey[static_cast<std::size_t>(y) * 4096 + x] = code.grey[(y / scale) * code.width + x / scale];
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 4096;
    image.height = 4096;
    image.format = PNG_FORMAT_RGBA;
    // At four bytes per pixel this buffer alone is 64 MiB, as much as the decoder's whole budget,
    // so a decoder that held the full RGBA picture would have nothing left.
    std::vector<std::uint8_t> rgba;
    rgba.reserve(big.grey.size() * 4);
    for (const auto value : big.grey)
        rgba.insert(rgba.end(), {value, value, value, 255});
    png_alloc_size_t size = 0;
    // With no output buffer libpng only reports the size needed; the second call writes the
    // picture and sets size to the bytes really written, to which the vector is then cut.
    png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
    std::vector<std::uint8_t> out(size);
    png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr);
    out.resize(size);
    return out;
}

void LargestPngPeakMemory(benchmark::State& state) {
    const bool whole = state.range(0) == 1;
    // Built before the loop, so the PNG's own bytes belong to the starting figure and not to the
    // decoder's share.
    const auto png = largest_png();
    double peak_above = 0;
    bool read = true;
    for (auto _ : state) {
        state.PauseTiming();
        // The reset has to come before the decode: otherwise the peak would still hold the 64 MiB
        // buffer used to make the PNG. The /proc reads are kept out of the timing.
        const bool reset = reset_peak();
        const auto start = status_mib("VmRSS:");
        state.ResumeTiming();
        if (whole) {
            const auto result = camera::decode_qr_image_bytes(png);
            read = read && result.has_value() && *result == pairing_code();
        } else {
            const auto image = camera::decode_png_grey(png, {});
            read = read && image.has_value() && image->width == 4096;
        }
        state.PauseTiming();
        const auto peak = status_mib("VmHWM:");
        if (!reset || !start || !peak) {
            state.SkipWithError("the peak resident memory cannot be reset here (/proc/self/clear_refs)");
        } else {
            // The worst iteration counts: a start of 90 MiB and a peak of 130 give 40, and a later
            // 35 does not lower it.
            peak_above = std::max(peak_above, *peak - *start);
        }
        state.ResumeTiming();
    }
    // One failed or wrong decode in any iteration leaves read false, so the whole run ends as an
    // error.
    if (!read) state.SkipWithError("the picture was not read");
    state.SetLabel(whole ? "decode and QR search" : "decode to grey");
    state.counters["png_MiB"] = static_cast<double>(png.size()) / (1024.0 * 1024.0);
    state.counters["peak_above_start_MiB"] = peak_above;
    state.counters["budget_MiB"] = kDecoderBudgetMiB;
}
BENCHMARK(LargestPngPeakMemory)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
