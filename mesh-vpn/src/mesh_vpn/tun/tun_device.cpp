#include "mesh_vpn/tun/tun_device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <asio/use_awaitable.hpp>

#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::tun {

namespace {

using errors::IoError;
using platform::runtime::Task;

bool would_block(int number) {
    return number == EAGAIN || number == EWOULDBLOCK || number == EINTR;
}

}  // namespace

std::expected<std::shared_ptr<TunDevice>, IoError> TunDevice::adopt(platform::io::OwnedFd descriptor) {
    const int flags = ::fcntl(descriptor.get(), F_GETFL);
    if (flags < 0 || ::fcntl(descriptor.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(IoError::from_errno(errno));
    asio::posix::stream_descriptor stream(platform::runtime::Handle::current().executor());
    asio::error_code error;
    stream.assign(descriptor.get(), error);
    if (error) return std::unexpected(IoError{error, {}});
    descriptor.release();
    return std::shared_ptr<TunDevice>(new TunDevice(std::move(stream)));
}

Task<std::expected<std::size_t, IoError>> TunDevice::read_packet(std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t got = ::read(descriptor_.native_handle(), buffer.data(), buffer.size());
        if (got >= 0) co_return static_cast<std::size_t>(got);
        if (!would_block(errno)) co_return std::unexpected(IoError::from_errno(errno));
        co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    }
}

Task<std::expected<void, IoError>> TunDevice::write_packet(std::span<const std::uint8_t> packet) {
    for (;;) {
        const ssize_t put = ::write(descriptor_.native_handle(), packet.data(), packet.size());
        if (put >= 0) co_return std::expected<void, IoError>{};
        if (!would_block(errno)) co_return std::unexpected(IoError::from_errno(errno));
        co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable);
    }
}

long TunDevice::read_once(std::span<std::uint8_t> buffer) {
    return ::read(descriptor_.native_handle(), buffer.data(), buffer.size());
}

long TunDevice::write_once(std::span<const std::uint8_t> packet) {
    return ::write(descriptor_.native_handle(), packet.data(), packet.size());
}

Task<void> TunDevice::wait_readable() {
    co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

Task<void> TunDevice::wait_writable() {
    co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable);
}

}  // namespace korvane::mesh_vpn::tun
