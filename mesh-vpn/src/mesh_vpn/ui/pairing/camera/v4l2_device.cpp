#include "mesh_vpn/ui/pairing/camera/v4l2_device.hpp"

#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <vector>

namespace korvane::mesh_vpn::ui::pairing::camera {

namespace {

int xioctl(int fd, unsigned long request, void* argument) {
    int result = 0;
    do {
        result = ::v4l2_ioctl(fd, request, argument);
    } while (result == -1 && errno == EINTR);
    return result == -1 ? errno : 0;
}

class V4l2Device final : public CaptureDevice {
public:
    explicit V4l2Device(int fd) : fd_(fd) {}
    V4l2Device(const V4l2Device&) = delete;
    V4l2Device& operator=(const V4l2Device&) = delete;
    ~V4l2Device() override {
        if (streaming_) {
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            (void)xioctl(fd_, VIDIOC_STREAMOFF, &type);
        }
        for (const auto& buffer : buffers_)
            ::v4l2_munmap(buffer.start, buffer.length);
        if (!buffers_.empty()) {
            v4l2_requestbuffers release{};
            release.count = 0;
            release.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            release.memory = V4L2_MEMORY_MMAP;
            (void)xioctl(fd_, VIDIOC_REQBUFS, &release);
        }
        ::v4l2_close(fd_);
    }

    std::expected<DeviceCapabilities, int> query_capabilities() override {
        v4l2_capability caps{};
        if (const int error = xioctl(fd_, VIDIOC_QUERYCAP, &caps)) return std::unexpected(error);
        return DeviceCapabilities{caps.capabilities, caps.device_caps};
    }

    std::expected<CaptureFormat, int> set_format(const CaptureFormat& request) override {
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = request.width;
        format.fmt.pix.height = request.height;
        format.fmt.pix.pixelformat = request.pixel_format;
        format.fmt.pix.bytesperline = request.bytes_per_line;
        format.fmt.pix.sizeimage = request.image_size;
        if (const int error = xioctl(fd_, VIDIOC_S_FMT, &format)) return std::unexpected(error);
        return CaptureFormat{format.fmt.pix.width, format.fmt.pix.height, format.fmt.pix.pixelformat,
                             format.fmt.pix.bytesperline, format.fmt.pix.sizeimage};
    }

    std::expected<void, int> start_streaming(std::uint32_t count) override {
        v4l2_requestbuffers request{};
        request.count = count;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (const int error = xioctl(fd_, VIDIOC_REQBUFS, &request)) return std::unexpected(error);
        if (request.count == 0) return std::unexpected(ENOMEM);
        for (std::uint32_t index = 0; index < request.count; ++index) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = index;
            if (const int error = xioctl(fd_, VIDIOC_QUERYBUF, &buffer)) return std::unexpected(error);
            void* start = ::v4l2_mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buffer.m.offset);
            if (start == MAP_FAILED) return std::unexpected(errno);
            buffers_.push_back({start, buffer.length});
            if (const int error = xioctl(fd_, VIDIOC_QBUF, &buffer)) return std::unexpected(error);
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (const int error = xioctl(fd_, VIDIOC_STREAMON, &type)) return std::unexpected(error);
        streaming_ = true;
        return {};
    }

    std::expected<std::optional<CapturedFrame>, int> wait_frame(platform::runtime::Duration limit) override {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::optional<CapturedFrame>();
            pollfd ready{fd_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (polled == -1) {
                if (errno == EINTR) continue;
                return std::unexpected(errno);
            }
            if (polled == 0) return std::optional<CapturedFrame>();
            if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (ready.revents & POLLIN) == 0)
                return std::unexpected(EIO);
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (const int error = xioctl(fd_, VIDIOC_DQBUF, &buffer)) {
                if (error == EAGAIN) continue;
                return std::unexpected(error);
            }
            if (buffer.index >= buffers_.size()) return std::unexpected(EIO);
            const auto& mapped = buffers_[buffer.index];
            return CapturedFrame{buffer.index, static_cast<const std::uint8_t*>(mapped.start), mapped.length,
                                 buffer.bytesused};
        }
    }

    std::expected<void, int> give_back(const CapturedFrame& frame) override {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = frame.index;
        if (const int error = xioctl(fd_, VIDIOC_QBUF, &buffer)) return std::unexpected(error);
        return {};
    }

private:
    struct Mapped {
        void* start;
        std::size_t length;
    };
    int fd_;
    bool streaming_ = false;
    std::vector<Mapped> buffers_;
};

}  // namespace

std::expected<std::unique_ptr<CaptureDevice>, int> open_v4l2_device(const std::filesystem::path& node) {
    const int fd = ::v4l2_open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) return std::unexpected(errno);
    return std::make_unique<V4l2Device>(fd);
}

}  // namespace korvane::mesh_vpn::ui::pairing::camera
