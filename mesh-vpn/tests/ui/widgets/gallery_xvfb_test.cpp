// Every building block and icon in a real window on a private Xvfb, light
// without a session bus and dark through a stand-in portal on a private
// dbus-daemon, which then switches the window back to light. The pictures
// are kept in the build folder (ui-gallery/) for a person to look at.
#include "support/temp_folder.hpp"
#include "ui/support/private_session_bus.hpp"
#include "ui/support/x_session.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvane::test_support {
namespace {

using namespace std::chrono_literals;

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

class XvfbGallery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ready()) << "Xvfb did not start";
        std::filesystem::create_directories(home());
    }
    std::filesystem::path home() const { return folder.path() / "home"; }
    std::filesystem::path config() const { return folder.path() / "mesh-vpn.toml"; }

    static std::optional<Rect> where(ChildProgram& gallery, const std::string& role, const std::string& label) {
        gallery.send_line("where " + role + " " + label);
        const auto line = gallery.read_line();
        Rect rect;
        if (!line || std::sscanf(line->c_str(), "%d %d %d %d", &rect.x, &rect.y, &rect.width, &rect.height) != 4) {
            return std::nullopt;
        }
        return rect;
    }

    // Waits until the window's pixel at (px, py) is `expected`.
    std::optional<Rgb> settle(const std::string& window, int px, int py, const Rgb& expected) {
        std::optional<Rgb> pixel;
        for (int attempt = 0; attempt < 40; ++attempt) {
            pixel = window_pixel(x.display(), window, folder.path() / "probe.png", px, py);
            if (pixel && near(*pixel, expected, 2)) break;
            std::this_thread::sleep_for(100ms);
        }
        return pixel;
    }

    // Checks the background and the primary button's fill, then keeps the
    // window's picture as `name`.
    void probe(ChildProgram& gallery, const std::string& window, const Rgb& background, const Rgb& accent,
               const std::string& name) {
        const auto page = settle(window, 2, 716, background);
        ASSERT_TRUE(page);
        EXPECT_TRUE(near(*page, background, 2)) << page->r << " " << page->g << " " << page->b;
        const auto button = where(gallery, "button", "Continue");
        ASSERT_TRUE(button);
        EXPECT_EQ(button->width, 108);
        EXPECT_EQ(button->height, 48);
        // Left of the label, clear of the rounded corners.
        const auto fill = settle(window, button->x + 10, button->y + button->height / 2, accent);
        ASSERT_TRUE(fill);
        EXPECT_TRUE(near(*fill, accent, 2)) << fill->r << " " << fill->g << " " << fill->b;
        const auto kept = std::filesystem::path(KORVANE_BINARY_DIR) / "ui-gallery" / name;
        std::filesystem::create_directories(kept.parent_path());
        EXPECT_EQ(x_tool(x.display(), "import", {"-window", window, kept.string()}).status, 0);
    }

    TempFolder folder;
    XvfbServer x;
};

TEST_F(XvfbGallery, WithoutASessionBusDrawsTheLightVariant) {
    ChildProgram gallery(KORVANE_WINDOW_GALLERY, {config().string()}, window_environment(x.display(), home()));
    ASSERT_EQ(gallery.read_line(), "started");
    const auto window = wait_for_window(x.display(), "^Korvane VPN$");
    ASSERT_TRUE(window);
    probe(gallery, *window, {0xF7, 0xF4, 0xEF}, {0xE6, 0x5C, 0x3C}, "gallery-light.png");
    gallery.send_line("dark");
    EXPECT_EQ(gallery.read_line(), "no");
}

TEST_F(XvfbGallery, ThePortalsDarkSchemeDrawsTheDarkVariantAndItsChangeSignalSwitchesBack) {
    PrivateSessionBus bus(folder.path());
    ASSERT_TRUE(bus.ready());
    auto environment = window_environment(x.display(), home());
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    ChildProgram gallery(KORVANE_WINDOW_GALLERY, {config().string()}, environment);
    ASSERT_EQ(gallery.read_line(), "started");
    const auto window = wait_for_window(x.display(), "^Korvane VPN$");
    ASSERT_TRUE(window);
    probe(gallery, *window, {0x17, 0x15, 0x13}, {0xFF, 0x91, 0x69}, "gallery-dark.png");
    gallery.send_line("dark");
    EXPECT_EQ(gallery.read_line(), "yes");

    // The desktop switches to light: the next frame is light, without input.
    ASSERT_TRUE(bus.set_scheme("light"));
    const auto page = settle(*window, 2, 716, {0xF7, 0xF4, 0xEF});
    ASSERT_TRUE(page);
    EXPECT_TRUE(near(*page, {0xF7, 0xF4, 0xEF}, 2)) << page->r << " " << page->g << " " << page->b;
    gallery.send_line("dark");
    EXPECT_EQ(gallery.read_line(), "no");
}

}  // namespace
}  // namespace korvane::test_support
