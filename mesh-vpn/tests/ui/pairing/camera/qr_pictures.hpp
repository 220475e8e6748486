// Test pictures for the QR input: QR codes drawn by Debian's qrencode (a
// program independent of ours), read and written with libpng's simplified
// interface and libjpeg, laid out on grey canvases and turned into YUYV
// camera frames. Header only, so the fuzz targets can use it as well.
#pragma once

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_program.hpp"
#include "support/temp_folder.hpp"

namespace korvane::test_support::qr_pictures {

// Makes test images and files in memory around one plain form: rows of 8-bit grey from top to
// bottom without padding, so pixel (x, y) is at grey[y * width + x]. Pictures come from decoded
// PNGs or blank canvases, are composed by pasting, and are then encoded as PNG, JPEG, BMP or YUYV
// bytes. A separate path builds PNG chunks by hand, so a header can claim a size that its data
// does not back up. The encoders index by width and height, so grey must hold width * height
// bytes.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> grey;
};

// The stream buffer iterators take raw bytes, whitespace included. A path that cannot be opened
// gives an empty vector, not an error.
inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

#ifdef KORVANE_QRENCODE
// qrencode's PNG of `payload` (its bytes exactly, in 8-bit mode), `module`
// pixels per module with the usual four-module margin.
inline std::vector<std::uint8_t> qrencode_png(std::string_view payload, int module = 4) {
    TempFolder folder;
    // The payload travels in a file, because a command-line argument cannot carry every byte, NUL
    // for example.
    const auto input = folder.write("payload", payload);
    const auto output = folder.path() / "code.png";
    const auto run = run_program(KORVANE_QRENCODE,
                                 {"-8", "-r", input.string(), "-o", output.string(), "-s", std::to_string(module)}, {});
    if (run.status != 0) throw std::runtime_error("qrencode failed: " + run.err);
    // The bytes are in the return value before `folder` is destroyed.
    return read_bytes(output);
}

#endif

inline Picture grey_of_png(const std::vector<std::uint8_t>& png) {
    png_image image{};
    // libpng's simplified interface checks this field, so it has to be set before the first call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        throw std::runtime_error(std::string("cannot read the test PNG: ") + image.message);
    // Chosen after the header is read and before the buffer is sized: PNG_IMAGE_SIZE depends on
    // the format, and with this one it comes to one byte per pixel. libpng converts colour or
    // palette input to match.
    image.format = PNG_FORMAT_GRAY;
    Picture picture{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    // A row stride of 0 means tightly packed rows, which is the layout Picture needs. No
    // background is given, so transparent pixels are composed onto the buffer's zeros and come out
    // black.
    if (!png_image_finish_read(&image, nullptr, picture.grey.data(), 0, nullptr))
        throw std::runtime_error(std::string("cannot read the test PNG: ") + image.message);
    return picture;
}

#ifdef KORVANE_QRENCODE
inline Picture qr_picture(std::string_view payload, int module = 4) {
    return grey_of_png(qrencode_png(payload, module));
}
#endif

// The cast comes before the multiplication, so the pixel count is worked out in std::size_t and
// not in 32 bits.
inline Picture blank(std::uint32_t width, std::uint32_t height, std::uint8_t value = 255) {
    return {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, value)};
}

// `picture` copied onto `canvas` with its top left corner at (x, y).
inline void paste(Picture& canvas, const Picture& picture, std::uint32_t x, std::uint32_t y) {
    // Whatever falls beyond the right or bottom edge is cut off: a picture 700 wide pasted at x =
    // 0 on a 640 canvas copies columns 0 to 639.
    for (std::uint32_t row = 0; row < picture.height && y + row < canvas.height; ++row)
        for (std::uint32_t column = 0; column < picture.width && x + column < canvas.width; ++column)
            canvas.grey[static_cast<std::size_t>(y + row) * canvas.width + x + column] =
                picture.grey[static_cast<std::size_t>(row) * picture.width + column];
}

inline Picture side_by_side(const Picture& left, const Picture& right) {
    // The shorter picture keeps white below it: 100 × 100 beside 60 × 60 gives a 160 × 100 canvas.
    Picture canvas = blank(left.width + right.width, std::max(left.height, right.height));
    paste(canvas, left, 0, 0);
    paste(canvas, right, left.width, 0);
    return canvas;
}

// PNG_FORMAT_GRAY, or grey plus alpha with `alpha` per pixel.
inline std::vector<std::uint8_t> png_of(const Picture& picture, const std::vector<std::uint8_t>* alpha = nullptr) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.width;
    image.height = picture.height;
    image.format = alpha != nullptr ? PNG_FORMAT_GA : PNG_FORMAT_GRAY;
    std::vector<std::uint8_t> pixels;
    if (alpha != nullptr) {
        // Grey and alpha alternate byte by byte, as PNG_FORMAT_GA expects. `alpha` needs at least
        // as many entries as the picture has pixels.
        for (std::size_t i = 0; i < picture.grey.size(); ++i) {
            pixels.push_back(picture.grey[i]);
            pixels.push_back((*alpha)[i]);
        }
    } else {
        pixels = picture.grey;
    }
    png_alloc_size_t size = 0;
    // With no memory to write to, this call only works out the size that the second call needs.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
        throw std::runtime_error(std::string("cannot write the test PNG: ") + image.message);
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
        throw std::runtime_error(std::string("cannot write the test PNG: ") + image.message);
    // The second call sets `size` to the bytes it really wrote, so any surplus is dropped here.
    out.resize(size);
    return out;
}

// A baseline grey JPEG; `progressive` writes it in progressive scans;
// `colour` writes three components (the grey in each) at full resolution.
inline std::vector<std::uint8_t> jpeg_of(const Picture& picture, int quality = 92, bool progressive = false,
                                         bool colour = false) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    // The error handler must be in place before jpeg_create_compress, which can already report
    // errors. The standard one ends the process on a fatal error, so no failure comes back to the
    // caller.
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // A null buffer makes libjpeg allocate one and replace it as the output grows. It belongs to
    // the caller, which is why std::free follows at the end; destroying the compressor does not
    // release it.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = picture.width;
    cinfo.image_height = picture.height;
    cinfo.input_components = colour ? 3 : 1;
    cinfo.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults depend on in_color_space, so that is set first; quality, sampling and
    // progression change the defaults and have to follow.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // The colour defaults halve the chroma resolution; factors of 1 everywhere keep all three
    // components at full size.
    if (colour)
        for (int c = 0; c < 3; ++c)
            cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    const int components = colour ? 3 : 1;
    std::vector<std::uint8_t> row_pixels(static_cast<std::size_t>(picture.width) * components);
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
    while (cinfo.next_scanline < cinfo.image_height) {
        const std::uint8_t* grey = picture.grey.data() + static_cast<std::size_t>(cinfo.next_scanline) * picture.width;
        for (std::uint32_t x = 0; x < picture.width; ++x)
            for (int c = 0; c < components; ++c)
                row_pixels[std::size_t{x} * components + c] = grey[x];
        JSAMPROW row = row_pixels.data();
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // `buffer` and `size` are final only after jpeg_finish_compress, and the copy is taken before
    // the buffer is freed.
    std::vector<std::uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

// Lowest byte first: 54 in four bytes becomes 36 00 00 00 in hex. `bytes` may be at most 4, as
// shifting a 32-bit value by 32 is undefined.
inline void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A 24-bit uncompressed BMP of the picture.
inline std::vector<std::uint8_t> bmp_of(const Picture& picture) {
    // BMP rows are padded to a multiple of four bytes: width 5 needs 15 and gets 16, width 4 needs
    // 12 and stays at 12.
    const std::uint32_t row_bytes = (picture.width * 3 + 3) & ~3U;
    const std::uint32_t pixels = row_bytes * picture.height;
    std::vector<std::uint8_t> out{'B', 'M'};
    // The pixels start after a 14-byte file header and a 40-byte info header, hence 54 here and
    // again as the pixel offset.
    put_le(out, 54 + pixels, 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);
    put_le(out, picture.width, 4);
    put_le(out, picture.height, 4);
    put_le(out, 1, 2);
    put_le(out, 24, 2);
    for (int i = 0; i < 6; ++i)
        put_le(out, 0, 4);
    // A positive height in the header means the bottom row is stored first. Testing before the
    // decrement lets the unsigned counter stop after row 0.
    for (std::uint32_t row = picture.height; row-- > 0;) {
        for (std::uint32_t column = 0; column < picture.width; ++column)
            for (int channel = 0; channel < 3; ++channel)
                out.push_back(picture.grey[static_cast<std::size_t>(row) * picture.width + column]);
        for (std::uint32_t pad = picture.width * 3; pad < row_bytes; ++pad)
            out.push_back(0);
    }
    return out;
}

// The smallest GIF: one white pixel.
inline std::vector<std::uint8_t> gif_1x1() {
    return {'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0xff,
            0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
            0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
}

// The complement on entry undoes the one on exit, so passing an earlier result as `crc` continues
// it over the next piece of data.
inline std::uint32_t crc32_of(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
    }
    return ~crc;
}

inline void put_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // `shift` is signed so that the loop can end at -8.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void put_chunk(std::vector<std::uint8_t>& out, std::string_view type, const std::vector<std::uint8_t>& data) {
    // The length counts the data alone, while the checksum covers type and data: a 13-byte IHDR
    // stores 13 and checksums 17 bytes.
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type.begin(), type.end());
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, crc32_of(body.data(), body.size()));
}

// A PNG whose header claims `width` × `height` 8-bit RGBA pixels, followed
// by a few bytes of image data and the end.
inline std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> header;
    put_be32(header, width);
    put_be32(header, height);
    // These five bytes bring the header to its fixed 13: 8 bits per channel, colour type 6 for
    // RGBA, then compression, filter and no interlacing.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    put_chunk(out, "IHDR", header);
    // A stored zlib block of zero rows' worth of data.
    put_chunk(out, "IDAT", {0x78, 0x01, 0x01, 0x01, 0x00, 0xfe, 0xff, 0x00, 0x00, 0x01, 0x00, 0x01});
    put_chunk(out, "IEND", {});
    return out;
}

// A YUYV frame of `width` × `height` with `bytes_per_line` per row, the
// picture centred on white (grey values as brightness, neutral colour).
inline std::vector<std::uint8_t> yuyv_frame(const Picture& picture, std::uint32_t width = 640,
                                            std::uint32_t height = 480, std::uint32_t bytes_per_line = 0) {
    // Zero stands for rows without padding, 1280 bytes at width 640. Any other value must be at
    // least 2 * width, or rows overlap and the last one runs past the frame.
    if (bytes_per_line == 0) bytes_per_line = 2 * width;
    Picture canvas = blank(width, height);
    // The comparison keeps the unsigned subtraction from wrapping. A picture larger than the frame
    // starts at 0 and paste cuts off the rest.
    paste(canvas, picture, width > picture.width ? (width - picture.width) / 2 : 0,
          height > picture.height ? (height - picture.height) / 2 : 0);
    // Padding after each row keeps this filler, so a reader that ignores bytes_per_line picks up
    // wrong pixels and not harmless white.
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes_per_line) * height, 0x55);
    for (std::uint32_t row = 0; row < height; ++row)
        for (std::uint32_t column = 0; column < width; ++column) {
            auto* at = frame.data() + static_cast<std::size_t>(row) * bytes_per_line + 2 * column;
            at[0] = canvas.grey[static_cast<std::size_t>(row) * width + column];
            at[1] = 128;
        }
    return frame;
}

}  // namespace korvane::test_support::qr_pictures
