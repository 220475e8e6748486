// The identities card's Copy in korvane-host's window on a private Xvfb:
// the desktop clipboard (read back with xclip) holds the whole 43-character
// identity the service published, and "Copied" turns back to "Copy" about
// two seconds later without any input.
#include "support/temp_folder.hpp"
#include "ui/support/probe_window.hpp"

#include <gtest/gtest.h>

namespace korvane::test_support {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kIdentity = "Qm9ndXMgaWRlbnRpdHkgZm9yIHRoZSBjbGlwYm9hcmQ";

TEST(XvfbIdentityCopy, CopyPutsTheWholeIdentityOnTheClipboardAndTurnsBackAfterTwoSeconds) {
    ASSERT_EQ(kIdentity.size(), 43u);
    TempFolder folder;
    XvfbServer x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start";
    std::filesystem::create_directories(folder.path() / "home");
    ProbeWindow window(x, {(folder.path() / "mesh-vpn.toml").string()},
                       window_environment(x.display(), folder.path() / "home"));
    ASSERT_TRUE(window.ready());
    window.probe().send_line("identity " + std::string(kIdentity));
    ASSERT_EQ(window.probe().read_line(), "ok");
    ASSERT_TRUE(window.select_tab("Settings"));
    ASSERT_TRUE(window.find("button", "Copy").has_value());
    ASSERT_TRUE(window.click("button", "Copy"));
    ASSERT_TRUE(window.find("button", "Copied", 3s).has_value());
    const auto copied = x_tool(x.display(), "xclip", {"-o", "-selection", "clipboard"});
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(copied.out, kIdentity);

    // No input from here on: the timed repaint draws "Copy" again.
    const auto clicked = std::chrono::steady_clock::now();
    const auto back = window.find("button", "Copy", 5s);
    ASSERT_TRUE(back.has_value());
    const auto waited = std::chrono::steady_clock::now() - clicked;
    EXPECT_GT(waited, 1500ms);
    EXPECT_LT(waited, 4s);
    EXPECT_EQ(window.close(), 0);
}

}  // namespace
}  // namespace korvane::test_support
