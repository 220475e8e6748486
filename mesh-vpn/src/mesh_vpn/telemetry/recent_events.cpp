#include "mesh_vpn/telemetry/recent_events.hpp"

#include <chrono>
#include <utility>

#include "mesh_vpn/identity/identity_file.hpp"
#include "platform/text/utf8.hpp"

namespace korvane::mesh_vpn::telemetry {

void push_recent_event(RecentEventRing& ring, std::string_view text, std::uint8_t kind, platform::runtime::Instant at) {
    // Built before the lock is taken.
    RecentEvent event{
        .text = platform::text::is_valid_utf8(text) ? identity::shorten_display_text(text)
                                                    : identity::shorten_display_text(platform::text::utf8_lossy(text)),
        .at = at,
        .kind = kind,
    };
    std::string dropped;
    {
        auto entries = ring.entries_.write();
        if (entries->size() >= kRecentEventCapacity) {
            dropped = std::move(entries->front().text);
            entries->pop_front();
        }
        entries->push_back(std::move(event));
    }
}

void push_recent_event(RecentEventRing& ring, std::string_view text, std::uint8_t kind) {
    push_recent_event(ring, text, kind, std::chrono::steady_clock::now());
}

std::vector<RecentEvent> read_recent_events(const RecentEventRing& ring) {
    auto entries = ring.entries_.read();
    return std::vector<RecentEvent>(entries->begin(), entries->end());
}

}  // namespace korvane::mesh_vpn::telemetry
