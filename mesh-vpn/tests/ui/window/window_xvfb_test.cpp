// korvane-host's window on a private Xvfb: its title, sizes and first
// pixels, a configuration that keeps it from opening, and when it draws.
#include "support/temp_folder.hpp"
#include "ui/support/x_session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

namespace korvane::test_support {
namespace {

using namespace std::chrono_literals;

// Every file under `root`, by path relative to it.
std::set<std::string> tree(const std::filesystem::path& root) {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        files.insert(std::filesystem::relative(entry.path(), root).string());
    }
    return files;
}

class XvfbWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ready()) << "Xvfb did not start";
        std::filesystem::create_directories(home());
    }
    std::filesystem::path home() const { return folder.path() / "home"; }
    std::filesystem::path config() const { return folder.path() / "settings" / "mesh-vpn.toml"; }

    TempFolder folder;
    XvfbServer x;
};

TEST_F(XvfbWindow, OpensKorvaneVpnAtItsSizesWithoutWritingAnything) {
    std::filesystem::create_directories(config().parent_path());
    const auto before = tree(folder.path());
    ChildProgram host(KORVANE_HOST, {"--config", config().string()}, window_environment(x.display(), home()));

    const auto window = wait_for_window(x.display(), "^Korvane VPN$");
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(x_tool(x.display(), "xdotool", {"getwindowname", *window}).out, "Korvane VPN\n");
    const auto info = x_tool(x.display(), "xwininfo", {"-id", *window}).out;
    EXPECT_NE(info.find("Width: 520\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 720\n"), std::string::npos) << info;
    const auto hints = x_tool(x.display(), "xprop", {"-id", *window, "WM_NORMAL_HINTS", "WM_CLASS"}).out;
    EXPECT_NE(hints.find("minimum size: 460 by 620"), std::string::npos) << hints;
    EXPECT_NE(hints.find("\"Korvane VPN\""), std::string::npos) << hints;

    // Drawn: the light variant's background fills the window (no session
    // bus here), never the black of an unpainted one; probed in the main
    // screen's margin, which no view covers.
    std::optional<Rgb> pixel;
    for (int attempt = 0; attempt < 20; ++attempt) {
        pixel = window_pixel(x.display(), *window, folder.path() / "shot.png", 6, 400);
        if (pixel && near(*pixel, {0xF7, 0xF4, 0xEF}, 2)) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(pixel.has_value());
    EXPECT_TRUE(near(*pixel, {0xF7, 0xF4, 0xEF}, 2)) << pixel->r << " " << pixel->g << " " << pixel->b;
    std::filesystem::remove(folder.path() / "shot.png");

    // SIGTERM closes the window as the desktop's close does.
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(tree(folder.path()), before);
}

TEST_F(XvfbWindow, AConfigurationThatDoesNotParseEndsWithItsTextAndNoWindow) {
    std::filesystem::create_directories(config().parent_path());
    std::ofstream(config()) << "mode = [unclosed\n";
    const auto result =
        run_program(KORVANE_HOST, {"--config", config().string()}, window_environment(x.display(), home()));
    EXPECT_EQ(result.status, 1);
    const std::string text = result.out + result.err;
    EXPECT_NE(text.find("configuration error: cannot parse " + config().string()), std::string::npos) << text;
    EXPECT_NE(x_tool(x.display(), "xdotool", {"search", "--name", "^Korvane VPN$"}).status, 0);
}

TEST_F(XvfbWindow, DrawsOnlyForStatusChangesFromAnotherThreadAndDrawsTheLastOfABurst) {
    // Reduce motion: the connection card's spinner draws no frames of its own.
    auto environment = window_environment(x.display(), home());
    environment["KORVANE_PROBE_REDUCE_MOTION"] = "1";
    ChildProgram probe(KORVANE_WINDOW_FRAME_PROBE, {config().string()}, environment);
    ASSERT_EQ(probe.read_line(), "started");
    ASSERT_TRUE(wait_for_window(x.display(), "^Korvane VPN$").has_value());
    auto frames = [&] {
        probe.send_line("frames");
        const auto line = probe.read_line();
        return line ? std::stoull(*line) : 0ULL;
    };
    // Mapping the window is input of its own; let those frames pass.
    std::uint64_t settled = frames();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        const auto now = frames();
        if (now == settled && now > 0) break;
        settled = now;
    }
    ASSERT_GT(settled, 0U);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(frames(), settled) << "the window drew without input";

    probe.send_line("status Starting VPN");
    ASSERT_EQ(probe.read_line(), "ok");
    std::uint64_t after = settled;
    for (int i = 0; i < 50 && after == settled; ++i) {
        std::this_thread::sleep_for(20ms);
        after = frames();
    }
    EXPECT_GT(after, settled);
    // One wake draws one frame, and nothing follows it.
    std::this_thread::sleep_for(600ms);
    EXPECT_LE(frames(), settled + 2);

    // A burst of changes over some 150 ms draws the forwarded frame (an
    // early step) and the trailing one, which shows the last change. A
    // loaded machine can stretch the burst past one wake interval; each
    // interval it spans may forward one more wake.
    const auto before_burst = frames();
    probe.send_line("burst 150 Stopped");
    const auto answer = probe.read_line().value_or("");
    ASSERT_TRUE(answer.starts_with("ok ")) << answer;
    const auto burst_ms = std::stoull(answer.substr(3));
    const auto intervals = burst_ms / 250 + 1;
    std::string drawn;
    for (int i = 0; i < 100 && drawn != "Stopped"; ++i) {
        std::this_thread::sleep_for(20ms);
        probe.send_line("drawn");
        drawn = probe.read_line().value_or("");
    }
    EXPECT_EQ(drawn, "Stopped");
    std::this_thread::sleep_for(400ms);
    EXPECT_GE(frames(), before_burst + 1);
    EXPECT_LE(frames(), before_burst + intervals + 1) << "the burst took " << burst_ms << " ms";

    probe.close_input();
    EXPECT_EQ(probe.wait(), 0);
}

}  // namespace
}  // namespace korvane::test_support
