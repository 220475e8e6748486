// The QR-code reader of the camera scanner and of the QR image decoder: it
// finds and decodes the QR codes of an 8-bit grey image and yields each
// decoded code's payload bytes exactly as stored (no character set guess),
// so the caller does its own UTF-8 check. Only QR codes are looked for. A
// code the reader finds but cannot decode is not reported at all, so
// "codes in an image" always means decoded codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::mesh_vpn::ui::pairing::camera {

// An 8-bit grey image, one byte per pixel, rows without padding.
struct GreyImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
    friend bool operator==(const GreyImage&, const GreyImage&) = default;
};

// The image as opaque RGBA pixels whose colour channels equal the grey
// value: what a texture of the camera preview is made from.
std::vector<std::uint8_t> rgba_from_grey(const GreyImage& image);

// Whether `bytes` are valid UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::span<const std::uint8_t> bytes);

// One reader per scan or decode; not shared between threads.
class QrReader {
public:
    QrReader();
    ~QrReader();
    QrReader(const QrReader&) = delete;
    QrReader& operator=(const QrReader&) = delete;

    // The payloads of the QR codes decoded in `grey` (width × height bytes),
    // in the reader's order.
    std::vector<std::vector<std::uint8_t>> read(std::span<const std::uint8_t> grey, std::uint32_t width,
                                                std::uint32_t height);

private:
    void* scanner_;
};

}  // namespace korvane::mesh_vpn::ui::pairing::camera
