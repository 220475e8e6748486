// Asks, from inside a coroutine, whether its task has been told to stop.
#pragma once

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include <system_error>

namespace korvane::platform::runtime::detail {

// A waiter woken just as its task was cancelled uses this to leave what it
// was woken for (an item, a permit, a change) to the next waiter:
//   auto state = co_await asio::this_coro::cancellation_state;
//   if (stop_requested(state)) ...
inline bool stop_requested(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] inline void throw_cancelled() {
    throw std::system_error(asio::error::operation_aborted);
}

}  // namespace korvane::platform::runtime::detail
