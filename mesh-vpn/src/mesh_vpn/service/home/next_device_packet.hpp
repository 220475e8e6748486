// The device ingress's wait for its next packet: the first of the task's
// cancellation and the device read, checked from a randomly chosen one of
// the two each time the wait is polled, so neither can starve the other.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <optional>
#include <utility>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/random_select.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::home {

// None once `token` is cancelled (the read is then abandoned), else the
// read's result.
template <class Read>
platform::runtime::Task<std::optional<Read>> next_device_packet(platform::runtime::CancellationToken token,
                                                                platform::runtime::Task<Read> read) {
    platform::runtime::Task<void> stop = token.cancelled();
    auto woke = co_await platform::runtime::random_select(std::move(stop), std::move(read));
    if (woke.index() == 0) co_return std::nullopt;
    co_return std::optional<Read>(std::move(std::get<1>(woke)));
}

}  // namespace korvane::mesh_vpn::service::home
