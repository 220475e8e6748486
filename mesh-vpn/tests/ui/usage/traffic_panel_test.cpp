// The Usage tab: how counts and byte sizes read, the graph scales taken
// from the history's peaks, where samples land on a graph and when no line
// is drawn, and the tab drawn with no traffic at all.
#include "mesh_vpn/ui/usage/traffic_panel.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"

#include "ui/support/headless_imgui.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::mesh_vpn::ui::usage {
namespace {

using window::TrafficHistory;
using window::TrafficSample;

platform::runtime::Instant at_ms(int ms) {
    return platform::runtime::Instant{} + std::chrono::milliseconds(ms);
}

TrafficSample byte_sample(int ms, float received, float sent = 0) {
    return {.at = at_ms(ms), .bytes_sent = sent, .bytes_received = received};
}

TEST(UsageNumbers, CountsAndByteSizesReadAsShown) {
    const struct {
        std::uint64_t count;
        const char* text;
    } counts[] = {{0, "0"},
                  {999, "999"},
                  {1000, "1.0K"},
                  {1500, "1.5K"},
                  {999'949, "999.9K"},
                  {1'000'000, "1.0M"},
                  {2'345'678, "2.3M"},
                  {4'000'000'000ULL, "4000.0M"}};
    for (const auto& c : counts)
        EXPECT_EQ(format_count(c.count), c.text) << c.count;
    const struct {
        std::uint64_t bytes;
        const char* text;
    } sizes[] = {{0, "0 B"},
                 {1023, "1023 B"},
                 {1024, "1.0 KiB"},
                 {1'048'575, "1024.0 KiB"},
                 {1'048'576, "1.0 MiB"},
                 {1'572'864, "1.5 MiB"},
                 {1'073'741'824, "1.0 GiB"}};
    for (const auto& s : sizes)
        EXPECT_EQ(format_byte_size(s.bytes), s.text) << s.bytes;
}

TEST(UsageScales, ComeFromThePeaksAtLeastOneAndKeepAnOldPeakUntilItLeaves) {
    TrafficHistory history;
    TrafficScales scales = traffic_scales(history);
    EXPECT_EQ(scales.bytes, 1.0F);
    EXPECT_EQ(scales.packets, 1.0F);
    EXPECT_EQ(scales.packet_peak, 0.0F);

    // Peaks below 1 still scale by 1; the shown packet peak is the peak.
    history.append({.at = at_ms(0), .packets_sent = 0.4F, .bytes_received = 0.5F});
    scales = traffic_scales(history);
    EXPECT_EQ(scales.bytes, 1.0F);
    EXPECT_EQ(scales.packets, 1.0F);
    EXPECT_FLOAT_EQ(scales.packet_peak, 0.4F);

    // A high rate, then a fall: the scale stays at the high rate for as
    // long as its sample is among the 80 kept.
    history.append({.at = at_ms(200), .packets_received = 900, .bytes_sent = 50'000});
    for (int i = 0; i < 79; ++i)
        history.append({.at = at_ms(400 + 200 * i), .packets_dropped = 3, .bytes_received = 10});
    scales = traffic_scales(history);
    EXPECT_EQ(scales.bytes, 50'000.0F);
    EXPECT_EQ(scales.packets, 900.0F);
    history.append(byte_sample(400 + 200 * 79, 10));
    scales = traffic_scales(history);
    EXPECT_EQ(scales.bytes, 10.0F);
    EXPECT_EQ(scales.packets, 3.0F);
}

TEST(UsageGraph, SamplesLandAtTheirPlacesAndTooFewOrOnlyZeroDrawNoLine) {
    const GraphArea area{.left = 10, .top = 20, .width = 200, .height = 140};
    TrafficHistory history;
    EXPECT_TRUE(series_points(history, &TrafficSample::bytes_received, 100, area).empty());
    history.append(byte_sample(0, 40));
    EXPECT_TRUE(series_points(history, &TrafficSample::bytes_received, 100, area).empty()) << "one sample";
    history.append(byte_sample(200, 50));
    history.append(byte_sample(400, 250));  // above the scale: the top
    const auto points = series_points(history, &TrafficSample::bytes_received, 100, area);
    ASSERT_EQ(points.size(), 3u);
    // x = left + k·width/(n−1); y = bottom − 2 − share·(height − 4).
    const float expected[][2] = {{10, 158 - 0.4F * 136}, {110, 158 - 0.5F * 136}, {210, 22}};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_FLOAT_EQ(points[k].x, expected[k][0]) << k;
        EXPECT_FLOAT_EQ(points[k].y, expected[k][1]) << k;
    }
    // A series with only zero (here the bytes sent) or a scale of nothing
    // draws no line.
    EXPECT_TRUE(series_points(history, &TrafficSample::bytes_sent, 100, area).empty());
    EXPECT_TRUE(series_points(history, &TrafficSample::bytes_received, 0, area).empty());
}

TEST(UsageTab, WithoutTrafficShowsZerosAndDrawsNoSeriesLine) {
    test_support::HeadlessImGui imgui(520, 1200);
    theme::install_fonts();
    window::WidgetRegistry widgets;
    TrafficHistory history;
    for (int i = 0; i < 5; ++i)
        history.sample({}, at_ms(250 * i));
    const telemetry::StatusSnapshot snapshot;
    const auto draw = [&] {
        widgets.begin_frame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(520, 1200));
        ImGui::Begin("usage", nullptr, ImGuiWindowFlags_NoDecoration);
        traffic_panel(widgets, history, snapshot, theme::light_palette());
        ImGui::End();
    };
    imgui.frame(draw);
    imgui.frame(draw);
    const auto value = [&](std::string_view role, std::string_view label) {
        const auto node = widgets.find(role, label);
        EXPECT_TRUE(node) << role << " " << label;
        return node ? node->value : std::string();
    };
    EXPECT_EQ(value("total", "Downloaded"), "0 B");
    EXPECT_EQ(value("total", "Uploaded"), "0 B");
    EXPECT_EQ(value("value", "Downloaded"), "0 B/s");
    EXPECT_EQ(value("value", "Uploaded"), "0 B/s");
    EXPECT_EQ(value("value", "Traffic"), "peak 0/s");
    for (const char* series : {"Downloaded", "Uploaded", "Sent", "Received", "Dropped"})
        EXPECT_EQ(value("series", series), "0") << series;
    EXPECT_EQ(value("legend", "Sent"), "0, 0 B");
    EXPECT_EQ(value("legend", "Received"), "0, 0 B");
    EXPECT_EQ(value("legend", "Dropped"), "0");
    // The byte graphs are 140 high at the full width, the packet graph 56.
    const auto downloaded = widgets.find("series", "Downloaded");
    const auto packets = widgets.find("series", "Sent");
    ASSERT_TRUE(downloaded && packets);
    EXPECT_EQ(downloaded->rect.height, kByteGraphHeight);
    EXPECT_EQ(packets->rect.height, kPacketGraphHeight);
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::usage
