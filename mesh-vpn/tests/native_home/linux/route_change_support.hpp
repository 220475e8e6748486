// Test helper for the route change socket tests: opening the socket on a
// test's runtime (in the calling thread's network namespace) and looking
// whether a notification waits, without taking it.
#pragma once

#include <sys/socket.h>

#include <optional>

#include "mesh_vpn/native_home/linux/route_change.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::native_home::linux::test_support {

inline std::optional<RouteChangeSocket> open_socket(platform::runtime::Runtime& runtime) {
    auto opened = runtime.block_on([]() -> platform::runtime::Task<std::optional<RouteChangeSocket>> {
        auto socket = open_route_change_socket();
        if (!socket) co_return std::nullopt;
        co_return std::move(*socket);
    }());
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

inline bool pending(RouteChangeSocket& socket) {
    char byte = 0;
    return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

}  // namespace korvane::mesh_vpn::native_home::linux::test_support
