// PNG and JPEG pictures read straight into 8-bit grey for the QR image
// decoder, under hard limits checked from the picture's header before any
// pixel memory is taken: a width and height of at most `max_side` each, and
// at most `max_bytes` allocated by the decoder (its own working memory and
// the grey image). Transparent parts are laid over white, where a QR code's
// light modules belong. Each decoder error is a short text of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "mesh_vpn/ui/pairing/camera/qr_reader.hpp"

namespace korvane::mesh_vpn::ui::pairing::camera {

enum class ImageFormat : std::uint8_t {
    Png,
    Jpeg,
    // Known by its magic bytes, but neither PNG nor JPEG (GIF, BMP, WebP,
    // TIFF, ICO and the like).
    Other,
};

// Told from the first bytes; an error text when they name no known format.
std::expected<ImageFormat, std::string> identify_image_format(std::span<const std::uint8_t> bytes);

struct ImageLimits {
    std::uint32_t max_side = 4096;
    std::size_t max_bytes = 67'108'864;
};

std::expected<GreyImage, std::string> decode_png_grey(std::span<const std::uint8_t> bytes, const ImageLimits& limits);
std::expected<GreyImage, std::string> decode_jpeg_grey(std::span<const std::uint8_t> bytes, const ImageLimits& limits);

}  // namespace korvane::mesh_vpn::ui::pairing::camera
