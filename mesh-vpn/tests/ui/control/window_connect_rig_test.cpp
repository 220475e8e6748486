// Connect and Disconnect of the window's control layer on the end-to-end
// rig, with real peers only: korvane-test-relay in the relay host,
// korvane-test-home-host as the Home host in home-host (its Home LAN with
// an HTTP server in home-lan, protected by an access password), the built
// korvane-vpn-helper in the client host with its stand-in system, and the
// window's application state (its service runtime made inside the client
// host's namespaces) as the test program there. The right access password
// connects (phase 2), curl in the client host fetches a file from the Home
// LAN server through korvane0, and Disconnect ends at phase 0 "Stopped"
// with korvane0 gone; a refusal (a wrong password, or a host without its
// account link) ends the run at phase 4 with the refusal's kind and
// detail, and the frame's recovery area shows its card and action. With
// iperf3 sending both ways between the client host and the Home LAN, the
// Usage tab's two byte graphs rise from zero; a picture of the tab is saved
// as usage-traffic.png in the test's working folder.
// About two minutes each: the rig, the relay and the Home host's start.
#include "ui/support/rig_xvfb.hpp"
#include "ui/support/window_app.hpp"
#include "ui/support/x_session.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "bin/korvane-vpn-helper/rig_helper.hpp"
#include "mesh_vpn/config/seed_relays.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/ui/control/vpn_control.hpp"
#include "mesh_vpn/ui/navigation/refusal_card.hpp"
#include "mesh_vpn/ui/usage/traffic_panel.hpp"
#include "platform/logging/test_sink.hpp"
#include "support/rig_programs.hpp"
#include "testbed/rig/rig.hpp"
#include "testbed/rig/standard_hosts.hpp"
#include "ui/support/draw_data_image.hpp"

#include <atomic>
#include <thread>

namespace korvane::mesh_vpn::ui::control {
namespace {

namespace fs = std::filesystem;
namespace rig = testbed::rig;
using namespace std::chrono_literals;

constexpr std::string_view kAccessPassword = "home access password 1";
constexpr std::string_view kPageText = "served from the Home LAN\n";

// Not korvane-test-relay's own seeds: a device sharing a relay's identity
// reaches nobody.
constexpr std::uint8_t kHostSeed = 0x71;
constexpr std::array<std::uint8_t, 16> kHostId = {0x3f, 0x2a, 0x9c, 0x01, 0x77, 0x4e, 0x4b, 0x8d,
                                                  0xa0, 0x10, 0xbe, 0xef, 0x00, 0x12, 0x34, 0x57};
constexpr std::string_view kHostIdText = "3f2a9c01-774e-4b8d-a010-beef00123457";

class EndToEndWindowConnect : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = rig::Rig::unavailable(); !why.empty()) GTEST_SKIP() << why;
        const auto seeds = config::load_seed_relays();
        if (!seeds || *seeds != std::vector<std::string>{rig::first_relay_address()})
            GTEST_SKIP() << "this build's seed relay list does not name the rig's relay";
        if (const char* previous = std::getenv("XDG_CONFIG_HOME")) previous_config_home_ = previous;
        rig_ = rig::Rig::start(rig::standard_topology(), [](const std::string& failure) { ADD_FAILURE() << failure; });
        ASSERT_TRUE(rig_);
    }
    void TearDown() override {
        // The window goes before its helper and the rig.
        app_.reset();
        helper_.reset();
        // The account service runs in the rig's Home host.
        account_.reset();
        rig_.reset();
        if (previous_config_home_) {
            ::setenv("XDG_CONFIG_HOME", previous_config_home_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

    // korvane-test-home-host in home-host for the Home LAN, with the access
    // password, linked to its account (the binding file) and reporting to
    // the account service's stand-in, which allows password access; its
    // identity once it has joined the relay network.
    std::string start_home_host() {
        namespace stand_in = testbed::account_service;
        rig::Host& home = rig_->host(rig::kHomeHost);
        const std::string host_identity = test_support::write_identity(home.folder() / "host.key", kHostSeed);
        const auto host_key = test_support::identity_of_seed(kHostSeed);
        const fs::path host_folder = home.folder() / "host-folder";
        const fs::path config = test_support::write_linked_home_host(home, host_folder, kHostId, host_key);
        EXPECT_FALSE(config.empty());
        const fs::path password = home.folder() / "access-password";
        std::ofstream(password) << kAccessPassword;
        fs::create_directory(home.folder() / "registry");
        fs::create_directory(home.folder() / "account-service");
        const stand_in::StandInOptions account =
            test_support::host_account_service(home, host_key, kHostIdText, R"({"password_access":true})");
        auto service = stand_in::AccountServiceStandIn::start(home.folder() / "account-service", account);
        EXPECT_TRUE(service) << service.error();
        if (!service) return "";
        account_.emplace(std::move(*service));
        host_ = test_support::start_test_home_host(home, *account_,
                                                   {.config = config,
                                                    .registry = home.folder() / "registry",
                                                    .host_folder = host_folder,
                                                    .extra_arguments = {"--access-password-file", password.string()}});
        if (host_ == nullptr) return "";
        const auto identity = host_->wait_for_line("identity ", 30s);
        EXPECT_EQ(identity, std::optional<std::string>(host_identity)) << host_->log();
        EXPECT_TRUE(host_->wait_for_text("first relay ready", 60s)) << host_->log();
        // Its first report's answer allows password access.
        EXPECT_TRUE(test_support::eventually([&] { return !account_->request_log().empty(); }, 60s)) << host_->log();
        return identity.value_or("");
    }

    telemetry::StatusSnapshot status() const { return telemetry::read_status_snapshot(*app_->service.hub); }
    bool reaches(std::uint8_t phase, std::chrono::milliseconds limit) const {
        return test_support::eventually([&] { return status().phase == phase; }, limit);
    }
    // What the window's side logged, for a failure's message.
    std::string client_log() const {
        std::string text;
        for (const auto& event : sink_.events()) {
            text += event.target + " " + event.message;
            for (const auto& [key, value] : event.fields)
                text += " " + key + "=" + value;
            text += "\n";
        }
        return text;
    }
    bool link_exists(std::string_view name) {
        return rig_->host(rig::kClientHost).run_tool("/bin/ip", {"link", "show", "dev", std::string(name)}).end.clean();
    }
    void frame() {
        imgui_.frame([&] { frame::update_frame(*app_, context_); });
    }

    platform::logging::TestSink sink_{"info"};
    std::unique_ptr<rig::Rig> rig_;
    std::unique_ptr<test_support::HelperInRigHost> helper_;
    rig::Program* host_ = nullptr;
    test_support::HeadlessImGui imgui_;
    window::WindowContext context_;
    std::unique_ptr<window::DesktopApp> app_;
    std::optional<std::string> previous_config_home_;
    std::optional<testbed::account_service::AccountServiceStandIn> account_;

    // The rig's programs and the window's state, its service runtime's
    // threads made inside the client host, as the window program builds it;
    // its current Home is the test Home host with `password` saved.
    void start_all(std::string_view password) {
        ASSERT_TRUE(rig::start_test_relays(*rig_, 1));
        const fs::path files = rig_->folder() / "files";
        fs::create_directory(files);
        std::ofstream(files / "page.txt") << kPageText;
        ASSERT_TRUE(rig::start_home_lan(*rig_, files));
        const std::string host_identity = start_home_host();
        ASSERT_EQ(host_identity.size(), 43u);

        rig::Host& client = rig_->host(rig::kClientHost);
        helper_ = test_support::HelperInRigHost::start(client);
        ASSERT_TRUE(helper_);
        ::setenv("XDG_CONFIG_HOME", (client.folder() / "config-home").c_str(), 1);
        context_.waker = std::make_shared<window::RepaintWaker>();
        std::string failure;
        ASSERT_EQ(client.run([&] {
            auto created = window::create_desktop_app(context_, client.folder() / "mesh-vpn.toml");
            if (!created) {
                failure = created.error();
                return;
            }
            app_ = std::move(*created);
        }),
                  "");
        ASSERT_TRUE(app_) << failure;
        ASSERT_TRUE(identity::load_or_create_identity(app_->config.identity_path));
        auto home =
            connections::approved_home_record("Rig home", host_identity, config::SecretText(std::string(password)));
        ASSERT_TRUE(apply_home_profile(*app_, home));
        home_id_ = home.id;
    }
    // Presses the connection card's button and waits until the run is
    // connected (phase 2) or has ended (phase 4 or 0).
    telemetry::StatusSnapshot connect() {
        handle_card_action(*app_, ConnectOrDisconnect{}, false);
        EXPECT_EQ(app_->notice, "");
        test_support::eventually([&] { return status().phase != 1; }, 90s);
        return status();
    }
    bool slot_empty() const {
        return test_support::eventually([&] {
            std::lock_guard lock(app_->service.controller->mutex);
            return !app_->service.controller->run.has_value();
        });
    }

    std::string home_id_;
};

TEST_F(EndToEndWindowConnect, AHomeHostRefusalEndsInPhaseFourAndTheRecoveryAreaShowsItsCard) {
    start_all("not the password");
    if (HasFatalFailure()) return;
    const auto ended = connect();
    ASSERT_EQ(ended.phase, 4) << ended.status_text << "\n" << client_log();
    ASSERT_TRUE(ended.refusal.has_value()) << ended.status_text;
    EXPECT_TRUE(slot_empty());
    EXPECT_FALSE(link_exists("korvane0"));
    // The card the window draws for the refusal the host sent (its kind
    // and detail bytes), with its action.
    const auto* home = connections::connections_find_profile(app_->connections);
    ASSERT_NE(home, nullptr);
    const auto expected = navigation::home_refusal_for(*home, ended, home_id_);
    ASSERT_TRUE(expected.has_value()) << ended.status_text;
    frame();
    frame();
    const auto headline = app_->widgets.find("text", "Refusal headline");
    ASSERT_TRUE(headline.has_value()) << ended.status_text;
    EXPECT_EQ(headline->value, expected->headline);
    ASSERT_TRUE(expected->action.has_value());
    const auto action = app_->widgets.find("button", navigation::refusal_action_label(*expected->action));
    ASSERT_TRUE(action.has_value());
    EXPECT_TRUE(action->enabled);
    if (ended.refusal->kind() == errors::HomeRefusalKind::PasswordRejected) {
        EXPECT_EQ(headline->value, "The access password wasn't accepted");
    }
}

TEST_F(EndToEndWindowConnect, TheAccessPasswordConnectsCurlReachesTheHomeLanAndDisconnectStops) {
    start_all(kAccessPassword);
    if (HasFatalFailure()) return;
    const auto connected = connect();
    ASSERT_EQ(connected.phase, 2) << connected.status_text << "\n"
                                  << client_log() << helper_->program().log() << host_->log();
    EXPECT_TRUE(link_exists("korvane0")) << client_log() << helper_->program().log();

    rig::Host& client = rig_->host(rig::kClientHost);
    const std::string url = fmt::format("http://{}:{}/page.txt", rig::kHomeLanAddress, rig::kHomeWebPort);
    std::string page;
    test_support::eventually(
        [&] {
            page = client.run_tool("/usr/bin/curl", {"-sS", "--max-time", "5", url}, 10s).output;
            return page == kPageText;
        },
        30s);
    EXPECT_EQ(page, kPageText) << host_->log();

    // The connection card shows the run: the Home's status line and one
    // connected arc per relay in use; its button disconnects.
    frame();
    frame();
    const auto name = app_->widgets.find("text", "Rig home");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->value, "Connected to home");
    const auto ring = std::ranges::find_if(app_->widgets.nodes(), [](const window::WidgetNode& node) {
        return node.role == "ring" && node.label.starts_with("Relay connection status: 1 connected,");
    });
    EXPECT_NE(ring, app_->widgets.nodes().end()) << status().connected_relays;
    const auto button = app_->widgets.find("button", "Disconnect");
    ASSERT_TRUE(button);
    ASSERT_TRUE(button->enabled);
    imgui_.click(button->rect.x + button->rect.width / 2, button->rect.y + button->rect.height / 2,
                 [&] { frame::update_frame(*app_, context_); });
    ASSERT_TRUE(reaches(0, 30s)) << status().status_text;
    EXPECT_EQ(status().status_text, "Stopped");
    EXPECT_TRUE(slot_empty());
    EXPECT_TRUE(test_support::eventually([&] { return !link_exists("korvane0"); }, 10000ms));
}

// The window program itself, as a person runs it: Xvfb, korvane-host and
// xdotool all in the client host (an X server's abstract socket does not
// cross network namespaces), the window's saved Home the one the state
// above saved. One click on the connect button connects (curl reaches the
// Home LAN and the ring's arc turns to the accent colour); a second click
// disconnects without further input and korvane0 goes. The button's place
// comes from the same state laid out at the window's size.
TEST_F(EndToEndWindowConnect, UnderXvfbOneClickOnTheConnectButtonConnectsAndASecondDisconnects) {
    start_all(kAccessPassword);
    if (HasFatalFailure()) return;
    ImGui::GetIO().DisplaySize = ImVec2(window::kWindowWidth, window::kWindowHeight);
    frame();
    frame();
    const auto button = app_->widgets.find("button", "Connect");
    ASSERT_TRUE(button);
    const int centre_x = static_cast<int>(button->rect.x + button->rect.width / 2);
    const int centre_y = static_cast<int>(button->rect.y + button->rect.height / 2);
    // The ring's centre line at its top; the button's square is the ring's.
    const int ring_top_y = static_cast<int>(static_cast<float>(centre_y) - 0.416F * button->rect.width);
    app_.reset();

    rig::Host& client = rig_->host(rig::kClientHost);
    const auto xvfb = test_support::start_rig_xvfb(client);
    ASSERT_FALSE(xvfb.display.empty()) << xvfb.log();
    const std::string display = xvfb.display;
    const std::string config_home = "XDG_CONFIG_HOME=" + (client.folder() / "config-home").string();
    rig::Program* window =
        client.start({.name = "korvane-host-window",
                      .path = rig::built_program("mesh-vpn/korvane-host"),
                      .arguments = {"--config", (client.folder() / "mesh-vpn.toml").string()},
                      .environment = {"DISPLAY=" + display, config_home, "LIBGL_ALWAYS_SOFTWARE=1",
                                      "MESA_SHADER_CACHE_DISABLE=true", "ASAN_OPTIONS=detect_leaks=0", "NO_COLOR=1"}});
    ASSERT_NE(window, nullptr);
    const auto x_tool = [&](const std::string& tool, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"DISPLAY=" + display, "/usr/bin/" + tool});
        return client.run_tool("/usr/bin/env", arguments, 30s);
    };
    const auto found = x_tool("xdotool", {"search", "--sync", "--name", "^Korvane VPN$"});
    ASSERT_TRUE(found.succeeded()) << found.errors << window->log();
    const std::string id = found.output.substr(0, found.output.find('\n'));
    // Whether the ring's top is nearer the accent colour than the track's.
    const fs::path shot = client.folder() / "window.png";
    std::string seen;
    const auto ring_is_accent = [&]() -> std::optional<bool> {
        if (!x_tool("import", {"-window", id, shot.string()}).succeeded()) return std::nullopt;
        const auto pixel = test_support::png_pixel(shot, centre_x, ring_top_y);
        if (!pixel) return std::nullopt;
        seen = fmt::format("({}, {}, {}) at ({}, {})", pixel->r, pixel->g, pixel->b, centre_x, ring_top_y);
        const auto distance = [&](theme::Color32 colour) {
            const int r = static_cast<int>(colour & 0xFF) - pixel->r;
            const int g = static_cast<int>((colour >> 8) & 0xFF) - pixel->g;
            const int b = static_cast<int>((colour >> 16) & 0xFF) - pixel->b;
            return r * r + g * g + b * b;
        };
        const auto& light = theme::light_palette();
        const auto& dark = theme::dark_palette();
        return std::min(distance(light.accent), distance(dark.accent)) <
               std::min(distance(light.border), distance(dark.border));
    };
    EXPECT_EQ(ring_is_accent(), std::optional<bool>(false)) << seen;

    const auto click = [&] {
        return x_tool("xdotool",
                      {"mousemove", "--window", id, std::to_string(centre_x), std::to_string(centre_y), "click", "1"});
    };
    ASSERT_TRUE(click().succeeded());
    const std::string url = fmt::format("http://{}:{}/page.txt", rig::kHomeLanAddress, rig::kHomeWebPort);
    std::string page;
    EXPECT_TRUE(test_support::eventually(
        [&] {
            page = client.run_tool("/usr/bin/curl", {"-sS", "--max-time", "5", url}, 10s).output;
            return page == kPageText;
        },
        90s))
        << window->log() << helper_->program().log() << host_->log();
    EXPECT_TRUE(link_exists("korvane0"));
    EXPECT_TRUE(test_support::eventually([&] { return ring_is_accent() == std::optional<bool>(true); }, 10s))
        << seen << "\n"
        << window->log() << host_->log();

    ASSERT_TRUE(click().succeeded());
    EXPECT_TRUE(test_support::eventually([&] { return !link_exists("korvane0"); }, 30s)) << window->log();
    EXPECT_TRUE(test_support::eventually([&] { return ring_is_accent() == std::optional<bool>(false); }, 10s)) << seen;
}

TEST_F(EndToEndWindowConnect, TheUsageTabsByteGraphsRiseWithIperf3TrafficBothWays) {
    start_all(kAccessPassword);
    if (HasFatalFailure()) return;
    const auto connected = connect();
    ASSERT_EQ(connected.phase, 2) << connected.status_text << "\n" << client_log();

    rig::Host& lan = rig_->host(rig::kHomeLanHost);
    rig::Program* server = lan.start({.name = "iperf3-server",
                                      .path = "/usr/bin/iperf3",
                                      .arguments = {"-s", "-1", "-B", std::string(rig::kHomeLanAddress)}});
    ASSERT_NE(server, nullptr);
    // The Usage tab, tall enough for its three cards.
    ImGui::GetIO().DisplaySize = ImVec2(520, 1180);
    app_->tab = 2;
    // Quiet samples first: the graphs start from (nearly) nothing.
    for (int i = 0; i < 6; ++i) {
        frame();
        std::this_thread::sleep_for(250ms);
    }
    std::atomic<bool> done{false};
    rig::ToolRun traffic;
    rig::Host& client = rig_->host(rig::kClientHost);
    std::thread sender([&] {
        for (int attempt = 0; attempt < 20; ++attempt) {
            traffic =
                client.run_tool("/usr/bin/iperf3",
                                {"-c", std::string(rig::kHomeLanAddress), "-t", "5", "--bidir", "-u", "-b", "2M"}, 40s);
            // The server may still be starting.
            if (traffic.succeeded() || traffic.output.find("Connection refused") == std::string::npos) break;
            std::this_thread::sleep_for(200ms);
        }
        done = true;
    });
    while (!done) {
        frame();
        std::this_thread::sleep_for(200ms);
    }
    sender.join();
    frame();
    frame();
    EXPECT_TRUE(traffic.succeeded()) << traffic.output << traffic.errors << traffic.failure;

    const auto& samples = app_->traffic_history.samples();
    ASSERT_GE(samples.size(), 20u);
    const auto scales = usage::traffic_scales(app_->traffic_history);
    const usage::GraphArea area{.left = 0, .top = 0, .width = 400, .height = usage::kByteGraphHeight};
    for (const auto series : {&window::TrafficSample::bytes_received, &window::TrafficSample::bytes_sent}) {
        float highest = 0;
        for (const auto& sample : samples)
            highest = std::max(highest, sample.*series);
        // 2 Mbit/s each way is some 250 kB/s; the tunnel's own traffic is far
        // less. UDP, so that the rate each way is what iperf3 sends: a TCP
        // upload on a loaded machine can stall for seconds on its losses.
        const char* direction = series == &window::TrafficSample::bytes_received ? "received" : "sent";
        EXPECT_GT(highest, 100'000.0F) << direction << "; iperf3 said:\n" << traffic.output;
        EXPECT_LT(samples.front().*series, highest / 10);
        const auto points = usage::series_points(app_->traffic_history, series, scales.bytes, area);
        ASSERT_EQ(points.size(), samples.size());
        const auto top =
            std::min_element(points.begin(), points.end(), [](const ImVec2& a, const ImVec2& b) { return a.y < b.y; });
        // The line climbs from near the bottom well up the graph. Both
        // directions share one scale, and on a loaded machine one direction
        // may carry half of the other's rate, so a quarter of the height is
        // what each line must reach.
        EXPECT_GT(points.front().y, area.height - 2 - (area.height - 4) / 10);
        EXPECT_LT(top->y, area.height - 2 - (area.height - 4) / 4);
    }
    const auto downloaded = app_->widgets.find("series", "Downloaded");
    const auto uploaded = app_->widgets.find("series", "Uploaded");
    ASSERT_TRUE(downloaded && uploaded);
    EXPECT_EQ(downloaded->value, std::to_string(samples.size()));
    EXPECT_EQ(uploaded->value, std::to_string(samples.size()));

    // The picture of the last frame.
    test_support::DrawDataImage image(520, 1180, theme::straight_alpha(app_->palette.background));
    image.draw(*ImGui::GetDrawData());
    const fs::path picture = fs::current_path() / "usage-traffic.png";
    EXPECT_TRUE(image.save_png(picture));
    std::cout << "the Usage tab with traffic: " << picture.string() << "\n";
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::control
