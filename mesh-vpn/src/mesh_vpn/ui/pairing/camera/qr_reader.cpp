/*
 * Wraps a zbar image scanner that is configured once, at construction, and reused for each image
 * passed to it. A read lends the caller's grey pixels to a temporary zbar image, scans it and
 * copies the payloads out before that image is destroyed. The text check and the grey-to-RGBA
 * conversion beside it are plain functions that share no state with the reader.
 */
#include "mesh_vpn/ui/pairing/camera/qr_reader.hpp"

#include <zbar.h>

#include <new>

namespace korvane::mesh_vpn::ui::pairing::camera {

using namespace zbar;

namespace {

zbar_image_scanner_t* as_scanner(void* scanner) {
    return static_cast<zbar_image_scanner_t*>(scanner);
}

// zbar's grey format.
constexpr unsigned long kY800 = 'Y' | ('8' << 8) | ('0' << 16) | (static_cast<unsigned long>('0') << 24);

}  // namespace

std::vector<std::uint8_t> rgba_from_grey(const GreyImage& image) {
    std::vector<std::uint8_t> out;
    out.reserve(image.pixels.size() * 4);
    for (const std::uint8_t value : image.pixels) {
        out.push_back(value);
        out.push_back(value);
        out.push_back(value);
        out.push_back(0xff);
    }
    return out;
}

bool is_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Each round decodes one code point and then checks its value, since correct bit patterns
        // alone would let bad encodings through.
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        // The smallest value that needs this length; a lower one is an overlong form.
        std::uint32_t low = 0;
        std::uint32_t point = 0;
        if ((lead & 0xe0) == 0xc0) {
            length = 2;
            low = 0x80;
            point = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            low = 0x800;
            point = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            low = 0x10000;
            point = lead & 0x07;
        } else {
            return false;
        }
        // Keeps the loop below inside the span when the last sequence is cut short.
        if (bytes.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const std::uint8_t next = bytes[i + k];
            if ((next & 0xc0) != 0x80) return false;
            point = (point << 6) | (next & 0x3f);
        }
        // C0 80 decodes to 0, below 0x80, and is refused as overlong; ED A0 80 gives 0xD800, a
        // surrogate; F4 90 80 80 gives 0x110000, above the last code point.
        if (point < low || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

QrReader::QrReader() : scanner_(zbar_image_scanner_create()) {
    if (scanner_ == nullptr) throw std::bad_alloc();
    auto* scanner = as_scanner(scanner_);
    // ZBAR_NONE addresses all symbologies, so this must come before QR is enabled, or it would
    // switch QR off again.
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    // Payload bytes as stored: zbar's own conversion would guess a
    // character set and could turn bad bytes into text.
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
    // Every image on its own: no symbol is held back as already seen.
    zbar_image_scanner_enable_cache(scanner, 0);
}

QrReader::~QrReader() {
    zbar_image_scanner_destroy(as_scanner(scanner_));
}

std::vector<std::vector<std::uint8_t>> QrReader::read(std::span<const std::uint8_t> grey, std::uint32_t width,
                                                      std::uint32_t height) {
    std::vector<std::vector<std::uint8_t>> codes;
    // Empty or undersized input yields no codes instead of an error. The product is taken in
    // size_t, as two 32-bit sides could overflow; bytes beyond it are ignored.
    if (width == 0 || height == 0 || grey.size() < static_cast<std::size_t>(width) * height) return codes;
    zbar_image_t* image = zbar_image_create();
    if (image == nullptr) throw std::bad_alloc();
    zbar_image_set_format(image, kY800);
    zbar_image_set_size(image, width, height);
    // zbar only reads the pixels; no cleanup handler, the caller owns them.
    zbar_image_set_data(image, grey.data(), static_cast<unsigned long>(width) * height, nullptr);
    // Zero means nothing was found and a negative result means the scan failed; both return an
    // empty list.
    if (zbar_scan_image(as_scanner(scanner_), image) > 0) {
        for (const zbar_symbol_t* symbol = zbar_image_first_symbol(image); symbol != nullptr;
             symbol = zbar_symbol_next(symbol)) {
            if (zbar_symbol_get_type(symbol) != ZBAR_QRCODE) continue;
            const char* data = zbar_symbol_get_data(symbol);
            const unsigned length = zbar_symbol_get_data_length(symbol);
            const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
            // Copied because the symbol data belongs to zbar and goes away with its image. The
            // explicit length keeps zero bytes within the payload, and null data gives an empty
            // one.
            codes.emplace_back(begin, begin + (data == nullptr ? 0 : length));
        }
    }
    zbar_image_destroy(image);
    return codes;
}

}  // namespace korvane::mesh_vpn::ui::pairing::camera
