// The route announcement of a local identity registered while relays are
// already connected (or announced again): one pass authenticates the
// identity on every connected relay and counts the relays that confirmed
// its route; the identity's announcement task repeats the pass after every
// new relay connection until one pass confirms it somewhere or the
// identity no longer awaits an announcement (the pool confirmed it on a new
// connection, or it was unregistered, which wakes the task at once).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "corvat/network/announce/announcement_error.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::network::announce {

// Tries every relay connection once, in relay address order, posting
// "Relay {} did not confirm identity route: {}" for each refusal: the
// number that confirmed the identity when any did, else the last error, else
// 0 (no relay connected).
platform::runtime::Task<std::expected<std::size_t, AnnouncementError>> announce_identity_on_relays(
    std::shared_ptr<NetworkManager> manager, std::string identity);

// Runs passes while the identity's announcement is due. A failed pass is
// posted as "Identity route announcement failed for {}: {}"; a failed or
// empty pass waits for the next relay connection. A pass that confirmed the
// identity tells its listener of every connected relay, ends the
// announcement and wakes the scheduler.
platform::runtime::Task<void> identity_announcement_task(std::shared_ptr<NetworkManager> manager, std::string identity);

// Tells a registered identity's listener `AnnouncementStarted`, then starts
// its announcement task on the manager's runtime, outside any task set.
void start_identity_announcement(const std::shared_ptr<NetworkManager>& manager, std::string identity);

}  // namespace korvane::corvat::network::announce
