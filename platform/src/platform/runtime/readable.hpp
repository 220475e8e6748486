// A wait for a descriptor whose readability is the news itself, not a
// prompt to read until it would block: a process descriptor turns readable
// once its process has ended. The reactor of a multi-thread runtime can
// report a readiness the descriptor does not have: a wake meant for a
// descriptor that another thread closed just then reaches the one that took
// its place in the reactor. A loop that reads and waits again when the read
// would block never notices; a wait whose end is taken as the event would.
// So each wake here is checked with a poll of the descriptor, and one the
// poll does not confirm is waited past.
#pragma once

#include "platform/runtime/task.hpp"

#include <expected>
#include <system_error>

namespace korvane::platform::runtime {

// Ends once a poll finds `fd` readable (or hung up, or in error). Waits on a
// duplicate, so `fd` stays open and the caller's own registrations stay as
// they are; fails only when the duplicate or the poll cannot be made.
Task<std::expected<void, std::error_code>> wait_until_readable(int fd);

}  // namespace korvane::platform::runtime
