// The recent event ring: the sixteen newest short notes of the service's
// long-running parts (the service loop, the mesh relay bridge, the Home
// forwarders), for the status display to list. Texts are shortened before
// they are kept, so identities and similar long tokens stay readable on one
// line. Writers on any thread hold the ring's lock only for one pop and one
// push; a lock a failed writer left poisoned is used as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/clock.hpp"
#include "platform/sync/rw_lock.hpp"

namespace korvane::mesh_vpn::telemetry {

inline constexpr std::size_t kRecentEventCapacity = 16;

struct RecentEvent {
    // At most 23 characters.
    std::string text;
    platform::runtime::Instant at;
    // The writer's own classification, kept unchanged.
    std::uint8_t kind = 0;
    friend bool operator==(const RecentEvent&, const RecentEvent&) = default;
};

class RecentEventRing {
public:
    RecentEventRing() = default;
    RecentEventRing(const RecentEventRing&) = delete;
    RecentEventRing& operator=(const RecentEventRing&) = delete;

private:
    platform::sync::RwLock<std::deque<RecentEvent>> entries_;

    friend void push_recent_event(RecentEventRing&, std::string_view, std::uint8_t, platform::runtime::Instant);
    friend std::vector<RecentEvent> read_recent_events(const RecentEventRing&);
};

// Keeps the text shortened (`shorten_display_text`; bytes that are not
// UTF-8 are shown as U+FFFD first), dropping the oldest entry when sixteen
// are kept.
void push_recent_event(RecentEventRing& ring, std::string_view text, std::uint8_t kind, platform::runtime::Instant at);
// The same, at the current monotonic time.
void push_recent_event(RecentEventRing& ring, std::string_view text, std::uint8_t kind);

// A copy of the kept entries, oldest first.
std::vector<RecentEvent> read_recent_events(const RecentEventRing& ring);

}  // namespace korvane::mesh_vpn::telemetry
