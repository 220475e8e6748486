// The add-home dialog of the window program with real peers only, as a
// person uses it: korvane-test-relay in the relay host; in home-host
// korvane-test-home-host with an empty device registry, reporting to the
// account service's stand-in (which confirms devices), its Home LAN with a
// web server; in the client host Xvfb, the built korvane-vpn-helper and
// korvane-host's window, driven with xdotool. The host opens an invitation
// on a line of its standard input and prints its pairing code; xdotool
// clicks "Add home", types a name and the code, presses Continue; the
// screenshot of the verification screen shows the eight code boxes;
// xdotool types the comparison code the host prints and presses Enter, and
// once the dialog shows Done, clicks it. The Home is then in catalog.toml,
// and one click on the connect button lets curl in the client host fetch a
// page of the Home LAN across korvane0.
//
// The places to click come from the window's own state drawn headless at
// the window's size (a scratch copy in its own folder). About two minutes.
//
// The other way round, the window is the Home host: in home-host Xvfb and
// the window as a Home host (a test-build window program that fills its
// Home host runtime and reports to the stand-in); xdotool clicks its "Add
// device", the pairing code the window shows goes to
// korvane-test-pair-device in the client host, both show the same
// verification code, the device approves and ends paired.
#include "ui/support/rig_xvfb.hpp"
#include "ui/support/x_session.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "../../../../testbed/tests/support/rig_support.hpp"
#include "bin/korvane-vpn-helper/rig_helper.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/ui/control/vpn_control.hpp"
#include "mesh_vpn/ui/frame/desktop_frame.hpp"
#include "mesh_vpn/ui/theme/palette.hpp"
#include "support/eventually.hpp"
#include "support/rig_programs.hpp"
#include "testbed/account_service/account_service.hpp"
#include "testbed/rig/rig.hpp"
#include "testbed/rig/standard_hosts.hpp"
#include "ui/support/headless_imgui.hpp"

namespace korvane::mesh_vpn::ui::home_pairing {
namespace {

namespace fs = std::filesystem;
namespace rig = testbed::rig;
namespace stand_in = testbed::account_service;
using namespace std::chrono_literals;

constexpr std::uint8_t kHostSeed = 0x73;
constexpr std::array<std::uint8_t, 16> kHostId = {0x5f, 0x2a, 0x9c, 0x01, 0x77, 0x4e, 0x4b, 0x8d,
                                                  0xa0, 0x10, 0xbe, 0xef, 0x00, 0x12, 0x34, 0x58};
constexpr std::string_view kHostIdText = "5f2a9c01-774e-4b8d-a010-beef00123458";
constexpr std::string_view kPage = "<html>Home LAN page</html>\n";
const std::string kLogFilter =
    "SPDLOG_LEVEL=mesh_vpn::pairing=debug,mesh_vpn::ui=debug,mesh_vpn::home_runtime=debug,mesh_vpn=info,warn";

struct Point {
    int x = 0;
    int y = 0;
};
Point centre_of(const widgets::WidgetNode& node) {
    return {static_cast<int>(node.rect.x + node.rect.width / 2), static_cast<int>(node.rect.y + node.rect.height / 2)};
}

// Where the window draws what the test clicks, from the same state drawn
// headless at the window's size.
struct Places {
    Point add_home;
    Point name_field;
    Point code_field;
    Point continue_button;
    std::vector<widgets::WidgetRect> code_boxes;
    Point done_button;
    // The access-password screen and the Done of a Home added with it.
    Point password_field;
    Point password_connect;
    Point added_done_button;
    Point connect_button;
};

class EndToEndWindowPairing : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = test_support::rig_programs_unavailable(); !why.empty()) GTEST_SKIP() << why;
        if (const char* previous = std::getenv("XDG_CONFIG_HOME")) previous_config_home_ = previous;
        rig_ = rig::Rig::start(rig::standard_topology(), testbed::test::fail_the_test());
        ASSERT_TRUE(rig_);
    }
    void TearDown() override {
        helper_.reset();
        account_.reset();
        rig_.reset();
        if (previous_config_home_) {
            ::setenv("XDG_CONFIG_HOME", previous_config_home_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

    // The relay, the Home LAN and the Home host with an empty registry,
    // its account service confirming every device.
    void start_home_host(std::optional<std::string> access_password = std::nullopt) {
        ASSERT_NO_FATAL_FAILURE(prepare_home_host(access_password));
        rig::Host& home = rig_->host(rig::kHomeHost);
        host_ = test_support::start_test_home_host(home, *account_,
                                                   {.config = host_config_,
                                                    .registry = home.folder() / "registry",
                                                    .host_folder = host_folder_,
                                                    .extra_arguments = host_arguments_,
                                                    .environment = {"NO_COLOR=1", kLogFilter}});
        ASSERT_NE(host_, nullptr);
        ASSERT_EQ(host_->wait_for_line("identity ", 30s), std::optional<std::string>(host_identity_)) << logs();
        ASSERT_TRUE(host_->wait_for_text("first relay ready", 60s)) << logs();
        ASSERT_TRUE(test_support::eventually([&] { return !account_->request_log().empty(); }, 60s)) << logs();
    }
    // The relay, the Home LAN, the Home host's identity, configuration,
    // empty registry and account binding, and the account service.
    void prepare_home_host(const std::optional<std::string>& access_password) {
        ASSERT_TRUE(rig::start_test_relays(*rig_, 1));
        const fs::path files = rig_->folder() / "files";
        fs::create_directory(files);
        std::ofstream(files / "index.html") << kPage;
        ASSERT_TRUE(rig::start_home_lan(*rig_, files));
        rig::Host& home = rig_->host(rig::kHomeHost);
        host_identity_ = test_support::write_identity(home.folder() / "host.key", kHostSeed);
        const auto host_key = test_support::identity_of_seed(kHostSeed);
        host_folder_ = home.folder() / "host-folder";
        host_config_ = test_support::write_linked_home_host(home, host_folder_, kHostId, host_key);
        ASSERT_FALSE(host_config_.empty());
        fs::create_directories(home.folder() / "registry");
        fs::create_directory(home.folder() / "account-service");
        stand_in::StandInOptions account = test_support::host_account_service(
            home, host_key, kHostIdText, access_password ? R"({"password_access":true})" : "{}");
        if (access_password) {
            const fs::path file = home.folder() / "access-password";
            std::ofstream(file) << *access_password;
            host_arguments_ = {"--access-password-file", file.string()};
        }
        account.time_limit = std::chrono::seconds(400);
        auto service = stand_in::AccountServiceStandIn::start(home.folder() / "account-service", account);
        ASSERT_TRUE(service) << service.error();
        account_.emplace(std::move(*service));
    }

    // The window's state drawn headless in a scratch folder of its own:
    // the places of every control the test clicks.
    Places find_places() {
        Places places;
        rig::Host& client = rig_->host(rig::kClientHost);
        const fs::path scratch = client.folder() / "scratch";
        fs::create_directories(scratch);
        ::setenv("XDG_CONFIG_HOME", (scratch / "config-home").c_str(), 1);
        test_support::HeadlessImGui imgui(window::kWindowWidth, window::kWindowHeight);
        window::WindowContext context;
        context.waker = std::make_shared<window::RepaintWaker>();
        std::unique_ptr<window::DesktopApp> app;
        std::string failure;
        EXPECT_EQ(client.run([&] {
            auto created = window::create_desktop_app(context, scratch / "mesh-vpn.toml");
            if (!created) {
                failure = created.error();
                return;
            }
            app = std::move(*created);
        }),
                  "");
        EXPECT_TRUE(app) << failure;
        if (!app) return places;
        const auto frames = [&] {
            for (int i = 0; i < 4; ++i)
                imgui.frame([&] { frame::update_frame(*app, context); });
        };
        const auto place = [&](std::string_view role, std::string_view label) {
            const auto node = app->widgets.find(role, label);
            EXPECT_TRUE(node) << role << " " << label;
            return node ? centre_of(*node) : Point{};
        };
        frames();
        places.add_home = place("button", "Add a home");
        control::open_add_home(*app);
        frames();
        places.name_field = place("field", "home-name");
        places.code_field = place("field", "home-code");
        places.continue_button = place("button", "Continue");
        DesktopPairing& dialog = *app->pairing.dialog;
        mesh_vpn::pairing::PairingComparison comparison;
        comparison.code = "00000000";
        comparison.remaining = 299s;
        // As a running session leaves it.
        dialog.tasks.generation = 1;
        dialog.tasks.current_generation->store(1);
        dialog.status = status::Verifying{comparison};
        frames();
        for (const auto& node : app->widgets.nodes()) {
            if (node.role == "code-box") places.code_boxes.push_back(node.rect);
        }
        dialog.status = status::Done{true, host_identity_, std::nullopt};
        frames();
        places.done_button = place("button", "Done");
        dialog.status = status::PasswordEntry{host_identity_, std::nullopt};
        frames();
        places.password_field = place("password", "Access password");
        places.password_connect = place("button", "Connect");
        dialog.status = status::Done{false, host_identity_, config::SecretText("x")};
        frames();
        places.added_done_button = place("button", "Done");
        reset_pairing_work(dialog);
        dialog.tasks.current_generation->store(0);
        dialog.open = false;
        // The scratch copy's own identity, kept out of the test's folder.
        app->config.identity_path = (scratch / "mesh-vpn.key").string();
        EXPECT_TRUE(identity::load_or_create_identity(app->config.identity_path));
        EXPECT_TRUE(control::apply_home_profile(
            *app, connections::approved_home_record("Rig home", host_identity_, std::nullopt)));
        frames();
        places.connect_button = place("button", "Connect");
        app.reset();
        return places;
    }

    std::string logs() const {
        std::string text = "\nkorvane-test-home-host:\n" + (host_ ? host_->log() : std::string("(not started)\n"));
        if (window_) text += "\nkorvane-host window:\n" + window_->log();
        if (device_) text += "\nkorvane-test-pair-device:\n" + device_->log();
        return text;
    }

    // The helper, Xvfb and korvane-host's window in the client host, the
    // window found by its title.
    void start_window() {
        rig::Host& client = rig_->host(rig::kClientHost);
        helper_ = test_support::HelperInRigHost::start(client);
        ASSERT_TRUE(helper_);
        ASSERT_NO_FATAL_FAILURE(start_display());
        const fs::path config_home = client.folder() / "config-home";
        window_ = client.start({.name = "korvane-host-window",
                                .path = rig::built_program("mesh-vpn/korvane-host"),
                                .arguments = {"--config", (client.folder() / "mesh-vpn.toml").string()},
                                .environment = {"DISPLAY=" + display_, "XDG_CONFIG_HOME=" + config_home.string(),
                                                "LIBGL_ALWAYS_SOFTWARE=1", "MESA_SHADER_CACHE_DISABLE=true",
                                                "ASAN_OPTIONS=detect_leaks=0", "NO_COLOR=1", kLogFilter}});
        ASSERT_NE(window_, nullptr);
        ASSERT_NO_FATAL_FAILURE(find_window());
    }
    // Xvfb in the window's rig host.
    void start_display() {
        const auto xvfb = test_support::start_rig_xvfb(rig_->host(window_host_));
        ASSERT_FALSE(xvfb.display.empty()) << xvfb.log();
        display_ = xvfb.display;
    }
    // The window, by its title, with the keyboard.
    void find_window() {
        const auto found = x_tool({"search", "--sync", "--name", "^Korvane VPN$"});
        ASSERT_TRUE(found.succeeded()) << found.errors << logs();
        window_id_ = found.output.substr(0, found.output.find('\n'));
        // Without a window manager nothing gives the window the keyboard;
        // the window drops typed text until it has it.
        EXPECT_TRUE(x_tool({"windowfocus", "--sync", window_id_}).succeeded());
        shot_ = rig_->host(window_host_).folder() / "window.png";
    }
    rig::ToolRun x_tool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"DISPLAY=" + display_, "/usr/bin/xdotool"});
        return rig_->host(window_host_).run_tool("/usr/bin/env", arguments, 30s);
    }
    void click(Point at) {
        EXPECT_TRUE(
            x_tool({"mousemove", "--window", window_id_, std::to_string(at.x), std::to_string(at.y), "click", "1"})
                .succeeded());
        // A frame of the software renderer under the sanitizers can take a
        // while; keys that arrive in the same frame as the click are lost.
        std::this_thread::sleep_for(1500ms);
    }
    void type(const std::string& text) {
        EXPECT_TRUE(x_tool({"type", "--window", window_id_, "--delay", "15", text}).succeeded());
        std::this_thread::sleep_for(300ms);
    }
    bool screenshot() {
        return rig_->host(window_host_)
            .run_tool("/usr/bin/env", {"DISPLAY=" + display_, "/usr/bin/import", "-window", window_id_, shot_.string()},
                      30s)
            .succeeded();
    }
    // The last screenshot, kept in the test's working folder for whoever
    // looks at a run.
    void keep_picture(const char* name) {
        std::error_code ignored;
        fs::copy_file(shot_, fs::current_path() / name, fs::copy_options::overwrite_existing, ignored);
    }
    // Opens the dialog (its first frames draw while the pointer moves) and
    // fills in the name and the code.
    void fill_in(const Places& places, const std::string& name, const std::string& code) {
        click(places.add_home);
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(x_tool({"mousemove", "--window", window_id_, "5", std::to_string(5 + i)}).succeeded());
            std::this_thread::sleep_for(250ms);
        }
        click(places.name_field);
        type(name);
        click(places.code_field);
        type(code);
        if (screenshot()) keep_picture("add-home-code-entry.png");
        click(places.continue_button);
    }
    // Waits until the primary colour fills the button at `at`, then clicks.
    bool click_when_primary(Point at, std::chrono::seconds limit) {
        const auto accent = theme::light_palette().accent;
        const test_support::Rgb wanted{static_cast<int>(accent & 0xFF), static_cast<int>((accent >> 8) & 0xFF),
                                       static_cast<int>((accent >> 16) & 0xFF)};
        const bool shown = test_support::eventually(
            [&] {
                if (!screenshot()) return false;
                const auto pixel = test_support::png_pixel(shot_, at.x, at.y + 14);
                return pixel && test_support::near(*pixel, wanted, 40);
            },
            limit, 500ms);
        if (shown) click(at);
        return shown;
    }
    // The saved connections once they name the host: the catalog
    // ("catalog.toml") and the Home's own configuration file beside it, or
    // what they held.
    std::string saved_connections_naming_host() {
        const fs::path folder = rig_->host(rig::kClientHost).folder() / "mesh-vpn.connections";
        std::string text;
        (void)test_support::eventually(
            [&] {
                text.clear();
                std::error_code error;
                for (const auto& entry : fs::directory_iterator(folder, error)) {
                    std::ifstream in(entry.path());
                    text += "# " + entry.path().filename().string() + "\n" +
                            std::string(std::istreambuf_iterator<char>(in), {});
                }
                return text.find("# catalog.toml") != std::string::npos &&
                       text.find(host_identity_) != std::string::npos;
            },
            20s, 200ms);
        return text;
    }
    // One click on the connect button, then curl across korvane0.
    void connect_reaches_the_lan(const Places& places) {
        click(places.connect_button);
        const std::string url = fmt::format("http://{}:{}/index.html", rig::kHomeLanAddress, rig::kHomeWebPort);
        std::string page;
        EXPECT_TRUE(test_support::eventually(
            [&] {
                page =
                    rig_->host(rig::kClientHost).run_tool("/usr/bin/curl", {"-sS", "--max-time", "5", url}, 10s).output;
                return page == kPage;
            },
            120s, 500ms))
            << logs() << helper_->program().log();
    }

    std::unique_ptr<rig::Rig> rig_;
    std::optional<stand_in::AccountServiceStandIn> account_;
    std::unique_ptr<test_support::HelperInRigHost> helper_;
    rig::Program* host_ = nullptr;
    rig::Program* window_ = nullptr;
    rig::Program* device_ = nullptr;
    // Where the window and its display run.
    std::string_view window_host_ = rig::kClientHost;
    fs::path host_config_;
    fs::path host_folder_;
    std::vector<std::string> host_arguments_;
    std::string host_identity_;
    std::optional<std::string> previous_config_home_;
    std::string display_;
    std::string window_id_;
    fs::path shot_;
};

// The runs of pixels along row `y` from `left`, `width` wide, that are far
// from `background`: one per box border crossed.
int border_runs(const fs::path& shot, int left, int y, int width, theme::Color32 background) {
    const auto raw = test_support::run_program(
        "/usr/bin/convert", {shot.string(), "-crop", fmt::format("{}x1+{}+{}", width, left, y), "-depth", "8", "rgb:-"},
        {{"PATH", "/usr/bin:/bin"}});
    const int br = static_cast<int>(background & 0xFF);
    const int bg = static_cast<int>((background >> 8) & 0xFF);
    const int bb = static_cast<int>((background >> 16) & 0xFF);
    int runs = 0;
    bool inside = false;
    for (std::size_t i = 0; i + 2 < raw.out.size(); i += 3) {
        const int dr = static_cast<unsigned char>(raw.out[i]) - br;
        const int dg = static_cast<unsigned char>(raw.out[i + 1]) - bg;
        const int db = static_cast<unsigned char>(raw.out[i + 2]) - bb;
        const bool far = dr * dr + dg * dg + db * db > 300;
        if (far && !inside) ++runs;
        inside = far;
    }
    return runs;
}

TEST_F(EndToEndWindowPairing, APastedPairingCodeAndTheTypedComparisonCodeAddTheHomeAndItsConnectReachesTheLan) {
    ASSERT_NO_FATAL_FAILURE(start_home_host());
    const Places places = find_places();
    ASSERT_EQ(places.code_boxes.size(), 8u);
    ASSERT_NO_FATAL_FAILURE(start_window());

    // The host opens an invitation and prints its code.
    ASSERT_TRUE(host_->write_input("pair\n"));
    const auto code = host_->wait_for_line("pairing-code ", 30s);
    ASSERT_TRUE(code) << logs();
    fill_in(places, "Rig home", *code);

    const auto comparison = host_->wait_for_line("comparison-code ", 90s);
    if (!comparison && screenshot()) keep_picture("add-home-no-comparison.png");
    ASSERT_TRUE(comparison) << logs();
    ASSERT_EQ(comparison->size(), 8u);
    // The verification screen: eight boxes, two borders each, along a row
    // through their middle.
    const auto& first = places.code_boxes.front();
    const auto& last = places.code_boxes.back();
    const int left = static_cast<int>(first.x) - 3;
    const int width = static_cast<int>(last.x + last.width - first.x) + 6;
    const int row = static_cast<int>(first.y + first.height / 2);
    int runs = 0;
    const bool boxes = test_support::eventually(
        [&] {
            if (!screenshot()) return false;
            runs = border_runs(shot_, left, row, width, theme::light_palette().surface);
            return runs == 16;
        },
        20s, 500ms);
    EXPECT_TRUE(boxes) << runs << " border runs" << logs();
    keep_picture("add-home-verification.png");
    std::cout << "the verification screen: " << (fs::current_path() / "add-home-verification.png").string() << "\n";

    // The field has the focus: the code and Enter.
    type(*comparison);
    EXPECT_TRUE(x_tool({"key", "--window", window_id_, "Return"}).succeeded());
    // Done is the primary button once the host has registered the device.
    ASSERT_TRUE(click_when_primary(places.done_button, 120s)) << logs();
    const std::string catalog = saved_connections_naming_host();
    EXPECT_NE(catalog.find(host_identity_), std::string::npos) << catalog << logs();
    EXPECT_NE(catalog.find("Rig home"), std::string::npos) << catalog;
    connect_reaches_the_lan(places);
}

// A Home host that admits with its access password: its identity typed,
// the check asks for the password, the password typed, the Home added with
// it saved, and its connect reaches the Home LAN.
TEST_F(EndToEndWindowPairing, ATypedHostIdentityAsksForTheAccessPasswordAndThePasswordAddsTheHome) {
    const std::string password = "home access password 2";
    ASSERT_NO_FATAL_FAILURE(start_home_host(password));
    const Places places = find_places();
    ASSERT_NO_FATAL_FAILURE(start_window());
    fill_in(places, "Password home", host_identity_);
    EXPECT_TRUE(window_->wait_for_text("Home host probe answered", 90s)) << logs();
    std::this_thread::sleep_for(1s);
    click(places.password_field);
    type(password);
    click(places.password_connect);
    const bool added = click_when_primary(places.added_done_button, 120s);
    keep_picture("add-home-password-done.png");
    ASSERT_TRUE(added) << logs();
    const std::string catalog = saved_connections_naming_host();
    EXPECT_NE(catalog.find(host_identity_), std::string::npos) << catalog << logs();
    EXPECT_NE(catalog.find("Password home"), std::string::npos) << catalog;
    connect_reaches_the_lan(places);
}

// The window is the Home host: its "Add device" shows the pairing code,
// which the device pairs with; the window then shows the device's
// verification code, and the device's approval pairs it.
TEST_F(EndToEndWindowPairing, TheHostWindowsAddDeviceShowsThePairingCodeThenTheDevicesVerificationCode) {
    ASSERT_NO_FATAL_FAILURE(prepare_home_host(std::nullopt));
    window_host_ = rig::kHomeHost;
    rig::Host& home = rig_->host(rig::kHomeHost);
    ASSERT_NO_FATAL_FAILURE(start_display());
    window_ = home.start(
        {.name = "korvane-home-host-window",
         .path = KORVANE_HOME_HOST_WINDOW,
         .arguments = {"--config", host_config_.string(), "--registry", (home.folder() / "registry").string(),
                       "--host-folder", host_folder_.string(), "--account-service", account_->base_address(),
                       "--account-service-ca", account_->trust_anchors().string()},
         .environment = {"DISPLAY=" + display_, "XDG_CONFIG_HOME=" + (home.folder() / "config-home").string(),
                         "LIBGL_ALWAYS_SOFTWARE=1", "MESA_SHADER_CACHE_DISABLE=true", "ASAN_OPTIONS=detect_leaks=0",
                         "NO_COLOR=1", kLogFilter},
         .input = true});
    ASSERT_NE(window_, nullptr);
    ASSERT_EQ(window_->wait_for_line("host-started ", 60s), std::optional<std::string>(host_identity_)) << logs();
    ASSERT_NO_FATAL_FAILURE(find_window());
    ASSERT_TRUE(window_->wait_for_text("first relay ready", 90s)) << logs();
    ASSERT_TRUE(test_support::eventually([&] { return !account_->request_log().empty(); }, 60s)) << logs();

    // "Add device" is enabled once the Home host service is connected.
    std::optional<Point> add_device;
    ASSERT_TRUE(test_support::eventually(
        [&] {
            for (const auto& line : window_->wait_for_lines("add-device ", 1000, 0s)) {
                std::istringstream fields(line);
                widgets::WidgetRect rect;
                int enabled = 0;
                fields >> rect.x >> rect.y >> rect.width >> rect.height >> enabled;
                if (enabled == 1)
                    add_device =
                        Point{static_cast<int>(rect.x + rect.width / 2), static_cast<int>(rect.y + rect.height / 2)};
            }
            return add_device.has_value();
        },
        90s, 500ms))
        << logs();
    click(*add_device);
    const auto code = window_->wait_for_line("shown Pairing-code ", 30s);
    ASSERT_TRUE(code) << logs();
    if (screenshot()) keep_picture("add-device-code.png");

    rig::Host& client = rig_->host(rig::kClientHost);
    test_support::write_identity(client.folder() / "device.key", 0x74);
    device_ = client.start({.name = "korvane-test-pair-device",
                            .path = rig::built_program("testbed/korvane-test-pair-device"),
                            .arguments = {"--identity", (client.folder() / "device.key").string(), "--code", *code,
                                          "--name", "Rig laptop", "--ask"},
                            .environment = {"NO_COLOR=1", kLogFilter},
                            .input = true});
    ASSERT_NE(device_, nullptr);
    const auto device_code = device_->wait_for_line("comparison-code ", 90s);
    ASSERT_TRUE(device_code) << logs();
    const auto shown = window_->wait_for_line("shown Verification-code ", 30s);
    ASSERT_TRUE(shown) << logs();
    EXPECT_EQ(*shown, *device_code);
    if (screenshot()) keep_picture("add-device-verification.png");
    std::cout << "the host's verification code: " << (fs::current_path() / "add-device-verification.png").string()
              << "\n";

    // The device's user compares the codes and approves.
    ASSERT_TRUE(device_->write_input("approve\n"));
    const auto end = device_->wait(150s);
    ASSERT_TRUE(end) << logs();
    EXPECT_TRUE(end->process.clean()) << logs();
    const auto paired = device_->wait_for_line("paired ", 1s);
    ASSERT_TRUE(paired) << logs();
    EXPECT_TRUE(paired->starts_with(host_identity_)) << *paired;

    // The end of its input closes the window, which stops the Home host.
    window_->close_input();
    const auto closed = window_->wait(60s);
    ASSERT_TRUE(closed) << logs();
    EXPECT_TRUE(closed->process.clean()) << closed->text() << logs();
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::home_pairing
