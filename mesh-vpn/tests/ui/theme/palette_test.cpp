// The window's colours: the two palettes' values, colour mixing with its
// premultiplied result, the styles built from the palettes, and the
// compiled-in fonts with the glyphs the views print.
#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"
#include "mesh_vpn/ui/theme/system_theme.hpp"

#include "support/temp_folder.hpp"
#include "ui/support/headless_imgui.hpp"
#include "ui/support/private_session_bus.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace korvane::mesh_vpn::ui::theme {
namespace {

// Builds the text from the lowest byte up. Dear ImGui's default packing puts red lowest and alpha
// highest, so it reads rrggbbaa: IM_COL32(255, 0, 0, 128) becomes "ff000080".
std::string hex(Color32 c) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF, (c >> 24) & 0xFF);
    return text;
}

// Order counts as well as value. Light entries 1, 3 and 13 are the same colour, but their dark
// values differ, so the dark list tells them apart.
TEST(Palette, BothVariantsHoldTheNineteenColoursInOrder) {
    const char* light[19] = {"f7f4ef", "fffdf9", "f0ebe3", "fffdf9", "dfd7cc", "dfd7cc", "ffe9db",
                             "fadbc8", "fadbc8", "29231f", "71645c", "e65c3c", "af381c", "fffdf9",
                             "2b785d", "9c6417", "b94230", "ffebe5", "8c2a19"};
    const char* dark[19] = {"171513", "221f1c", "2c2722", "1b1816", "443a31", "443a31", "412c22",
                            "543324", "543324", "f7f1e8", "bcb0a1", "ff9169", "ffa683", "2b1912",
                            "74caa5", "e9b96e", "ff9784", "44231d", "ffbcab"};
    const auto light_colors = palette_colors(palette_for(false));
    const auto dark_colors = palette_colors(palette_for(true));
    for (int i = 0; i < 19; ++i) {
        // The lists leave out alpha; the added "ff" requires each palette colour to be fully
        // opaque.
        EXPECT_EQ(hex(light_colors[i]), std::string(light[i]) + "ff") << "light entry " << i;
        EXPECT_EQ(hex(dark_colors[i]), std::string(dark[i]) + "ff") << "dark entry " << i;
        // Switching the variant changes every colour.
        EXPECT_NE(light_colors[i], dark_colors[i]) << "entry " << i;
    }
}

TEST(LerpColor32, MixesPerByteRoundsAndPremultiplies) {
    const Palette& light = light_palette();
    const Palette& dark = dark_palette();
    struct Case {
        const char* name;
        Color32 a;
        Color32 b;
        float t;
        const char* expected;
    };
    // Opaque mixes pass through the premultiply step unchanged: the light stroke's red goes from
    // 255 towards 185, 255 - 0.45 x 70 = 223.5, which rounds to 224 (e0). In the last case the
    // mixed byte is limited, not t: 200 x 2 = 400 is held at 255 (ff), where limiting t to 1 would
    // give 200 (c8).
    const Case cases[] = {
        {"t = 0 gives a", light.accent, light.text, 0.0F, "e65c3cff"},
        {"t = 1 gives b", light.accent, light.text, 1.0F, "29231fff"},
        {"light notice stroke", light.danger_wash, light.danger, 0.45F, "e09f94ff"},
        {"dark notice stroke", dark.danger_wash, dark.danger, 0.45F, "98574bff"},
        // 0 + 255 x 0.5 = 127.5 rounds away from zero to 128.
        {"half rounds away from zero", IM_COL32(0, 0, 0, 255), IM_COL32(255, 255, 255, 255), 0.5F, "808080ff"},
        // Mixed alpha 0: fully transparent whatever the colour bytes.
        {"alpha 0", IM_COL32(200, 100, 50, 0), IM_COL32(10, 20, 30, 0), 0.3F, "00000000"},
        // Alpha 128: 255 -> (255 x 128 + 128 + ((255 x 128 + 128) >> 8)) >> 8 = 128.
        {"half alpha premultiplies", IM_COL32(255, 255, 255, 0), IM_COL32(255, 255, 255, 255), 128.0F / 255.0F,
         "80808080"},
        {"t beyond 1 clamps", IM_COL32(0, 0, 0, 255), IM_COL32(200, 200, 200, 255), 2.0F, "ffffffff"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(lerp_color32(c.a, c.b, c.t)), c.expected) << c.name;
    // Drawing turns a premultiplied colour back into straight alpha.
    EXPECT_EQ(hex(straight_alpha(lerp_color32(IM_COL32(255, 0, 0, 0), IM_COL32(255, 0, 0, 255), 0.5F))), "ff000080");
    // Only alpha is scaled, 255 x 0.5 rounding to 128 (80). The colour bytes stay as they were, so
    // the result is straight alpha, unlike a mix from lerp_color32.
    EXPECT_EQ(hex(faded(light.accent, 0.5F)), "e65c3c80");
}

TEST(ThemeStyles, EachVariantTakesItsPaletteSpacingAndRounding) {
    const ThemeStyles styles;
    for (const bool dark : {false, true}) {
        const ImGuiStyle& style = dark ? styles.dark : styles.light;
        const Palette& p = palette_for(dark);
        // ImGui keeps style colours as floats from 0 to 1 and rounds when packing them again, so a
        // palette byte survives the trip and exact equality is the right check.
        EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_WindowBg]), p.background);
        EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Text]), p.text);
        EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_FrameBg]), p.field);
        EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_ButtonHovered]), p.accent_wash);
        EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_TextSelectedBg]), p.accent_tint);
        // The expected sizes do not depend on the variant, so a switch between light and dark
        // moves nothing in the layout.
        EXPECT_EQ(style.ItemSpacing.x, 10);
        EXPECT_EQ(style.ItemSpacing.y, 8);
        EXPECT_EQ(style.FramePadding.x, 16);
        EXPECT_EQ(style.FramePadding.y, 11);
        EXPECT_EQ(style.WindowRounding, 24);
        EXPECT_EQ(style.PopupRounding, 14);
        EXPECT_EQ(style.FrameRounding, 14);
    }
}

TEST(Fonts, AreCompiledInWithEverySizeAndThePunctuationTheViewsPrint) {
    // ImGui::GetIO needs a current context, so this comes before the fonts are installed. It also
    // has to outlive the font pointers checked below, because the atlas owns the fonts.
    test_support::HeadlessImGui imgui;
    const Fonts& installed = install_fonts();
    ASSERT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
    // The files are TrueType: they start with the version 1.0 tag.
    for (auto data : {manrope_regular_data(), manrope_semibold_data(), monospace_data()}) {
        // A fatal check, so an empty array ends the test before its first two bytes are read.
        ASSERT_GT(data.size(), 10'000U);
        EXPECT_EQ(data[0], 0x00);
        EXPECT_EQ(data[1], 0x01);
    }
    const struct {
        ImFont* font;
        float size;
    } sizes[] = {{installed.body, 14},          {installed.small, 12},
                 {installed.heading, 22},       {installed.button, 14},
                 {installed.title, 16},         {installed.link, 13},
                 {installed.label, 12},         {installed.monospace, 14},
                 {installed.brand, 20},         {installed.monospace_small, 11},
                 {installed.monospace_code, 26}};
    for (const auto& entry : sizes) {
        ASSERT_NE(entry.font, nullptr);
        EXPECT_EQ(entry.font->FontSize, entry.size);
        for (const ImWchar c : {ImWchar(0x00B7), ImWchar(0x2013), ImWchar(0x2026), ImWchar('A')}) {
            // FindGlyph would hand back the fallback glyph for a missing character and hide the
            // gap; this call returns null instead.
            const ImFontGlyph* glyph = entry.font->FindGlyphNoFallback(c);
            EXPECT_NE(glyph, nullptr) << "U+" << std::hex << c;
        }
    }
    EXPECT_EQ(ImGui::GetIO().FontDefault, installed.body);
    // The current font size is set when a frame begins, so it is read inside one. No font is
    // pushed, which makes it the default font's 14.
    imgui.frame([] { EXPECT_EQ(ImGui::GetFontSize(), 14); });
}

// Points the session bus address at `address` for the helper's life.
class SessionBusAddress {
public:
    explicit SessionBusAddress(const std::string& address) {
        const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // Copied into a string at once, because the pointer from getenv may no longer be valid
        // after setenv.
        if (saved != nullptr) saved_ = saved;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SessionBusAddress() {
        if (saved_) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }

private:
    // Empty when the variable was not set at all, which the destructor restores by unsetting it; a
    // variable set to an empty string comes back as an empty string.
    std::optional<std::string> saved_;
};

TEST(SystemTheme, FollowsThePortalsSchemeAndItsChangeSignal) {
    test_support::TempFolder folder;
    test_support::PrivateSessionBus bus(folder.path());
    ASSERT_TRUE(bus.ready());
    // Declared before the watcher, so the address is in place when the watcher connects and is
    // restored only after the watcher is gone.
    const SessionBusAddress address(bus.address());
    std::mutex mutex;
    std::condition_variable changed;
    int changes = 0;
    // The callback uses the mutex, the condition variable and the counter by reference; they are
    // declared earlier and so outlive the watcher.
    SystemThemeWatcher watcher([&] {
        const std::lock_guard lock(mutex);
        ++changes;
        changed.notify_all();
    });
    ASSERT_TRUE(watcher.connected());
    EXPECT_TRUE(watcher.dark());
    // The watcher starts out dark, so each of these steps is a real change and has a callback to
    // wait for.
    for (const char* scheme : {"light", "dark", "light"}) {
        // Read before the scheme is set. Read afterwards, the count could already include the new
        // change, and the wait would run until its time limit.
        const int before = [&] {
            const std::lock_guard lock(mutex);
            return changes;
        }();
        ASSERT_TRUE(bus.set_scheme(scheme));
        std::unique_lock lock(mutex);
        // The predicate also covers a callback that came before the wait began, and it ignores
        // wake-ups without a change.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return changes > before; })) << scheme;
        EXPECT_EQ(watcher.dark(), std::string(scheme) == "dark");
    }
}

TEST(SystemTheme, WithoutASessionBusTheWindowIsLight) {
    {
        // No socket exists at this path, so the connection fails even when the tests run inside a
        // desktop session that has a bus.
        const SessionBusAddress address("unix:path=/nonexistent/korvane-no-bus");
        SystemThemeWatcher watcher;
        EXPECT_FALSE(watcher.connected());
        EXPECT_FALSE(watcher.dark());
    }
    // Only 1 means dark; a missing value, 0 and 2 all give the light variant.
    EXPECT_FALSE(scheme_is_dark(std::nullopt));
    EXPECT_FALSE(scheme_is_dark(0));
    EXPECT_TRUE(scheme_is_dark(1));
    EXPECT_FALSE(scheme_is_dark(2));
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::theme
