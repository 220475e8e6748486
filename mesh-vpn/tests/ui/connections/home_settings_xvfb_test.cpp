// The Home list, the Home settings dialog and the access password prompt in
// the real window on a private Xvfb, driven by xdotool: a Home renamed and
// saved is in catalog.toml; a password typed into the prompt is saved
// encrypted; the window's memory (what a core file of it holds) has no copy
// of the typed text in ImGui's wide form once the prompt has closed, and
// none at all once the saved password is cleared. About 20 seconds.
#include "mesh_vpn/config/default_config.hpp"
#include "mesh_vpn/config/saving/config_saving.hpp"
#include "mesh_vpn/storage/home_access_password.hpp"

#include "support/run_program.hpp"
#include "support/temp_folder.hpp"
#include "support/test_identities.hpp"
#include "ui/support/x_session.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

namespace korvane::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "Xq7-lantern-prompt-4411";

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The text as ImGui's edit state holds it: UTF-16, little-endian.
std::string wide_form(std::string_view ascii) {
    std::string wide;
    for (const char c : ascii) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

// Whether the readable memory of process `pid` holds `needle` anywhere: the
// bytes a core file of it would hold, read through /proc/<pid>/mem while it
// is stopped. Mappings above 1 GiB are the sanitizers' shadow (metadata
// reserved by the terabyte, which makes a core file of a sanitized window
// some 35 GB): they hold no bytes of the program's own and are skipped.
bool memory_holds(pid_t pid, std::string_view needle) {
    constexpr std::uint64_t kShadowSize = std::uint64_t{1} << 30;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0);
    if (mem < 0) return false;
    ::kill(pid, SIGSTOP);
    bool found = false;
    std::vector<char> chunk(1 << 20);
    std::string line;
    while (!found && std::getline(maps, line)) {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3 || perms[0] != 'r') continue;
        if (end - begin > kShadowSize || line.find("[vvar]") != std::string::npos) continue;
        // Chunks overlap by the needle's length, so no copy is cut in two.
        for (std::uint64_t at = begin; at < end && !found;) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - at));
            const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
            if (got <= 0) break;
            found = std::string_view(chunk.data(), static_cast<std::size_t>(got)).find(needle) != std::string::npos;
            if (static_cast<std::size_t>(got) <= needle.size()) break;
            at += static_cast<std::uint64_t>(got) - needle.size();
        }
    }
    ::kill(pid, SIGCONT);
    ::close(mem);
    return found;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    return done();
}

class XvfbHomeSettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ready()) << "Xvfb did not start";
        fs::create_directories(home());
        // A Home client with password access and nothing saved; the window
        // takes it into its catalog as "Saved connection".
        auto config = mesh_vpn::config::default_app_config();
        config.mode = mesh_vpn::config::VpnMode::client;
        config.gateway_identity = identity_text_of_seed(51);
        config.home_client = mesh_vpn::home::HomeClientProfile{};
        config.home_client->access = mesh_vpn::home::HomeClientAccess::password;
        fs::create_directories(config_file().parent_path());
        const auto saved = mesh_vpn::config::save_app_config(config, config_file());
        ASSERT_TRUE(saved) << mesh_vpn::errors::to_string(saved.error());
        probe.emplace(KORVANE_WINDOW_FRAME_PROBE, std::vector<std::string>{config_file().string()},
                      window_environment(x.display(), home()));
        ASSERT_EQ(probe->read_line(), "started");
        const auto found = wait_for_window(x.display(), "^Korvane VPN$");
        ASSERT_TRUE(found);
        window = *found;
        // Tall enough for the open Home list below the header's notice; keys
        // go to the focused window.
        xdotool({"windowsize", window, "520", "1000"});
        xdotool({"windowfocus", "--sync", window});
        ASSERT_TRUE(eventually([&] {
            return x_tool(x.display(), "xdotool", {"getwindowgeometry", window}).out.find("520x1000") !=
                   std::string::npos;
        }));
    }

    fs::path home() const { return folder.path() / "home"; }
    fs::path config_file() const { return folder.path() / "settings" / "mesh-vpn.toml"; }
    fs::path catalog_file() const { return folder.path() / "settings" / "mesh-vpn.connections" / "catalog.toml"; }

    std::optional<std::string> ask(const std::string& line) {
        probe->send_line(line);
        return probe->read_line();
    }
    // The widget once it has been drawn.
    std::optional<Rect> where(const std::string& role, const std::string& label) {
        std::optional<Rect> found;
        eventually([&] {
            const auto line = ask("where " + role + " " + label);
            Rect rect;
            if (!line || std::sscanf(line->c_str(), "%d %d %d %d", &rect.x, &rect.y, &rect.width, &rect.height) != 4)
                return false;
            found = rect;
            return true;
        });
        return found;
    }
    bool gone(const std::string& role, const std::string& label) {
        return eventually([&] { return ask("where " + role + " " + label) == "none"; });
    }
    void xdotool(const std::vector<std::string>& arguments) {
        EXPECT_EQ(x_tool(x.display(), "xdotool", arguments).status, 0);
    }
    // Clicks the middle of the widget once it is drawn and stands still.
    void click(const std::string& role, const std::string& label) {
        auto rect = where(role, label);
        ASSERT_TRUE(rect) << role << " " << label;
        std::this_thread::sleep_for(300ms);  // a disclosure or a modal settles
        rect = where(role, label);
        ASSERT_TRUE(rect) << role << " " << label;
        xdotool({"mousemove", "--window", window, std::to_string(rect->x + rect->width / 2),
                 std::to_string(rect->y + rect->height / 2), "click", "1"});
    }
    // Clicks until `shows` is drawn: the status of the connection attempt
    // reaches the window whenever the run gets there and moves the list.
    void click_until(const std::string& role, const std::string& label, const std::string& shows_role,
                     const std::string& shows_label) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            click(role, label);
            if (eventually([&] { return ask("where " + shows_role + " " + shows_label) != "none"; }, 2s)) return;
        }
        ADD_FAILURE() << shows_role << " " << shows_label << " did not show";
    }
    void type(std::string_view text) { xdotool({"type", "--delay", "20", std::string(text)}); }
    std::optional<fs::path> password_record() const {
        for (const auto& entry : fs::recursive_directory_iterator(home())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("home-access-") && name.ends_with(".toml")) return entry.path();
        }
        return std::nullopt;
    }

    TempFolder folder;
    XvfbServer x;
    std::optional<ChildProgram> probe;
    std::string window;
};

TEST_F(XvfbHomeSettings, RenameSavesTheCatalogAndAPromptedPasswordIsKeptOnlyEncrypted) {
    // Rename: open the current Home's disclosure, its settings, retype the
    // name and save.
    click_until("home", "Saved connection", "button", "Home settings");
    click_until("button", "Home settings", "modal", "edit-home");
    click("field", "Home name");
    // Idle with the dialog open: no frames are drawn.
    std::this_thread::sleep_for(500ms);
    const auto frames = ask("frames");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ask("frames"), frames);
    // Held for a while: this ImGui reads the keys' state once per frame, so
    // a press and release between two frames would go unseen.
    xdotool({"keydown", "ctrl+a"});
    std::this_thread::sleep_for(300ms);
    xdotool({"keyup", "ctrl+a"});
    type("Lake house");
    ASSERT_TRUE(eventually([&] { return ask("value field Home name") == "10"; })) << *ask("value field Home name");
    click("button", "Save");
    ASSERT_TRUE(gone("modal", "edit-home"));
    ASSERT_TRUE(eventually([&] {
        return file_text(catalog_file()).find("name = \"Lake house\"") != std::string::npos;
    })) << file_text(catalog_file());
    EXPECT_EQ(file_text(catalog_file()).find("Saved connection"), std::string::npos);
    ASSERT_TRUE(where("home", "Lake house"));

    // Connect asks for the access password; it is saved encrypted.
    click_until("button", "Connect", "modal", "home-access-password");
    click("password", "Access password");
    type(kPassword);
    std::this_thread::sleep_for(500ms);
    click("button", "Save and connect");
    ASSERT_TRUE(gone("modal", "home-access-password"));
    ASSERT_TRUE(eventually([&] { return password_record().has_value(); }));
    const fs::path record = *password_record();
    EXPECT_EQ(file_text(record).find(kPassword), std::string::npos);
    // The Home's id: the catalog's line `id = "<32 hex digits>"`.
    const std::string catalog = "\n" + file_text(catalog_file());
    const auto at = catalog.find("\nid = \"");
    ASSERT_NE(at, std::string::npos) << catalog;
    const std::string id = catalog.substr(at + 7, 32);
    ASSERT_EQ(id.size(), 32U);
    ASSERT_TRUE(std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    const fs::path profile = catalog_file().parent_path() / (id + ".toml");
    const auto loaded = mesh_vpn::storage::load_home_access_password(record.parent_path(), profile);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->view(), kPassword);

    // The saved Home keeps the password (it connects with it; which also
    // shows the scan sees the heap), but nothing of the prompt's edit is
    // left: ImGui's wide copy is gone.
    EXPECT_TRUE(memory_holds(probe->pid(), kPassword));
    EXPECT_FALSE(memory_holds(probe->pid(), wide_form(kPassword)));

    // Cleared and saved: no copy of it is left anywhere in the window.
    click_until("button", "Home settings", "modal", "edit-home");
    click("link", "Clear saved password");
    click("button", "Save");
    ASSERT_TRUE(gone("modal", "edit-home"));
    ASSERT_TRUE(eventually([&] { return !fs::exists(record); }));
    EXPECT_FALSE(memory_holds(probe->pid(), kPassword));
    EXPECT_FALSE(memory_holds(probe->pid(), wide_form(kPassword)));
}

}  // namespace
}  // namespace korvane::test_support
