// Sockets of ours on the calling runtime's reactor, with their failures as
// I/O errors: a descriptor handed to an Asio socket, and a wait until a
// non-blocking socket is ready. Header-only, so that the privileged helper's
// library, which holds this folder, does not link the runtime.
#pragma once

#include <expected>
#include <system_error>

#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "mesh_vpn/errors/io_error.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::errors {

// Hands the descriptor to an Asio socket on the calling runtime's reactor;
// on failure the descriptor is closed.
template <class Socket, class Protocol>
std::expected<Socket, IoError> register_socket(platform::io::OwnedFd descriptor, const Protocol& protocol) {
    Socket socket(platform::runtime::Handle::current().executor());
    std::error_code error;
    socket.assign(protocol, descriptor.get(), error);
    if (error) return std::unexpected(IoError{error, {}});
    descriptor.release();
    return socket;
}

inline platform::runtime::Task<std::expected<void, IoError>> wait_ready(asio::ip::udp::socket& socket,
                                                                        asio::socket_base::wait_type what) {
    std::error_code error;
    co_await socket.async_wait(what, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::unexpected(IoError{error, {}});
    co_return std::expected<void, IoError>{};
}

}  // namespace korvane::mesh_vpn::errors
