// The QR image decoder on pictures made by qrencode and written by libpng
// and libjpeg: the one code of a PNG or JPEG comes back trimmed; pictures
// with no code or two, other formats, text, empty files, folders and
// missing paths give their texts; the 8 MiB bound counts every byte; a
// picture over 4096 pixels on a side, or a header claiming 20000 × 20000,
// is refused before its pixels take memory; a FIFO is refused at once; the
// dialog's work item sends once and wakes the window only when it was heard.
#include "mesh_vpn/ui/pairing/camera/qr_image.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "mesh_vpn/pairing/home_code/home_code.hpp"
#include "mesh_vpn/pairing/pairing_code.hpp"
#include "pairing/pairing_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/temp_folder.hpp"
#include "ui/pairing/camera/qr_pictures.hpp"

namespace korvane::mesh_vpn::ui::pairing::camera {
namespace {

namespace pictures = test_support::qr_pictures;
using test_support::TempFolder;

const std::string& pairing_code() {
    static const std::string code = *mesh_vpn::pairing::write_pairing_code(test_support::sample_invitation());
    return code;
}

std::string shown(const QrImageResult& result) {
    return result ? "text: " + *result : errors::to_string(result.error());
}

std::string refused(std::string_view text) {
    return "configuration error: " + std::string(text);
}

std::filesystem::path write_file(const TempFolder& folder, const std::string& name,
                                 const std::vector<std::uint8_t>& bytes) {
    const auto path = folder.path() / name;
    pictures::write_bytes(path, bytes);
    return path;
}

TEST(QrImage, ReadsTheOneCodeOfAPngOrJpegPictureTrimmed) {
    const auto code = pictures::qr_picture(pairing_code());
    // Light modules transparent (and black beneath): laid over white they
    // read as light.
    std::vector<std::uint8_t> alpha(code.grey.size());
    pictures::Picture dark_under = code;
    for (std::size_t i = 0; i < code.grey.size(); ++i) {
        alpha[i] = code.grey[i] < 128 ? 255 : 0;
        dark_under.grey[i] = 0;
    }
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"qrencode.png", pictures::qrencode_png(pairing_code()), pairing_code()},
        {"code.jpg", pictures::jpeg_of(code), pairing_code()},
        {"progressive.jpg", pictures::jpeg_of(code, 85, true), pairing_code()},
        {"padded.png", pictures::qrencode_png("  " + pairing_code() + "\n"), pairing_code()},
        {"host.png", pictures::qrencode_png(test_support::host_identity()), test_support::host_identity()},
        {"transparent.png", pictures::png_of(dark_under, &alpha), pairing_code()},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown(decode_qr_image(write_file(folder, c.name, c.bytes))), "text: " + c.expected);
    }
}

TEST(QrImage, RefusesWhatIsNotOnePictureOfOneHomeCode) {
    const auto code = pictures::qr_picture(pairing_code());
    const auto web = pictures::qrencode_png("https://korvane.example/pair");
    const auto web_refusal = mesh_vpn::pairing::home_code::connection_code_error_text(
        mesh_vpn::pairing::home_code::parse_home_code("https://korvane.example/pair").error());
    auto truncated = pictures::qrencode_png(pairing_code());
    truncated.resize(truncated.size() / 2);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // The whole display text, or its start when it ends in a decoder's
        // own words.
        std::string expected;
        bool prefix = false;
    };
    const std::vector<Case> cases = {
        {"blank.png", pictures::png_of(pictures::blank(200, 200)),
         refused("Korvane QR image must contain exactly one QR code")},
        {"two.png", pictures::png_of(pictures::side_by_side(code, pictures::qr_picture(test_support::host_identity()))),
         refused("Korvane QR image must contain exactly one QR code")},
        {"picture.gif", pictures::gif_1x1(), refused("Korvane QR image must be PNG or JPEG")},
        {"picture.bmp", pictures::bmp_of(code), refused("Korvane QR image must be PNG or JPEG")},
        {"notes.txt", {'p', 'a', 'i', 'r', ' ', 'm', 'e', '\n'}, refused("cannot identify QR image: "), true},
        {"empty.png", {}, refused("QR image size is invalid")},
        {"web.png", web, refused(web_refusal)},
        {"latin1.png", pictures::qrencode_png("caf\xe9"), refused("cannot decode Korvane QR code: "), true},
        {"wide.png", pictures::png_of(pictures::blank(4097, 10)), refused("cannot decode QR image: "), true},
        {"tall.jpg", pictures::jpeg_of(pictures::blank(10, 4097)), refused("cannot decode QR image: "), true},
        {"truncated.png", truncated, refused("cannot decode QR image: "), true},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = shown(decode_qr_image(write_file(folder, c.name, c.bytes)));
        if (c.prefix) {
            EXPECT_TRUE(text.starts_with(c.expected)) << text;
            EXPECT_GT(text.size(), c.expected.size()) << text;
        } else {
            EXPECT_EQ(text, c.expected);
        }
    }
    EXPECT_EQ(shown(decode_qr_image(folder.path())), refused("Korvane QR image must be a regular file"));
    const auto missing = folder.path() / "missing.png";
    EXPECT_EQ(shown(decode_qr_image(missing)),
              refused("cannot open QR image " + missing.string() + ": No such file or directory"));
}

TEST(QrImage, TheSizeBoundCountsEveryByteOfTheFile) {
    TempFolder folder;
    auto bytes = pictures::qrencode_png(pairing_code());
    // Bytes after the picture's end are never looked at, but they count.
    bytes.resize(kMaxQrImageFileBytes, 0);
    EXPECT_EQ(shown(decode_qr_image(write_file(folder, "largest.png", bytes))), "text: " + pairing_code());
    bytes.push_back(0);
    EXPECT_EQ(shown(decode_qr_image(write_file(folder, "too-large.png", bytes))),
              refused("QR image exceeds 8388608 bytes"));
}

// The process's peak resident memory (VmHWM) in bytes, after it was reset
// to the present when `reset`.
std::optional<std::size_t> peak_resident_bytes(bool reset) {
    if (reset) {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.flush();
        if (!clear) return std::nullopt;
    }
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return std::nullopt;
}

TEST(QrImage, AHeaderClaimingAHugePictureIsRefusedBeforeItsPixelsTakeMemory) {
    TempFolder folder;
    const auto png = write_file(folder, "huge.png", pictures::png_claiming(20'000, 20'000));
    const auto jpeg_bytes = pictures::jpeg_of(pictures::blank(16, 16));
    // The same JPEG with its frame header's height and width set to 20000.
    auto huge_jpeg = jpeg_bytes;
    for (std::size_t i = 0; i + 8 < huge_jpeg.size(); ++i)
        if (huge_jpeg[i] == 0xff && huge_jpeg[i + 1] == 0xc0) {
            huge_jpeg[i + 5] = 20'000 >> 8;
            huge_jpeg[i + 6] = 20'000 & 0xff;
            huge_jpeg[i + 7] = 20'000 >> 8;
            huge_jpeg[i + 8] = 20'000 & 0xff;
            break;
        }
    const auto jpeg = write_file(folder, "huge.jpg", huge_jpeg);
    const auto before = peak_resident_bytes(true);
    if (!before) GTEST_SKIP() << "this kernel cannot reset the peak resident memory (/proc/self/clear_refs)";
    const std::string png_text = shown(decode_qr_image(png));
    const std::string jpeg_text = shown(decode_qr_image(jpeg));
    const auto after = peak_resident_bytes(false);
    ASSERT_TRUE(after);
    EXPECT_TRUE(png_text.starts_with(refused("cannot decode QR image: "))) << png_text;
    EXPECT_TRUE(jpeg_text.starts_with(refused("cannot decode QR image: "))) << jpeg_text;
    // Either picture's grey pixels alone would be 400 MB.
    EXPECT_LT(*after - *before, 8U << 20);
}

TEST(QrImage, APictureNeedingMoreThanTheDecodersMemoryIsRefused) {
    // Progressive pictures are held whole while their scans arrive: three
    // full-resolution components of 4096 × 4096 need 96 MiB of them, one
    // component 32 MiB (within the 64 MiB beside the grey image).
    TempFolder folder;
    pictures::Picture big = pictures::blank(4096, 4096);
    pictures::paste(big, pictures::qr_picture(pairing_code(), 8), 0, 0);
    const auto colour = write_file(folder, "colour.jpg", pictures::jpeg_of(big, 75, true, true));
    const auto grey = write_file(folder, "grey.jpg", pictures::jpeg_of(big, 75, true, false));
    const auto before = peak_resident_bytes(true);
    const std::string colour_text = shown(decode_qr_image(colour));
    const auto after = peak_resident_bytes(false);
    EXPECT_TRUE(colour_text.starts_with(refused("cannot decode QR image: "))) << colour_text;
    if (before && after) {
        EXPECT_LT(*after - *before, std::size_t{64} << 20);
    }
    EXPECT_EQ(shown(decode_qr_image(grey)), "text: " + pairing_code());
}

TEST(QrImage, AFifoIsRefusedWithoutWaitingForAWriter) {
    TempFolder folder;
    const auto fifo = folder.path() / "code.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto decoding = std::async(std::launch::async, [&] { return shown(decode_qr_image(fifo)); });
    if (decoding.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the stuck reader go before failing.
        std::ofstream(fifo) << "";
        FAIL() << "the decoder waited for a writer of the FIFO";
    }
    EXPECT_EQ(decoding.get(), refused("Korvane QR image must be a regular file"));
}

TEST(QrImage, TheDecodeTaskSendsItsResultAndWakesTheWindowOnlyWhenHeard) {
    namespace rt = platform::runtime;
    TempFolder folder;
    const auto path = write_file(folder, "code.png", pictures::qrencode_png(pairing_code()));
    rt::Runtime runtime(rt::Runtime::multi_thread(1, "korvane-pairing"));
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "listening" : "receiver dropped");
        std::atomic<int> repaints{0};
        auto [sender, receiver] = rt::oneshot::channel<QrImageResult>();
        std::optional<rt::oneshot::Receiver<QrImageResult>> kept;
        if (listening)
            kept.emplace(std::move(receiver));
        else {
            auto dropped = std::move(receiver);
        }
        auto job = runtime.spawn_blocking([&, sender = std::move(sender)]() mutable {
            qr_image_decode_task(path, std::move(sender), [&] { ++repaints; });
        });
        ASSERT_TRUE(runtime.block_on(job.join()).has_value());
        if (listening) {
            auto result = kept->try_receive();
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(shown(*result), "text: " + pairing_code());
        }
        EXPECT_EQ(repaints.load(), listening ? 1 : 0);
    }
    runtime.shutdown();
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::pairing::camera
