// Sending a file between two devices of one Home on the end-to-end rig,
// with real peers only: korvane-test-relay in the relay host,
// korvane-test-home-host in home-host with both devices paired and
// confirmed, and two windows' application states (each with its service
// runtime made inside its own client host, each with the built
// korvane-vpn-helper there). Both connect; the sender's "Choose file…"
// goes through a stand-in desktop portal on a private session bus to a
// 64 MiB file, a click picks the other device and Send offers it; the
// other window's Accept saves it into its Downloads folder. The saved
// file's b3sum equals the source's, and the rows end "Sent to …" and
// "Saved to Downloads/…".
#include "ui/support/headless_imgui.hpp"
#include "ui/support/private_session_bus.hpp"
#include "ui/support/x_session.hpp"

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "bin/korvane-vpn-helper/rig_helper.hpp"
#include "mesh_vpn/config/seed_relays.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/ui/control/vpn_control.hpp"
#include "mesh_vpn/ui/files/picker/portal_chooser.hpp"
#include "mesh_vpn/ui/frame/desktop_frame.hpp"
#include "mesh_vpn/ui/window/desktop_app.hpp"
#include "platform/logging/test_sink.hpp"
#include "support/eventually.hpp"
#include "support/rig_programs.hpp"
#include "testbed/rig/rig.hpp"
#include "testbed/rig/standard_hosts.hpp"

namespace korvane::mesh_vpn::ui::files {
namespace {

namespace fs = std::filesystem;
namespace rig = testbed::rig;
using namespace std::chrono_literals;

// Each participant gets its own seed, so three different identities come out. kHostSeed is used
// twice, for the key file written on the home host and for host_key, and the two must agree.
constexpr std::uint8_t kHostSeed = 0x73;
constexpr std::uint8_t kSenderSeed = 0x74;
constexpr std::uint8_t kReceiverSeed = 0x75;
constexpr std::array<std::uint8_t, 16> kHostId = {0x3f, 0x2a, 0x9c, 0x01, 0x77, 0x4e, 0x4b, 0x8d,
                                                  0xa0, 0x10, 0xbe, 0xef, 0x00, 0x12, 0x34, 0x59};
// The same sixteen bytes as kHostId, as text. The bytes go into the host's configuration and the
// text to the account service, so a change to one needs the same change to the other.
constexpr std::string_view kHostIdText = "3f2a9c01-774e-4b8d-a010-beef00123459";
constexpr std::string_view kSecondClient = "client-b";
// Must stay a multiple of the writer's 65,536-byte block: it writes whole blocks, here 1024 of
// them, and the saved size is compared with this number exactly. The "64.0 MiB" expected in the
// file zone follows from it too.
constexpr std::uint64_t kFileBytes = 64ULL * 1024 * 1024;

// The standard rig with a second client host on a link of its own to the
// relay host.
rig::Topology two_client_topology() {
    rig::Topology topology = rig::standard_topology();
    const std::string second(kSecondClient);
    // The three additions belong together: the host, its link and its default route. The route's
    // gateway is the relay host's end of the link; without it client-b would reach only its own
    // /24 network.
    topology.hosts.push_back({.name = second, .system_folders = true});
    topology.links.push_back({{second, {"10.96.3.2/24"}}, {std::string(rig::kRelayHost), {"10.96.3.1/24"}}});
    topology.routes.push_back({second, "default", "10.96.3.1"});
    return topology;
}

// Points an environment variable elsewhere for the helper's life.
class ScopedEnvironment {
public:
    // Keeps the `name` pointer itself, so the name must outlive the object; the callers pass
    // literals. The setting holds for the whole process, hence for both windows at once.
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        // An empty optional records that the variable was not set, which differs from being set to
        // an empty string.
        if (const char* saved = std::getenv(name)) saved_ = saved;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the old value a second time, possibly while the first is still meant to
    // be in force.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// One device: its rig host, its helper and its window's state.
struct Device {
    // Borrowed from the rig, which must therefore outlive the device's use of it.
    rig::Host* host = nullptr;
    std::unique_ptr<test_support::HelperInRigHost> helper;
    // Declared before `app`, so it is destroyed after it; the window is created from this context
    // and draws with it on each frame.
    window::WindowContext context;
    std::unique_ptr<window::DesktopApp> app;
    // The text write_identity returned. The Home's registry is written with it, and the sender's
    // member list is searched for it.
    std::string identity;

    // Both readers go through `app`, so they may be called only after make_device has succeeded.
    // Each call reads the current state, which is what lets the waiting loops see progress.
    telemetry::StatusSnapshot status() const { return telemetry::read_status_snapshot(*app->service.hub); }
    std::shared_ptr<const SharingSnapshot> sharing() const { return app->service.sharing->view(); }
};

class EndToEndFilesShare : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is.
        if (const auto why = rig::Rig::unavailable(); !why.empty()) GTEST_SKIP() << why;
        const auto seeds = config::load_seed_relays();
        // The list must hold exactly the rig's one relay. With any other list the devices would
        // look for a relay the rig does not run, and the test would time out instead of being
        // skipped.
        if (!seeds || *seeds != std::vector<std::string>{rig::first_relay_address()})
            GTEST_SKIP() << "this build's seed relay list does not name the rig's relay";
        rig_ = rig::Rig::start(two_client_topology(), [](const std::string& failure) { ADD_FAILURE() << failure; });
        ASSERT_TRUE(rig_);
    }
    // Takes things down in reverse order of dependence: each window before its helper, then the
    // account service, and the rig with its hosts last. It also runs after a skip or a failed
    // setup, where resetting empty pointers does nothing.
    void TearDown() override {
        for (Device* device : {&sender_, &receiver_}) {
            device->app.reset();
            device->helper.reset();
        }
        account_.reset();
        rig_.reset();
    }

    // The device's window state, made inside its host with its own
    // configuration folder, and its identity (from `seed`).
    void make_device(Device& device, rig::Host& host, std::uint8_t seed) {
        device.host = &host;
        device.helper = test_support::HelperInRigHost::start(host);
        ASSERT_TRUE(device.helper);
        // Set before the window is created and restored when this method returns. Both windows
        // live in one process, so without it they would be given the same configuration folder.
        const ScopedEnvironment config_home("XDG_CONFIG_HOME", (host.folder() / "config-home").string());
        device.context.waker = std::make_shared<window::RepaintWaker>();
        device.context.file_chooser = picker::choose_file_with_portal;
        std::string failure;
        // The lambda carries a creation error out in `failure`, because an ASSERT inside it would
        // leave only the lambda. The comparison with "" checks the run in the host itself; the
        // window is checked after it.
        ASSERT_EQ(host.run([&] {
            auto created = window::create_desktop_app(device.context, host.folder() / "mesh-vpn.toml");
            if (!created) {
                failure = created.error();
                return;
            }
            device.app = std::move(*created);
        }),
                  "");
        ASSERT_TRUE(device.app) << failure;
        // The identity path is known only once the window's configuration exists, so the key is
        // written after creation, and its folder is made first.
        fs::create_directories(fs::path(device.app->config.identity_path).parent_path());
        device.identity = test_support::write_identity(device.app->config.identity_path, seed);
        ASSERT_EQ(device.identity.size(), 43u);
    }

    // korvane-test-home-host with both devices paired and confirmed.
    std::string start_home_host(const std::vector<const Device*>& devices) {
        namespace stand_in = testbed::account_service;
        // Failures here are EXPECTs with an empty string returned, since ASSERT works only in
        // functions returning void. The caller notices through the length of the result.
        rig::Host& home = rig_->host(rig::kHomeHost);
        const std::string host_identity = test_support::write_identity(home.folder() / "host.key", kHostSeed);
        const auto host_key = test_support::identity_of_seed(kHostSeed);
        const fs::path registry = home.folder() / "registry";
        // Counts up per device, 0x51 for the first and 0x52 for the second, so the two pairings
        // differ.
        std::uint8_t pairing = 0x51;
        for (const Device* device : devices) {
            // These display names are what the windows later show: the sender looks for the member
            // "Receiver desk", and the offer begins with "Sender laptop".
            EXPECT_EQ(
                test_support::write_confirmed_device(registry, host_identity, device->identity,
                                                     device == &sender_ ? "Sender laptop" : "Receiver desk", pairing++),
                "");
        }
        const fs::path host_folder = home.folder() / "host-folder";
        const fs::path config = test_support::write_linked_home_host(home, host_folder, kHostId, host_key);
        EXPECT_FALSE(config.empty());
        fs::create_directory(home.folder() / "account-service");
        const stand_in::StandInOptions account = test_support::host_account_service(home, host_key, kHostIdText, "{}");
        auto service = stand_in::AccountServiceStandIn::start(home.folder() / "account-service", account);
        EXPECT_TRUE(service) << service.error();
        if (!service) return "";
        // Moved into the fixture before the host starts, because the host is started against this
        // object and goes on using it after this method returns.
        account_.emplace(std::move(*service));
        host_ = test_support::start_test_home_host(
            home, *account_, {.config = config, .registry = registry, .host_folder = host_folder});
        if (host_ == nullptr) return "";
        // Three waits, each further along: the host reports the identity written above, it reaches
        // the relay, and the account service has had at least one request. Only then are the
        // devices told to connect.
        EXPECT_EQ(host_->wait_for_line("identity ", 30s), std::optional<std::string>(host_identity)) << host_->log();
        EXPECT_TRUE(host_->wait_for_text("first relay ready", 60s)) << host_->log();
        EXPECT_TRUE(test_support::eventually([&] { return !account_->request_log().empty(); }, 60s)) << host_->log();
        return host_identity;
    }

    void frame(Device& device) {
        // Both windows draw in turn on the one ImGui context, so its input state is shared between
        // them.
        imgui_.frame([&] { frame::update_frame(*device.app, device.context); });
    }
    void click(Device& device, const widgets::WidgetNode& node) {
        // Aims at the middle of the node: one at x 100 and 40 wide is clicked at x 120. The
        // rectangle comes from an earlier frame, so the node should be freshly found.
        imgui_.click(node.rect.x + node.rect.width / 2, node.rect.y + node.rect.height / 2,
                     [&] { frame::update_frame(*device.app, device.context); });
        // Moves the pointer off every widget and draws once more, so that no hover is left for the
        // next frame, which may be the other window's.
        ImGui::GetIO().MousePos = ImVec2(-1, -1);
        frame(device);
    }
    // Draws the device's frames until `found` names a node.
    std::optional<widgets::WidgetNode> wait_for_node(Device& device, std::string_view role, std::string_view label,
                                                     std::chrono::milliseconds limit) {
        std::optional<widgets::WidgetNode> node;
        test_support::eventually(
            [&] {
                // Two frames are drawn before each lookup, so the node and its rectangle come from
                // the second. `node` is overwritten on each try and is therefore empty if the time
                // runs out.
                frame(device);
                frame(device);
                node = device.app->widgets.find(role, label);
                return node.has_value();
            },
            limit);
        return node;
    }
    std::string b3sum(const fs::path& file) {
        // --no-names leaves out the path, so files in different places can be compared by output
        // alone. The output keeps its newline.
        const auto run = rig_->host(rig::kClientHost).run_tool("/usr/bin/b3sum", {"--no-names", file.string()}, 60s);
        return run.output;
    }

    std::unique_ptr<rig::Rig> rig_;
    std::optional<testbed::account_service::AccountServiceStandIn> account_;
    // Not owned here; it is set by start_home_host and used afterwards for the log in failure
    // messages.
    rig::Program* host_ = nullptr;
    test_support::HeadlessImGui imgui_{window::kWindowWidth, 1400};
    Device sender_;
    Device receiver_;
};

TEST_F(EndToEndFilesShare, AFileChosenThroughThePortalIsAcceptedOnTheOtherDeviceAndArrivesWhole) {
    ASSERT_TRUE(rig::start_test_relays(*rig_, 1));
    const fs::path lan_files = rig_->folder() / "files";
    fs::create_directory(lan_files);
    ASSERT_TRUE(rig::start_home_lan(*rig_, lan_files));
    make_device(sender_, rig_->host(rig::kClientHost), kSenderSeed);
    // An ASSERT inside make_device returns only from make_device, so the test has to stop itself
    // here before using a half-made device.
    if (HasFatalFailure()) return;
    make_device(receiver_, rig_->host(kSecondClient), kReceiverSeed);
    if (HasFatalFailure()) return;
    // Comes after both devices are made, because the registry needs their identities, and after
    // the relay is up, because the host is waited on until it reaches it.
    const std::string host_identity = start_home_host({&sender_, &receiver_});
    ASSERT_EQ(host_identity.size(), 43u);

    // Both save the Home (paired: no access password) and connect.
    for (Device* device : {&sender_, &receiver_}) {
        auto home = connections::approved_home_record("Rig home", host_identity, std::nullopt);
        ASSERT_TRUE(control::apply_home_profile(*device->app, home));
        control::handle_card_action(*device->app, window::ConnectOrDisconnect{}, false);
        EXPECT_EQ(device->app->notice, "");
    }
    for (Device* device : {&sender_, &receiver_}) {
        ASSERT_TRUE(test_support::eventually([&] { return device->status().phase == 2; }, 90s))
            << device->status().status_text << "\n"
            << device->helper->program().log() << host_->log();
        // Past "Connecting": the session's link has its Home's answer.
        ASSERT_TRUE(test_support::eventually([&] { return device->sharing()->status > 1; }, 60s));
        ASSERT_TRUE(test_support::eventually([&] { return device->sharing()->status == kSharingAvailable; }, 60s))
            << "sharing status " << static_cast<int>(device->sharing()->status);
    }
    ASSERT_TRUE(test_support::eventually(
        [&] {
            // Copies the list, so it stays valid after the temporary snapshot pointer is gone.
            // Sharing can be available before the other device is listed, hence this separate
            // wait.
            const auto members = sender_.sharing()->members;
            return std::ranges::any_of(members, [&](const auto& m) { return m.identity == receiver_.identity; });
        },
        60s))
        << "the receiver is not listed to the sender";

    // 64 MiB of random bytes, chosen through the portal.
    const fs::path source = sender_.host->folder() / "holiday photos.bin";
    {
        // A fixed seed gives the same bytes on every run. Blocks do not repeat as zeros would, so
        // a lost or swapped block changes the hash.
        std::mt19937_64 random(0x165);
        std::ofstream out(source, std::ios::binary);
        // 8192 words of 8 bytes make 65,536 bytes a write. The enclosing braces close the stream,
        // so the whole file is on disk before it is chosen.
        std::vector<std::uint64_t> block(8192);
        for (std::uint64_t written = 0; written < kFileBytes; written += block.size() * sizeof(block[0])) {
            for (auto& word : block)
                word = random();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    test_support::PrivateSessionBus bus(rig_->folder());
    ASSERT_TRUE(bus.ready());
    // Must be set before the click that opens the chooser. Declared after `bus`, it is restored
    // before the bus goes away.
    const ScopedEnvironment session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address());
    // Prepares the portal's answer in advance, since the dialog is answered with no one to click
    // in it.
    ASSERT_TRUE(bus.pick(source.string()));

    sender_.app->tab = 1;
    receiver_.app->tab = 1;
    const auto choose = wait_for_node(sender_, "button", "Choose file\u2026", 10s);
    ASSERT_TRUE(choose);
    click(sender_, *choose);
    EXPECT_EQ(bus.portal_line(10s), "chooser Choose a file to send");
    // The answer arrives between frames, so the window is drawn until its file zone carries the
    // chosen name.
    const auto chosen = wait_for_node(sender_, "file-zone", "holiday photos.bin", 20s);
    ASSERT_TRUE(chosen) << sender_.app->files_view.notice.value_or("");
    EXPECT_EQ(chosen->value, "64.0 MiB");
    const auto member = wait_for_node(sender_, "member", "Receiver desk", 10s);
    ASSERT_TRUE(member);
    click(sender_, *member);
    const auto send = wait_for_node(sender_, "button", "Send", 5s);
    // Send becomes enabled only with both a file and a recipient, which is why the member is
    // clicked first.
    ASSERT_TRUE(send && send->enabled);
    click(sender_, *send);
    EXPECT_FALSE(sender_.app->files_view.notice.has_value()) << *sender_.app->files_view.notice;

    // The receiver is offered it and accepts into its own Downloads.
    const fs::path receiver_home = receiver_.host->folder() / "home";
    fs::create_directories(receiver_home);
    // Set before Accept, so that the save lands in the receiver's rig folder and not in the
    // Downloads of whoever runs the test. Both variables stay in force to the end of the test.
    const ScopedEnvironment home("HOME", receiver_home.string());
    const ScopedEnvironment config_home("XDG_CONFIG_HOME", (receiver_.host->folder() / "config-home").string());
    const auto offer = wait_for_node(receiver_, "offer", "Sender laptop wants to send you a file", 60s);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->value, "holiday photos.bin");
    const auto accept = wait_for_node(receiver_, "button", "Accept", 5s);
    ASSERT_TRUE(accept);
    click(receiver_, *accept);
    EXPECT_FALSE(receiver_.app->files_view.notice.has_value()) << *receiver_.app->files_view.notice;

    // Draws only the given window until its row shows exactly `text`; passing texts such as a
    // percentage just keep it waiting.
    const auto saved_row = [&](Device& device, std::string_view text) {
        return test_support::eventually(
            [&] {
                frame(device);
                const auto row = device.app->widgets.find("transfer", "holiday photos.bin");
                return row && row->value == text;
            },
            120s);
    };
    EXPECT_TRUE(saved_row(receiver_, "Saved to Downloads/holiday photos.bin"))
        << receiver_.app->widgets.find("transfer", "holiday photos.bin").value_or(widgets::WidgetNode{}).value;
    EXPECT_TRUE(saved_row(sender_, "Sent to Receiver desk"))
        << sender_.app->widgets.find("transfer", "holiday photos.bin").value_or(widgets::WidgetNode{}).value;
    const fs::path saved = receiver_home / "Downloads" / "holiday photos.bin";
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_EQ(fs::file_size(saved), kFileBytes);
    const std::string expected = b3sum(source);
    // 64 hex digits and a newline. This also keeps two empty outputs from a failed b3sum from
    // passing as equal below.
    EXPECT_EQ(expected.size(), 65u);
    EXPECT_EQ(b3sum(saved), expected);
    fs::remove(saved);
    fs::remove(source);

    // The same action that connected now disconnects. Both windows are told first and waited for
    // afterwards, until each reports phase 0.
    for (Device* device : {&sender_, &receiver_})
        control::handle_card_action(*device->app, window::ConnectOrDisconnect{}, true);
    for (Device* device : {&sender_, &receiver_})
        EXPECT_TRUE(test_support::eventually([&] { return device->status().phase == 0; }, 30s));
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::files
