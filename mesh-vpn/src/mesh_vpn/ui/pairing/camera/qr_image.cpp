/*
 * Turns a picture file into a checked home code: open, inspect, read into memory, identify, decode
 * to grey, search for codes, check the text. Each step relies on the one before it, and the first
 * failure returns at once as a configuration error. Calls share no state, as the buffers and the
 * reader belong to the call. The worker entry runs the whole chain on its calling thread, sends
 * the result and only then asks for a repaint.
 */
#include "mesh_vpn/ui/pairing/camera/qr_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/io_error.hpp"
#include "mesh_vpn/pairing/home_code/home_code.hpp"
#include "mesh_vpn/ui/pairing/camera/image_decoders.hpp"
#include "mesh_vpn/ui/pairing/camera/qr_reader.hpp"

namespace korvane::mesh_vpn::ui::pairing::camera {

namespace {

std::unexpected<errors::ServiceError> refuse(std::string text) {
    return errors::config_error(std::move(text));
}

std::string errno_text(int number) {
    return errors::to_string(errors::IoError::from_errno(number));
}

class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    ~FileCloser() { close(); }
    // May be called early and again by the destructor: setting `fd_` to -1 makes the second call
    // do nothing, so a number reused by another open is not closed.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

bool is_white_space(std::uint32_t c) {
    return c == 0x09 || c == 0x0a || c == 0x0b || c == 0x0c || c == 0x0d || c == 0x20 || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// The code point starting at `at` of valid UTF-8 and its length.
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
    // The lead byte's high bits give the length and its low bits start the value. C2 A0 has length
    // 2: 0x02 shifted by six, joined with 0x20, is 0xA0, a no-break space. Text that is not valid
    // UTF-8 could make the loop read past the end.
    const auto lead = static_cast<std::uint8_t>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : 4;
    std::uint32_t point = length == 1   ? lead
                          : length == 2 ? (lead & 0x1f)
                          : length == 3 ? (lead & 0x0f)
                                        : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k)
        point = (point << 6) | (static_cast<std::uint8_t>(text[at + k]) & 0x3f);
    return {point, length};
}

// White space (Unicode's) trimmed at both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [point, length] = code_point_at(text, begin);
        if (!is_white_space(point)) break;
        begin += length;
    }
    // Walks forwards only, since code points vary in length, and moves `end` past each one that is
    // not white space. For " a b " `begin` is 1 and `end` is 4, so the inner space stays;
    // all-white or empty text gives an empty view.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const auto [point, length] = code_point_at(text, at);
        at += length;
        if (!is_white_space(point)) end = at;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

QrImageResult decode_qr_image(const std::filesystem::path& path) {
    const std::string shown = path.string();
    // Without waiting: opening a FIFO for reading would otherwise block
    // until a writer comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return refuse("cannot open QR image " + shown + ": " + errno_text(errno));
    FileCloser closer(fd);
    // Inspects the open descriptor, not the path, so the checks apply to the very file that is
    // read below.
    struct stat metadata {};
    if (::fstat(fd, &metadata) != 0) return refuse("cannot inspect QR image " + shown + ": " + errno_text(errno));
    if (!S_ISREG(metadata.st_mode)) return refuse("Korvane QR image must be a regular file");
    if (metadata.st_size < 0 || static_cast<std::uint64_t>(metadata.st_size) > kMaxQrImageFileBytes)
        return refuse("QR image exceeds " + std::to_string(kMaxQrImageFileBytes) + " bytes");
    // A regular file: reads wait for the disk as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1)
        return refuse("cannot read QR image " + shown + ": " + errno_text(errno));

    // One more byte than allowed shows a file that grew since its size was
    // read.
    const std::size_t bound = kMaxQrImageFileBytes + 1;
    // The extra byte lets an unchanged file reach its end without growing the buffer: for 1000
    // bytes, one read can fill 1000 of 1001 and the next returns 0.
    std::vector<std::uint8_t> bytes(std::min<std::size_t>(bound, static_cast<std::size_t>(metadata.st_size) + 1));
    std::size_t filled = 0;
    while (filled < bound) {
        // Growth leaves room for at least one byte, because a read of length zero would return 0
        // and look like the end of the file.
        if (filled == bytes.size()) bytes.resize(std::min(bound, bytes.size() * 2));
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return refuse("cannot read QR image " + shown + ": " + errno_text(errno));
        }
        if (got == 0) break;
        // A file that reaches `bound` stops the loop with one byte too many, which
        // `decode_qr_image_bytes` then refuses by size.
        filled += static_cast<std::size_t>(got);
    }
    closer.close();
    bytes.resize(filled);
    return decode_qr_image_bytes(bytes);
}

QrImageResult decode_qr_image_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > kMaxQrImageFileBytes) return refuse("QR image size is invalid");
    const auto format = identify_image_format(bytes);
    if (!format) return refuse("cannot identify QR image: " + format.error());
    if (*format == ImageFormat::Other) return refuse("Korvane QR image must be PNG or JPEG");
    const ImageLimits limits{.max_side = kMaxQrImageSide, .max_bytes = kMaxQrImageDecoderBytes};
    auto image = *format == ImageFormat::Png ? decode_png_grey(bytes, limits) : decode_jpeg_grey(bytes, limits);
    if (!image) return refuse("cannot decode QR image: " + image.error());
    if (image->width > kMaxQrImageSide || image->height > kMaxQrImageSide)
        return refuse("Korvane QR image dimensions are too large");

    QrReader reader;
    const auto codes = reader.read(image->pixels, image->width, image->height);
    if (codes.size() != 1) return refuse("Korvane QR image must contain exactly one QR code");
    const auto& payload = codes.front();
    // Has to come before the trimming, which assumes valid UTF-8.
    if (!is_utf8(payload)) return refuse("cannot decode Korvane QR code: the code's content is not UTF-8 text");
    // A view into `codes`, so it is copied into a string on return.
    const std::string_view text =
        trim_white_space(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    // Only the verdict is used; the caller gets the trimmed text itself, not the parsed value.
    const auto parsed = mesh_vpn::pairing::home_code::parse_home_code(text);
    if (!parsed) return refuse(std::string(mesh_vpn::pairing::home_code::connection_code_error_text(parsed.error())));
    return std::string(text);
}

void qr_image_decode_task(const std::filesystem::path& path, platform::runtime::oneshot::Sender<QrImageResult> sender,
                          const std::function<void()>& repaint) {
    auto result = decode_qr_image(path);
    // The result is sent before the repaint, so the frame this triggers can find it. An empty
    // `repaint` is allowed.
    if (std::move(sender).send(std::move(result)) && repaint) repaint();
}

}  // namespace korvane::mesh_vpn::ui::pairing::camera
