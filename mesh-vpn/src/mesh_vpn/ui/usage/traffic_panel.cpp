/*
 * Draws the Usage tab from the traffic history and a status snapshot, keeping nothing between
 * calls. traffic_panel works out the scales once and hands them to three cards. Each card reserves
 * its graph with graph_area, then draw_series paints the points from series_points over it through
 * the window's draw list. Rates and lines come from the history's samples, totals from the
 * snapshot. Values, totals and series are also recorded in the WidgetRegistry, a series with its
 * number of points.
 */
#include "mesh_vpn/ui/usage/traffic_panel.hpp"

#include "mesh_vpn/ui/theme/fonts.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace korvane::mesh_vpn::ui::usage {

namespace {

using theme::straight_alpha;
using window::TrafficSample;

constexpr float kNarrowWidth = 420;
constexpr float kRightColumn = 170;
constexpr float kCardGap = 16;

// Moves the cursor down by `points`: ImGui adds ItemSpacing.y after the dummy, so that is taken
// off first. At a spacing of 8, gap(16) is a dummy 8 high; gap(6) is one of height 0 and still
// moves 8.
void gap(float points) {
    ImGui::Dummy(ImVec2(0, std::max(0.0F, points - ImGui::GetStyle().ItemSpacing.y)));
}

// Passes both ends of the text, so it needs no terminating zero, and a % in it is not read as a
// format. A null font keeps the current one.
void text_in(std::string_view text, theme::Color32 colour, ImFont* font = nullptr) {
    if (font != nullptr) ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, straight_alpha(colour));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    if (font != nullptr) ImGui::PopFont();
}

// A card's heading with its value: beside it at the right when there is
// room, under it otherwise.
void heading_with_value(window::WidgetRegistry& widgets, const theme::Palette& p, std::string_view title,
                        std::string_view description, const std::string& value, theme::Color32 value_colour) {
    const float available = ImGui::GetContentRegionAvail().x;
    const auto heading = [&] { widgets::section_heading(widgets, title, description, p.text, p.text_muted); };
    if (available < kNarrowWidth) {
        heading();
        gap(10);
        text_in(value, value_colour);
    } else {
        widgets::setting_row(widgets, available - kRightColumn, heading, [&](widgets::RowRight right) {
            const ImVec2 size = ImGui::CalcTextSize(value.data(), value.data() + value.size());
            right.place(size);
            text_in(value, value_colour);
        });
    }
    widgets.record_last_item("value", title, true, value);
}

// Reserves the graph's area at the full width and returns it.
GraphArea graph_area(float height) {
    // Read before the dummy moves the cursor on. Painting through the draw list takes no layout
    // space, so the dummy is what holds the room.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::Dummy(ImVec2(width, height));
    return {at.x, at.y, width, height};
}

void draw_series(window::WidgetRegistry& widgets, std::string_view name, const window::TrafficHistory& history,
                 float TrafficSample::*series, float scale, const GraphArea& area, theme::Color32 colour) {
    const auto points = series_points(history, series, scale, area);
    // Without two points there is no line, but the series is still recorded, with a count of 0.
    if (points.size() >= 2) {
        ImGui::GetWindowDrawList()->AddPolyline(points.data(), static_cast<int>(points.size()), straight_alpha(colour),
                                                ImDrawFlags_None, 1.75F);
    }
    widgets.record({"series",
                    std::string(name),
                    {area.left, area.top, area.width, area.height},
                    true,
                    std::to_string(points.size())});
}

void byte_card(window::WidgetRegistry& widgets, const window::TrafficHistory& history, const theme::Palette& p,
               std::string_view title, float TrafficSample::*series, std::uint64_t total, float scale,
               theme::Color32 colour) {
    widgets::card(widgets, p, [&] {
        const auto& samples = history.samples();
        const float newest = samples.empty() ? 0.0F : samples.back().*series;
        // Converting a negative float to an unsigned type is undefined, hence the floor at 0; the
        // fraction is cut off.
        const auto rate = static_cast<std::uint64_t>(std::max(0.0F, newest));
        heading_with_value(widgets, p, title, "Bytes per second", format_byte_size(rate) + "/s", colour);
        const std::string total_text = format_byte_size(total);
        text_in(total_text, p.text, theme::font_or_current(theme::fonts().total));
        widgets.record_last_item("total", title, true, total_text);
        const GraphArea area = graph_area(kByteGraphHeight);
        ImDrawList& painter = *ImGui::GetWindowDrawList();
        for (int line = 0; line <= 4; ++line) {
            const float y = area.top + area.height * static_cast<float>(line) / 4;
            painter.AddLine(ImVec2(area.left, y), ImVec2(area.left + area.width, y), straight_alpha(p.outline), 0.5F);
        }
        draw_series(widgets, title, history, series, scale, area, colour);
    });
}

void traffic_card(window::WidgetRegistry& widgets, const window::TrafficHistory& history,
                  const telemetry::StatusSnapshot& snapshot, const theme::Palette& p, const TrafficScales& scales) {
    widgets::card(widgets, p, [&] {
        // Shows the raw peak, not the scale with its floor of 1, so a history without packets
        // reads "peak 0/s".
        heading_with_value(widgets, p, "Traffic", "Packets per second, recent activity",
                           fmt::format("peak {}/s", static_cast<std::uint64_t>(std::llround(scales.packet_peak))),
                           p.text_muted);
        gap(10);
        const GraphArea area = graph_area(kPacketGraphHeight);
        // The same 2 points above the bottom at which series_points puts a value of 0.
        const float base = area.top + area.height - 2;
        ImGui::GetWindowDrawList()->AddLine(ImVec2(area.left, base), ImVec2(area.left + area.width, base),
                                            straight_alpha(p.outline), 1);
        // The three lines share one scale, so their heights compare; where they cross, the later
        // one covers the earlier.
        draw_series(widgets, "Sent", history, &TrafficSample::packets_sent, scales.packets, area, p.success);
        draw_series(widgets, "Received", history, &TrafficSample::packets_received, scales.packets, area, p.accent);
        draw_series(widgets, "Dropped", history, &TrafficSample::packets_dropped, scales.packets, area, p.warning);
        gap(10);
        ImGui::Separator();
        gap(6);
        // Widens only the horizontal spacing, for the legend. The pop has to stay within this
        // card's body, or later items would inherit it.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(20, ImGui::GetStyle().ItemSpacing.y));
        widgets::legend_row(
            widgets, p.success, "Sent",
            fmt::format("{}, {}", format_count(snapshot.packets_sent), format_byte_size(snapshot.bytes_sent)));
        widgets::legend_row(
            widgets, p.accent, "Received",
            fmt::format("{}, {}", format_count(snapshot.packets_received), format_byte_size(snapshot.bytes_received)));
        widgets::legend_row(widgets, p.warning, "Dropped", format_count(snapshot.packets_dropped));
        ImGui::PopStyleVar();
    });
}

}  // namespace

// Counts under 1000 are shown exactly, larger ones with one decimal: 1500 gives "1.5K". M is the
// largest unit, so 2,500,000,000 gives "2500.0M".
std::string format_count(std::uint64_t count) {
    if (count < 1000) return std::to_string(count);
    if (count < 1'000'000) return fmt::format("{:.1f}K", static_cast<double>(count) / 1000.0);
    return fmt::format("{:.1f}M", static_cast<double>(count) / 1'000'000.0);
}

// The floor of 1 prevents a division by 0 and keeps tiny rates low on the graph: a packet peak of
// 0.25 is drawn against 1 and reaches a quarter of the usable height, not the top.
TrafficScales traffic_scales(const window::TrafficHistory& history) {
    return {.bytes = std::max(history.byte_peak(), 1.0F),
            .packets = std::max(history.packet_peak(), 1.0F),
            .packet_peak = history.packet_peak()};
}

std::vector<ImVec2> series_points(const window::TrafficHistory& history, float TrafficSample::*series, float scale,
                                  const GraphArea& area) {
    const auto& samples = history.samples();
    // Two samples make `last` at least 1, which matters because it divides below. The negated test
    // also turns away a NaN scale.
    if (samples.size() < 2 || !(scale > kSmallestRate)) return {};
    // A series that never rises above kSmallestRate gets no points at all, rather than a flat line
    // along the bottom.
    const bool any = std::any_of(samples.begin(), samples.end(),
                                 [&](const TrafficSample& sample) { return sample.*series > kSmallestRate; });
    if (!any) return {};
    std::vector<ImVec2> points;
    points.reserve(samples.size());
    const float last = static_cast<float>(samples.size() - 1);
    const float bottom = area.top + area.height;
    // Samples 0, 5 and 10 at scale 10, in an area at (0, 0) that is 100 wide and 44 high, give (0,
    // 42), (50, 22) and (100, 2). The samples fill the width whatever their number, and the 2
    // points left free above and below make room for the line's thickness.
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const float share = std::clamp(samples[k].*series / scale, 0.0F, 1.0F);
        points.emplace_back(area.left + static_cast<float>(k) * area.width / last,
                            bottom - 2 - share * (area.height - 4));
    }
    return points;
}

void traffic_panel(window::WidgetRegistry& widgets, const window::TrafficHistory& history,
                   const telemetry::StatusSnapshot& snapshot, const theme::Palette& palette) {
    // Both byte cards get the same bytes scale, so the heights of Downloaded and Uploaded can be
    // compared.
    const TrafficScales scales = traffic_scales(history);
    text_in("Usage", palette.text, theme::font_or_current(theme::fonts().heading));
    text_in("Current connection \u00b7 recent activity while the app is open", palette.text_muted,
            theme::font_or_current(theme::fonts().small));
    gap(kCardGap);
    byte_card(widgets, history, palette, "Downloaded", &TrafficSample::bytes_received, snapshot.bytes_received,
              scales.bytes, palette.accent);
    gap(kCardGap);
    byte_card(widgets, history, palette, "Uploaded", &TrafficSample::bytes_sent, snapshot.bytes_sent, scales.bytes,
              palette.success);
    gap(kCardGap);
    traffic_card(widgets, history, snapshot, palette, scales);
}

}  // namespace korvane::mesh_vpn::ui::usage
