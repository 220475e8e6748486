/*
 * Recognises a picture by its leading bytes and decodes PNG or JPEG into one tightly packed grey
 * buffer, in two stages per format. The first reads the header, applies the limits and sets up the
 * grey conversion; the caller then sizes the pixel vector and the second stage fills it. A source
 * struct owned by the caller carries the error text and the budget or jump state through the C
 * callbacks. Each stage arms its own jump point, since one set in a function that has returned is
 * unusable. Release follows success and failure alike.
 */
#include "mesh_vpn/ui/pairing/camera/image_decoders.hpp"

// libpng and libjpeg report errors by longjmp: the functions below that call
// them hold only trivially destructible locals between setjmp and the
// library calls, and everything with a destructor lives in their callers.
#include <jpeglib.h>
#include <png.h>

#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace korvane::mesh_vpn::ui::pairing::camera {

namespace {

// The length check comes first, so input that is too short is simply a mismatch and memcmp stays
// inside the span.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
    if (bytes.size() < at + magic.size()) return false;
    return std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

constexpr std::size_t kMessageBytes = 200;

std::string too_large(const ImageLimits& limits) {
    return "the image is wider or taller than " + std::to_string(limits.max_side) + " pixels";
}

// Cuts the text to 199 characters plus the terminator. A fixed array needs no destructor, so an
// error callback can fill it right before it jumps.
void copy_message(char (&to)[kMessageBytes], const char* from) {
    std::snprintf(to, sizeof to, "%s", from == nullptr ? "unknown error" : from);
}

// ---- PNG ---------------------------------------------------------------

struct PngBudget {
    // Never exceeds `limit`, so the unsigned `limit - used` in the checks cannot wrap.
    std::size_t used = 0;
    std::size_t limit = 0;
};

// Each block remembers its size in front of it, so that freeing it gives
// the budget back.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

png_voidp budget_malloc(png_structp png, png_alloc_size_t size) {
    auto* budget = static_cast<PngBudget*>(png_get_mem_ptr(png));
    // The first test guards the second: with a size near the top of its type, adding the header
    // would wrap to a small number and pass. With 100 bytes left and a 16-byte header, a request
    // for 90 passes the first test and fails the second, as 106 exceeds 100.
    if (size > budget->limit - budget->used || size + kBlockHeader > budget->limit - budget->used) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    budget->used += size + kBlockHeader;
    // The header is as long as the strictest fundamental alignment, so the address handed out is
    // aligned as well as malloc's own.
    return block + kBlockHeader;
}

// Steps back to the stored size and undoes exactly what `budget_malloc` charged, header included.
// Only pointers from that function may come here.
void budget_free(png_structp png, png_voidp pointer) {
    if (pointer == nullptr) return;
    auto* budget = static_cast<PngBudget*>(png_get_mem_ptr(png));
    auto* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
    png_alloc_size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    budget->used -= size + kBlockHeader;
    std::free(block);
}

struct PngSource {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t offset = 0;
    char message[kMessageBytes] = {};
    PngBudget budget;
};

// An error handler of libpng must not return. The text goes into the caller's PngSource because
// the jump abandons this stack; it lands at the setjmp armed last for this png struct.
[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
    copy_message(static_cast<PngSource*>(png_get_error_ptr(png))->message, message);
    png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

// `offset` never passes `size`, so the subtraction gives the bytes left, and a request beyond them
// becomes a decoder error instead of a read past the input.
void png_read_bytes(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (length > source->size - source->offset) png_error(png, "the PNG data ends early");
    std::memcpy(out, source->data + source->offset, length);
    source->offset += length;
}

// The header and layout of a PNG whose grey rows are about to be read;
// `rows` is filled by `png_rows_into` from the caller's pixels.
struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_bytepp rows = nullptr;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
};

// Reads up to the pixels: false with the message in `source` on failure.
bool png_read_header(PngSource& source, PngRead& read, const ImageLimits& limits) {
    // `source` is the error pointer here and the read pointer below, and its budget is the memory
    // pointer, so it must outlive the png struct.
    read.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &source, png_fail, png_ignore_warning, &source.budget,
                                        budget_malloc, budget_free);
    if (read.png == nullptr) {
        copy_message(source.message, "the PNG decoder could not start");
        return false;
    }
    // A later libpng error comes back to this line with a nonzero value. `read` lives in the
    // caller's frame, so what was stored in it before the jump stays defined and `png_release` can
    // free it.
    if (setjmp(png_jmpbuf(read.png))) return false;
    read.info = png_create_info_struct(read.png);
    if (read.info == nullptr) png_error(read.png, "the PNG decoder could not start");
    png_set_read_fn(read.png, &source, png_read_bytes);
    png_set_user_limits(read.png, limits.max_side, limits.max_side);
    png_read_info(read.png, read.info);
    read.width = png_get_image_width(read.png, read.info);
    read.height = png_get_image_height(read.png, read.info);
    // Read before the transformations are applied, as it decides whether a grey conversion is
    // needed; palette pictures carry the colour bit too.
    const png_byte color = png_get_color_type(read.png, read.info);
    png_set_expand(read.png);
    png_set_strip_16(read.png);
    if ((color & PNG_COLOR_MASK_COLOR) != 0) png_set_rgb_to_gray_fixed(read.png, 1, -1, -1);
    png_color_16 white{};
    white.red = white.green = white.blue = white.gray = 255;
    // Blending over white also removes the alpha channel, leaving the single channel checked
    // below.
    png_set_background_fixed(read.png, &white, PNG_BACKGROUND_GAMMA_SCREEN, 0, PNG_FP_1);
    png_set_interlace_handling(read.png);
    // Applies the transformations to `info`, so the getters that follow describe the output rows
    // rather than the stored ones.
    png_read_update_info(read.png, read.info);
    if (png_get_channels(read.png, read.info) != 1 || png_get_bit_depth(read.png, read.info) != 8 ||
        png_get_rowbytes(read.png, read.info) != read.width)
        png_error(read.png, "the PNG does not convert to 8-bit grey");
    // The grey image comes from the same budget.
    const std::size_t pixels = static_cast<std::size_t>(read.width) * read.height;
    // Charges the vector the caller allocates later, outside `budget_malloc`. A 4096 by 4096
    // picture takes 16,777,216 bytes, a quarter of a 67,108,864-byte limit.
    if (pixels > source.budget.limit - source.budget.used)
        png_error(read.png, "the image needs more memory than the decoder may use");
    source.budget.used += pixels;
    // On failure png_malloc raises an error instead of returning, so `rows` stays null and the
    // release skips it.
    read.rows = static_cast<png_bytepp>(png_malloc(read.png, sizeof(png_bytep) * read.height));
    return true;
}

bool png_read_pixels(PngSource& source, PngRead& read, std::uint8_t* pixels) {
    (void)source;
    // The jump point of `png_read_header` ended with that function, so it is armed anew before the
    // next library call.
    if (setjmp(png_jmpbuf(read.png))) return false;
    for (png_uint_32 row = 0; row < read.height; ++row)
        read.rows[row] = pixels + static_cast<std::size_t>(row) * read.width;
    png_read_image(read.png, read.rows);
    return true;
}

// Copes with a decode that stopped at any stage. The row table goes first, because freeing it
// needs the png struct and its allocator.
void png_release(PngRead& read) {
    if (read.png == nullptr) return;
    if (read.rows != nullptr) png_free(read.png, read.rows);
    png_destroy_read_struct(&read.png, read.info != nullptr ? &read.info : nullptr, nullptr);
}

// ---- JPEG --------------------------------------------------------------

// Progressive pictures are read whole scan by scan; a file of thousands of
// tiny scans would keep the decoder busy for minutes.
constexpr int kMaxJpegScans = 256;

struct JpegSource {
    // Must stay the first member: libjpeg gives its callbacks a pointer to this struct, which they
    // cast back to JpegSource.
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    char message[kMessageBytes] = {};
    bool created = false;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
    auto* source = reinterpret_cast<JpegSource*>(cinfo);
    char text[JMSG_LENGTH_MAX] = {};
    (*cinfo->err->format_message)(cinfo, text);
    copy_message(source->message, text);
    std::longjmp(source->jump, 1);
}

void jpeg_quiet(j_common_ptr) {}

// Called by libjpeg repeatedly as it works. Scan 256 is accepted; scan 257 ends the decode with a
// jump into the stage now running.
void jpeg_count_scans(j_common_ptr cinfo) {
    auto* source = reinterpret_cast<JpegSource*>(cinfo);
    if (source->cinfo.input_scan_number > kMaxJpegScans) {
        copy_message(source->message, "the JPEG has too many scans");
        std::longjmp(source->jump, 1);
    }
}

bool jpeg_read_head(JpegSource& source, std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
    // The error manager goes in first because creating the decompressor can already fail. Creation
    // keeps `err` but clears other fields, which is why `progress` is set after it.
    source.cinfo.err = jpeg_std_error(&source.errors);
    source.errors.error_exit = jpeg_fail;
    source.errors.output_message = jpeg_quiet;
    if (setjmp(source.jump)) return false;
    jpeg_create_decompress(&source.cinfo);
    source.created = true;
    source.progress.progress_monitor = jpeg_count_scans;
    source.cinfo.progress = &source.progress;
    jpeg_mem_src(&source.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&source.cinfo, TRUE);
    const std::size_t width = source.cinfo.image_width;
    const std::size_t height = source.cinfo.image_height;
    if (width > limits.max_side || height > limits.max_side) {
        // The temporary string is gone when this statement ends, so no library jump can skip its
        // destructor.
        copy_message(source.message, too_large(limits).c_str());
        return false;
    }
    // Equality is refused too, so the allowance computed below is at least one byte. With a
    // 67,108,864-byte limit, 4096 by 4096 pixels leave 50,331,648.
    if (width * height >= limits.max_bytes) {
        copy_message(source.message, "the image needs more memory than the decoder may use");
        return false;
    }
    // What the decoder may hold beside the grey image; a picture that
    // needs more (a large progressive one) is refused by the decoder.
    source.cinfo.mem->max_memory_to_use = static_cast<long>(limits.max_bytes - width * height);
    // Has to follow jpeg_read_header, which fills in the default output settings, and precede the
    // start, which acts on them.
    source.cinfo.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&source.cinfo);
    if (source.cinfo.output_width != width || source.cinfo.output_height != height ||
        source.cinfo.output_components != 1) {
        copy_message(source.message, "the JPEG does not convert to 8-bit grey");
        return false;
    }
    return true;
}

bool jpeg_read_pixels(JpegSource& source, std::uint8_t* pixels) {
    if (setjmp(source.jump)) return false;
    const std::size_t width = source.cinfo.output_width;
    while (source.cinfo.output_scanline < source.cinfo.output_height) {
        JSAMPROW row = pixels + static_cast<std::size_t>(source.cinfo.output_scanline) * width;
        // The library advances `output_scanline` by the rows it delivers; a call that delivers
        // none must end the loop, or it would repeat forever.
        if (jpeg_read_scanlines(&source.cinfo, &row, 1) != 1) {
            copy_message(source.message, "the JPEG data ends early");
            return false;
        }
    }
    return true;
}

}  // namespace

std::expected<ImageFormat, std::string> identify_image_format(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
    if (starts_with(bytes, "\xff\xd8\xff")) return ImageFormat::Jpeg;
    // Entries with zero bytes state their length: built from a plain literal, a string_view stops
    // at the first zero, so one that begins with zero would be empty and match every input.
    static constexpr std::array<std::string_view, 16> kOthers = {
        "GIF87a",
        "GIF89a",
        "BM",
        std::string_view("II*\0", 4),
        std::string_view("MM\0*", 4),
        std::string_view("\0\0\1\0", 4),
        std::string_view("\0\0\2\0", 4),
        "qoif",
        "farbfeld",
        "DDS ",
        "#?RADIANCE",
        "\x76\x2f\x31\x01",
        "8BPS",
        "P1",
        "P2",
        "P3",
    };
    for (const auto magic : kOthers)
        if (starts_with(bytes, magic)) return ImageFormat::Other;
    if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::Other;
    if (starts_with(bytes, "ftypavif", 4)) return ImageFormat::Other;
    // These need white space after the digit, so "P5" alone stays undetermined.
    if (bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] >= '4' && bytes[1] <= '7' &&
        (bytes[2] == ' ' || bytes[2] == '\n' || bytes[2] == '\r' || bytes[2] == '\t'))
        return ImageFormat::Other;
    return std::unexpected(std::string("the image format could not be determined"));
}

std::expected<GreyImage, std::string> decode_png_grey(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
    // The header comes first in every PNG: a picture over the limits is
    // refused by its own numbers before the decoder starts.
    if (bytes.size() >= 24 && starts_with(bytes, "IHDR", 12)) {
        // Big-endian: bytes 00 00 13 88 give 5000, over a limit of 4096. Signature, chunk length
        // and chunk type fill bytes 0 to 15, so width sits at 16 and height at 20.
        const auto be32 = [&](std::size_t at) {
            return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
                   static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
        };
        if (be32(16) > limits.max_side || be32(20) > limits.max_side) return std::unexpected(too_large(limits));
    }
    PngSource source;
    source.data = bytes.data();
    source.size = bytes.size();
    source.budget.limit = limits.max_bytes;
    PngRead read;
    GreyImage image;
    bool done = png_read_header(source, read, limits);
    if (done) {
        image.width = read.width;
        image.height = read.height;
        try {
            // Allocated here, outside any function that holds a setjmp; catching the failure keeps
            // the release below on the path.
            image.pixels.resize(static_cast<std::size_t>(read.width) * read.height);
            done = png_read_pixels(source, read, image.pixels.data());
        } catch (const std::bad_alloc&) {
            copy_message(source.message, "out of memory");
            done = false;
        }
    }
    png_release(read);
    if (!done) return std::unexpected(std::string(source.message));
    return image;
}

std::expected<GreyImage, std::string> decode_jpeg_grey(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
    // The error manager finds its source from the decompressor's address.
    static_assert(offsetof(JpegSource, cinfo) == 0);
    auto source = std::make_unique<JpegSource>();
    GreyImage image;
    bool done = jpeg_read_head(*source, bytes, limits);
    if (done) {
        image.width = source->cinfo.output_width;
        image.height = source->cinfo.output_height;
        try {
            image.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
            done = jpeg_read_pixels(*source, image.pixels.data());
        } catch (const std::bad_alloc&) {
            copy_message(source->message, "out of memory");
            done = false;
        }
    }
    // Frees the decompressor's memory at whatever stage it stopped, so no finish call is needed.
    if (source->created) jpeg_destroy_decompress(&source->cinfo);
    if (!done) return std::unexpected(std::string(source->message));
    return image;
}

}  // namespace korvane::mesh_vpn::ui::pairing::camera
