// An owned operating-system file descriptor: closed when its owner goes,
// handed on by moving. For code that receives descriptors from the kernel or
// another process (descriptor passing, TUN devices) and must never leak one.
#pragma once

#include <unistd.h>

#include <utility>

namespace korvane::platform::io {

class OwnedFd {
public:
    OwnedFd() = default;
    // Takes ownership of `fd` (-1 for none).
    explicit OwnedFd(int fd) noexcept : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor, if any, and takes `fd` in its place.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace korvane::platform::io
