// The onboarding banner in korvane-host's window on a private Xvfb, with a
// stand-in `xdg-open` first on PATH that records its arguments: without a
// desktop portal each link starts it with the page's address as its one
// argument; with the portal stand-in on a private session bus the address
// goes to the portal's OpenURI and xdg-open is not started; a page setting
// that is not a plain https address (a javascript: address, one with shell
// characters) opens nothing.
#include "support/temp_folder.hpp"
#include "ui/support/private_session_bus.hpp"
#include "ui/support/probe_window.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace korvane::test_support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class XvfbOnboardingLinks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ready()) << "Xvfb did not start";
        fs::create_directories(folder.path() / "home");
        fs::create_directories(folder.path() / "bin");
        const fs::path opener = folder.path() / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << log().string() << "'\n";
        fs::permissions(opener, fs::perms::owner_all);
    }
    fs::path log() const { return folder.path() / "opened.log"; }
    std::string logged() const {
        std::ifstream in(log());
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::map<std::string, std::string> environment() const {
        auto env = window_environment(x.display(), folder.path() / "home");
        env["PATH"] = (folder.path() / "bin").string() + ":/usr/bin:/bin";
        return env;
    }
    bool logged_within(const std::string& expected, std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (logged() != expected && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        return logged() == expected;
    }

    TempFolder folder;
    XvfbServer x;
};

TEST_F(XvfbOnboardingLinks, EachLinkStartsXdgOpenWithItsAddressAsTheOneArgument) {
    const std::string sign_up = "https://korvane.example/account/sign-up?from=window";
    const std::string log_in = "http://127.0.0.1:9/sign-in";
    ProbeWindow window(x, {(folder.path() / "mesh-vpn.toml").string(), sign_up, log_in}, environment());
    ASSERT_TRUE(window.ready());
    // No Home is saved: the banner is there.
    ASSERT_TRUE(window.find("banner", "korvane-onboarding").has_value());
    ASSERT_TRUE(window.click("link", "Create account"));
    EXPECT_TRUE(logged_within("1\n" + sign_up + "\n", 10s)) << logged();
    ASSERT_TRUE(window.click("link", "Sign in"));
    EXPECT_TRUE(logged_within("1\n" + sign_up + "\n1\n" + log_in + "\n", 10s)) << logged();
    EXPECT_EQ(window.close(), 0);
}

TEST_F(XvfbOnboardingLinks, WithTheDesktopPortalTheAddressGoesToItsOpenUri) {
    PrivateSessionBus bus(folder.path());
    ASSERT_TRUE(bus.ready());
    auto env = environment();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    const std::string sign_up = "https://korvane.example/account/sign-up";
    ProbeWindow window(x, {(folder.path() / "mesh-vpn.toml").string(), sign_up, "https://korvane.example/in"}, env);
    ASSERT_TRUE(window.ready());
    ASSERT_TRUE(window.click("link", "Create account"));
    EXPECT_EQ(bus.portal_line(10s), "opened " + sign_up);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(logged(), "");
    EXPECT_EQ(window.close(), 0);
}

TEST_F(XvfbOnboardingLinks, APageSettingThatIsNotAPlainHttpsAddressOpensNothing) {
    const fs::path marker = folder.path() / "pwned";
    const std::string log_in = "https://korvane.example/sign-in";
    for (const std::string& refused :
         {std::string("javascript:alert(1)"), "https://korvane.example/;touch " + marker.string(),
          "https://korvane.example/$(touch " + marker.string() + ")"}) {
        fs::remove(log());
        ProbeWindow window(x, {(folder.path() / "mesh-vpn.toml").string(), refused, log_in}, environment());
        ASSERT_TRUE(window.ready());
        ASSERT_TRUE(window.click("link", "Create account"));
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(logged(), "") << refused;
        // The other link, clicked the same way, opens: the first click was
        // taken and refused.
        ASSERT_TRUE(window.click("link", "Sign in"));
        EXPECT_TRUE(logged_within("1\n" + log_in + "\n", 10s)) << refused << ": " << logged();
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(window.close(), 0);
    }
}

}  // namespace
}  // namespace korvane::test_support
