// The Usage tab: bytes received and sent (totals and per-second graphs) and
// the packet rates sent, received and dropped, from the window's traffic
// history and the status hub's counters. The graphs cover only the time
// the window has been open.
#pragma once

#include "mesh_vpn/telemetry/status_hub.hpp"
#include "mesh_vpn/text/byte_size.hpp"
#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/widget_registry.hpp"
#include "mesh_vpn/ui/window/traffic_history.hpp"

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::mesh_vpn::ui::usage {

inline constexpr float kByteGraphHeight = 140;
inline constexpr float kPacketGraphHeight = 56;
// The smallest step of a 32-bit float above 1: rates at or below it draw
// no line.
inline constexpr float kSmallestRate = 1.1920929e-7F;

// Counts below 1000 whole, then thousands ("1.5K") and millions ("2.3M")
// with one decimal.
std::string format_count(std::uint64_t count);
// Byte counts in B, KiB, MiB or GiB; the Files tab writes sizes with it too.
using text::format_byte_size;

struct TrafficScales {
    // The largest rate kept, at least 1.
    float bytes = 1;
    float packets = 1;
    // The packet peak as shown ("peak {}/s"): 0 with no samples.
    float packet_peak = 0;
};
// Read from the fronts of the history's peak queues.
TrafficScales traffic_scales(const window::TrafficHistory& history);

struct GraphArea {
    float left = 0;
    float top = 0;
    float width = 0;
    float height = 0;
};
// The line of one series: sample k of n at x = left + k·width/(n−1), y =
// bottom − 2 − clamp(value/scale, 0, 1)·(height − 4). Empty (no line) with
// fewer than 2 samples, a scale not above the smallest step, or no value
// above it.
std::vector<ImVec2> series_points(const window::TrafficHistory& history, float window::TrafficSample::*series,
                                  float scale, const GraphArea& area);

// Draws the tab in the current window.
void traffic_panel(window::WidgetRegistry& widgets, const window::TrafficHistory& history,
                   const telemetry::StatusSnapshot& snapshot, const theme::Palette& palette);

}  // namespace korvane::mesh_vpn::ui::usage
