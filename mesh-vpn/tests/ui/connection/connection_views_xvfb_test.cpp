// The add-home panel and the relay ring in a real window on a private
// Xvfb, driven by xdotool: a damaged connection code and a host identity
// typed into the code field and submitted, and a two-relay ring sampled on
// its arcs and at the gap between them.
#include "mesh_vpn/ui/theme/palette.hpp"

#include "support/temp_folder.hpp"
#include "support/test_identities.hpp"
#include "ui/support/x_session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

namespace korvane::test_support {
namespace {

using namespace std::chrono_literals;

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Color32 holds red in its lowest byte, then green, then blue; the alpha byte is dropped.
// 0xFF1E140A becomes 10, 20, 30.
Rgb rgb_of(mesh_vpn::ui::theme::Color32 colour) {
    return {static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
            static_cast<int>((colour >> 16) & 0xFF)};
}

// Every test gets its own display, folder and window program. The tests talk to the program
// through its standard input and output and act on the window through xdotool.
class XvfbConnectionViews : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ready()) << "Xvfb did not start";
        std::filesystem::create_directories(folder.path() / "home");
        views.emplace(KORVANE_CONNECTION_VIEWS, std::vector<std::string>{(folder.path() / "mesh-vpn.toml").string()},
                      window_environment(x.display(), folder.path() / "home"));
        // This greeting has to be consumed first. Left unread, it would be taken as the reply to
        // the first command, and later replies would lag one behind.
        ASSERT_EQ(views->read_line(), "started");
        const auto found = wait_for_window(x.display(), "^Korvane VPN$");
        ASSERT_TRUE(found);
        window = *found;
    }

    // One command is answered by one line, so commands and replies stay paired only while every
    // caller goes through here.
    std::optional<std::string> ask(const std::string& line) {
        views->send_line(line);
        return views->read_line();
    }
    // Waits until the widget has been drawn.
    std::optional<Rect> where(const std::string& role, const std::string& label) {
        // Up to 40 tries with 100 ms pauses give a widget about four seconds to appear, after
        // which the caller gets nullopt.
        for (int attempt = 0; attempt < 40; ++attempt) {
            const auto line = ask("where " + role + " " + label);
            Rect rect;
            // A reply of "none" converts no number, so the count is 0 rather than 4 and the loop
            // tries again.
            if (line && std::sscanf(line->c_str(), "%d %d %d %d", &rect.x, &rect.y, &rect.width, &rect.height) == 4) {
                return rect;
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }
    // The coordinates are relative to the window, as are the rectangles from where(), so they can
    // be passed on without adding the window's position.
    void click(int px, int py) {
        EXPECT_EQ(x_tool(x.display(), "xdotool",
                         {"mousemove", "--window", window, std::to_string(px), std::to_string(py), "click", "1"})
                      .status,
                  0);
    }
    // Types `text` into the code field and presses Continue.
    void submit_code(const std::string& text) {
        const auto field = where("field", "home-code");
        ASSERT_TRUE(field);
        // The click gives the field the keyboard focus; the typed text would otherwise have no
        // field to go to.
        click(field->x + 20, field->y + 20);
        EXPECT_EQ(x_tool(x.display(), "xdotool", {"type", "--window", window, "--delay", "5", text}).status, 0);
        // The field holds every character before Continue is pressed.
        for (int attempt = 0; attempt < 40 && ask("value field home-code") != std::to_string(text.size()); ++attempt)
            std::this_thread::sleep_for(100ms);
        // The field's recorded value is a length, not its text. The loop also ends when its tries
        // run out, so the length is asserted once more. size() counts bytes, which equals
        // characters for ASCII input.
        ASSERT_EQ(ask("value field home-code"), std::to_string(text.size()));
        const auto button = where("button", "Continue");
        ASSERT_TRUE(button);
        click(button->x + button->width / 2, button->y + button->height / 2);
    }
    // Polls until the pixel is close to the expected colour. After the last try it returns
    // whatever was read, so the caller can print the wrong colour; nullopt means that the last
    // reading failed.
    std::optional<Rgb> settle(int px, int py, const Rgb& expected) {
        std::optional<Rgb> pixel;
        for (int attempt = 0; attempt < 40; ++attempt) {
            pixel = window_pixel(x.display(), window, folder.path() / "probe.png", px, py);
            if (pixel && near(*pixel, expected, 3)) break;
            std::this_thread::sleep_for(100ms);
        }
        return pixel;
    }

    TempFolder folder;
    XvfbServer x;
    std::optional<ChildProgram> views;
    std::string window;
};

TEST_F(XvfbConnectionViews, ADamagedConnectionCodeShowsItsExactText) {
    // "RLHA" with nothing behind it: a connection code whose contents are
    // invalid.
    submit_code("CAAAAFJMSEE");
    // Waiting for the heading comes first because the new stage is drawn a frame after the
    // submission, and ask() does not retry.
    ASSERT_TRUE(where("heading", "Code not recognized"));
    EXPECT_EQ(ask("value heading Code not recognized"),
              "This Korvane connection code is damaged. Copy or scan it again.");
}

TEST_F(XvfbConnectionViews, AHostIdentityShowsItsCheckStage) {
    submit_code(identity_text_of_seed(7));
    ASSERT_TRUE(where("heading", "Checking your home"));
    EXPECT_EQ(ask("value heading Checking your home"),
              "A host's public ID identifies the host; it is not a device-pairing code. Checking whether your home "
              "supports access with a password\xE2\x80\xA6");
    EXPECT_TRUE(where("progress", "This usually takes a few seconds."));
}

TEST_F(XvfbConnectionViews, ATwoRelayRingShowsTwoArcsWithAGapBetween) {
    // "ok" arrives before the ring has been painted, so the where() that follows does the waiting.
    ASSERT_EQ(ask("ring 2"), "ok");
    const auto ring = where("ring", "relays");
    ASSERT_TRUE(ring);
    const auto& palette = mesh_vpn::ui::theme::light_palette();
    const float cx = static_cast<float>(ring->x) + static_cast<float>(ring->width) / 2;
    const float cy = static_cast<float>(ring->y) + static_cast<float>(ring->height) / 2;
    // The sampling circle has to run inside the arcs' stroke. For the 400 pixel square it is 166.4
    // pixels from the centre.
    const float radius = 0.416F * static_cast<float>(ring->width);
    // Screen y grows downwards, so a negative angle points up. With the centre at (260, 320),
    // angle 0 gives (426, 320) and -π/2 gives (260, 154).
    const auto at = [&](float angle) {
        return std::pair{static_cast<int>(std::lround(cx + radius * std::cos(angle))),
                         static_cast<int>(std::lround(cy + radius * std::sin(angle)))};
    };
    constexpr float kPi = std::numbers::pi_v<float>;
    // Relay 0 (state 1) sweeps the right half from the top, relay 1
    // (state 2) the left half from the bottom; their centres are at 0 and π.
    const struct {
        float angle;
        Rgb expected;
        const char* where;
    } samples[] = {
        {0, rgb_of(palette.accent), "centre of the first arc"},
        {kPi, rgb_of(palette.success), "centre of the second arc"},
        {-kPi / 2, rgb_of(palette.border), "gap at the top"},
        {kPi / 2, rgb_of(palette.border), "gap at the bottom"},
    };
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.where);
        const auto [px, py] = at(sample.angle);
        const auto pixel = settle(px, py, sample.expected);
        ASSERT_TRUE(pixel);
        EXPECT_TRUE(near(*pixel, sample.expected, 3)) << pixel->r << " " << pixel->g << " " << pixel->b;
    }
    const auto kept = std::filesystem::path(KORVANE_BINARY_DIR) / "ui-gallery" / "relay-ring-two.png";
    // The folder has to exist before import writes the picture into it.
    std::filesystem::create_directories(kept.parent_path());
    EXPECT_EQ(x_tool(x.display(), "import", {"-window", window, kept.string()}).status, 0);
}

}  // namespace
}  // namespace korvane::test_support
