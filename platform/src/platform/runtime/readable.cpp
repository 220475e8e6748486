#include "platform/runtime/readable.hpp"

#include "platform/runtime/runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::platform::runtime {
namespace {

// Whether `fd` is readable now: 1 yes, 0 no, -1 the poll failed (errno set).
int readable_now(int fd) {
    for (;;) {
        pollfd probe{fd, POLLIN, 0};
        const int ready = ::poll(&probe, 1, 0);
        if (ready >= 0) return ready > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

Task<std::expected<void, std::error_code>> wait_until_readable(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) co_return std::unexpected(std::error_code(errno, std::system_category()));
    asio::posix::stream_descriptor watched(Handle::current().executor(), copy);
    for (;;) {
        const int now = readable_now(copy);
        if (now < 0) co_return std::unexpected(std::error_code(errno, std::system_category()));
        if (now > 0) co_return std::expected<void, std::error_code>{};
        co_await watched.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    }
}

}  // namespace korvane::platform::runtime
