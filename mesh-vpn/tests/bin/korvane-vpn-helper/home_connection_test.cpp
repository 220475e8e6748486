// korvane-vpn-helper as built, serving Home connections for real: as root in
// an isolated host whose /etc and /usr/bin are overlays (resolv.conf linked
// to the systemd-resolved stub and a stand-in resolvectl), with a private
// system bus at its usual path that holds stand-ins for systemd-logind and
// systemd-resolved. The resolver watch is the real busctl under setpriv on
// that bus; the caller is korvane-host's client of the service, running as
// nobody and admitted through the stand-in logind, and receives the
// tunnel's descriptor. Every way a connection ends must bring the kernel
// back to its first dumps.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bin/korvane-vpn-helper/helper_process.hpp"
#include "bin/korvane-vpn-helper/host_client.hpp"
#include "mesh_vpn/home_helper/linux/native_home_backend.hpp"
#include "mesh_vpn/home_helper/linux/service_listener.hpp"
#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "native_home/linux/policy_support.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/helper_protocol_fixtures.hpp"
#include "support/isolated_host.hpp"
#include "support/private_bus.hpp"
#include "support/service_caller.hpp"
#include "support/stand_in_system.hpp"

namespace korvane::mesh_vpn {
namespace {

namespace fs = std::filesystem;
using home_helper::protocol::HomeActivation;
using test_support::HelperOptions;
using test_support::HelperProcess;
using test_support::HostClient;
using test_support::in_isolated_host;
using test_support::kNobody;
using test_support::ServiceCaller;
using test_support::StandInSystem;

const fs::path kSocketPath = "/run/korvane-vpnhelper.sock";
const fs::path kJournalFolder = "/run/korvane-vpn/native-policy";
constexpr std::string_view kReady = "Korvane VPN service ready";
const std::string kNetworkChanged = "The current network changed; reconnect Home to validate its routes and DNS";

std::string run_ip(const std::vector<std::string>& arguments) {
    return test_support::ip(arguments);
}

// The kernel's state as the tools print it.
std::string dumps() {
    return native_home::linux::test::kernel_dumps() + run_ip({"-j", "link"}) + run_ip({"-j", "addr"}) +
           test_support::run_program("/usr/sbin/nft", {"-j", "list", "ruleset"}, {}).out;
}

HomeActivation internet_activation() {
    auto activation = test_support::home_internet();
    activation.relays = test_support::ips({"203.0.113.5"});
    return activation;
}

HomeActivation named_activation(std::string_view name) {
    return name == "internet" ? internet_activation() : test_support::home_only();
}

std::unique_ptr<HelperProcess> start_service() {
    auto service = std::make_unique<HelperProcess>(HelperOptions{});
    EXPECT_TRUE(service->wait_for_output(kReady)) << service->out() << service->err();
    return service;
}

// korvane-host's client as nobody, connected.
std::unique_ptr<HostClient> connect_client() {
    auto client = std::make_unique<HostClient>(kNobody, kSocketPath.string(), named_activation);
    EXPECT_EQ(client->ask("connect"), "ok");
    return client;
}

// Activates `name` and gives the tunnel's interface index (0 on failure).
std::uint32_t activate(HostClient& client, const std::string& name) {
    const std::string answer = client.ask("activate " + name);
    const std::string expected = "activated korvane0 ";
    EXPECT_EQ(answer.rfind(expected, 0), 0U) << answer;
    if (answer.rfind(expected, 0) != 0) return 0;
    return static_cast<std::uint32_t>(std::stoul(answer.substr(expected.size())));
}

bool back_to(const std::string& before) {
    return test_support::wait_until([&] { return dumps() == before; }, std::chrono::seconds(10));
}

bool journal_recorded() {
    if (!fs::exists(kJournalFolder)) return false;
    for (const auto& entry : fs::directory_iterator(kJournalFolder))
        if (entry.path().extension() == ".fb") return true;
    return false;
}

std::size_t rules_at(std::uint32_t priority) {
    std::size_t count = 0;
    for (const char* family : {"-4", "-6"}) {
        const auto rules = nlohmann::json::parse(run_ip({"-j", family, "rule"}));
        for (const auto& rule : rules)
            if (rule.value("priority", 0U) == priority) ++count;
    }
    return count;
}

// The client's answer to "watch" once the service ended its connection for
// a changed network.
void expect_network_changed(HostClient& client) {
    const std::string answer = client.answer();
    EXPECT_EQ(answer.rfind("changed ", 0), 0U) << answer;
    EXPECT_NE(answer.find(kNetworkChanged), std::string::npos) << answer;
}

enum class End { Release, CloseClient, Sigterm };

TEST(KernelPeerHelperProgram, HomeInternetIsAppliedAndEveryEndBringsBackTheFirstDumps) {
    const auto skipped = in_isolated_host([] {
        StandInSystem system;
        const auto before = dumps();
        for (const End end : {End::Release, End::CloseClient, End::Sigterm}) {
            SCOPED_TRACE(static_cast<int>(end));
            auto service = start_service();
            auto client = connect_client();
            const auto index = activate(*client, "internet");
            ASSERT_NE(index, 0U) << service->out() << service->err();
            const std::string link_text = run_ip({"-j", "-d", "link", "show", "korvane0"});
            // What the service did when the tunnel is already gone.
            ASSERT_FALSE(link_text.empty()) << service->out() << service->err();
            const auto link = nlohmann::json::parse(link_text);
            EXPECT_EQ(link[0]["mtu"], 1280);
            EXPECT_EQ(link[0]["linkinfo"]["info_kind"], "tun");
            EXPECT_NE(run_ip({"-j", "addr", "show", "korvane0"}).find("fd77:a4c1:5e29::c8"), std::string::npos);
            EXPECT_NE(test_support::run_program("/usr/sbin/nft", {"list", "tables"}, {})
                          .out.find("korvane-dns-" + std::to_string(index)),
                      std::string::npos);
            EXPECT_EQ(rules_at(10000), 2U);
            EXPECT_EQ(rules_at(9999), 1U);
            EXPECT_NE(run_ip({"route", "show", "203.0.113.5"}).find("proto 242"), std::string::npos);
            EXPECT_EQ(client->ask("echo 10.77.0.200"), "ok") << service->out();

            EXPECT_EQ(client->ask("relays 198.51.100.9"), "ok") << service->out();
            EXPECT_EQ(rules_at(9999), 2U);
            EXPECT_NE(run_ip({"route", "show", "198.51.100.9"}), "");

            switch (end) {
                case End::Release: EXPECT_EQ(client->ask("release"), "ok"); break;
                case End::CloseClient: EXPECT_EQ(client->ask("close"), "ok"); break;
                case End::Sigterm:
                    service->signal(SIGTERM);
                    EXPECT_EQ(service->wait_for_exit(), std::optional<int>(0)) << service->out();
                    break;
            }
            // The client still holds its descriptor of the tunnel.
            EXPECT_TRUE(back_to(before)) << service->out();
            EXPECT_TRUE(test_support::wait_until([] { return !journal_recorded(); }, std::chrono::seconds(10)));
        }
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerHelperProgram, HomeOnlyRoutesGoThroughTheTunnelWithoutRules) {
    const auto skipped = in_isolated_host([] {
        StandInSystem system;
        const auto before = dumps();
        auto service = start_service();
        auto client = connect_client();
        ASSERT_NE(activate(*client, "home-only"), 0U) << service->out() << service->err();
        EXPECT_NE(run_ip({"route", "show", "192.168.1.0/24"}).find("metric 5"), std::string::npos);
        EXPECT_EQ(rules_at(10000), 0U);
        EXPECT_EQ(rules_at(9999), 0U);
        EXPECT_EQ(client->ask("release"), "ok");
        EXPECT_TRUE(back_to(before));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerHelperProgram, AnAddressAddedUnderAnActiveConnectionEndsItAndUndoesIt) {
    const auto skipped = in_isolated_host([] {
        StandInSystem system;
        const auto before = dumps();
        auto service = start_service();
        auto client = connect_client();
        ASSERT_NE(activate(*client, "internet"), 0U) << service->out() << service->err();
        client->send("watch");
        run_ip({"addr", "add", "192.0.2.77/24", "dev", "kv0"});
        expect_network_changed(*client);
        run_ip({"addr", "del", "192.0.2.77/24", "dev", "kv0"});
        EXPECT_TRUE(back_to(before));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The service removes the tunnel before it sends the reason of an end it
// made itself, so a client reading the tunnel meets the removed device
// (EBADFD) before the reason arrives. Its session still ends with the
// service's reason, which korvane-host readmits, never with the read's
// failure.
TEST(KernelPeerHelperProgram, AClientReadingTheTunnelWhenTheServiceEndsItsConnectionEndsWithTheServicesReason) {
    const auto skipped = in_isolated_host([] {
        StandInSystem system;
        const auto before = dumps();
        auto service = start_service();
        for (const char* name : {"internet", "home-only"}) {
            SCOPED_TRACE(name);
            auto client = connect_client();
            ASSERT_NE(activate(*client, name), 0U) << service->out() << service->err();
            client->send("read-tunnel");
            run_ip({"addr", "add", "192.0.2.77/24", "dev", "kv0"});
            EXPECT_EQ(client->answer(), "changed Home network policy ended: " + kNetworkChanged) << service->out();
            run_ip({"addr", "del", "192.0.2.77/24", "dev", "kv0"});
            EXPECT_TRUE(back_to(before)) << service->out();
        }
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerHelperProgram, ResolvedChangingUnderAnActiveConnectionEndsItAndUndoesIt) {
    const auto skipped = in_isolated_host([] {
        StandInSystem system;
        const auto before = dumps();
        auto service = start_service();
        enum class Event { PropertiesChanged, NameDropped };
        for (const Event event : {Event::PropertiesChanged, Event::NameDropped}) {
            SCOPED_TRACE(static_cast<int>(event));
            auto client = connect_client();
            ASSERT_NE(activate(*client, "internet"), 0U) << service->out() << service->err();
            client->send("watch");
            if (event == Event::PropertiesChanged) {
                EXPECT_GE(system.resolver().emit_properties_changed(), 0);
            } else {
                EXPECT_GE(system.resolver().drop_name(), 0);
            }
            expect_network_changed(*client);
            EXPECT_TRUE(back_to(before)) << service->out();
            EXPECT_TRUE(test_support::wait_until([] { return !journal_recorded(); }, std::chrono::seconds(10)));
        }
        EXPECT_GE(system.resolver().take_name(), 0);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerHelperProgram, AKilledServicesConnectionIsUndoneByItsGuardianOrTheNextStart) {
    const auto skipped = in_isolated_host([] {
        StandInSystem system;
        const auto before = dumps();
        for (const char* name : {"internet", "home-only"}) {
            SCOPED_TRACE(name);
            auto service = start_service();
            auto client = connect_client();
            ASSERT_NE(activate(*client, name), 0U) << service->out() << service->err();
            ASSERT_TRUE(journal_recorded());
            service->signal(SIGKILL);
            service->wait_for_exit();
            // The client keeps its descriptor: only the guardian's undo
            // removes the tunnel.
            EXPECT_TRUE(back_to(before));
            EXPECT_TRUE(test_support::wait_until([] { return !journal_recorded(); }, std::chrono::seconds(10)));
        }
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerHelperProgram, AnActivateWhileIdleOrACallerGoneBeforeActivatedChangesNothing) {
    const auto skipped = in_isolated_host([] {
        StandInSystem system;
        const auto before = dumps();
        auto service = start_service();
        {
            auto client = connect_client();
            const std::string answer = client->ask("activate-unprepared internet");
            EXPECT_EQ(answer.rfind("failed ", 0), 0U) << answer;
            EXPECT_EQ(answer.find("with a descriptor"), std::string::npos) << answer;
            EXPECT_EQ(dumps(), before);
            EXPECT_EQ(client->ask("leave-during internet"), "ok");
        }
        // The activation ran on (another account's connection for root); its
        // hand-over failed and undid it.
        auto [caller, error] = ServiceCaller::connect(kSocketPath);
        ASSERT_EQ(error, 0);
        std::optional<home_helper::protocol::HelperServiceState> state;
        for (int attempt = 0; attempt < 100; ++attempt) {
            state = test_support::ask_status(caller);
            if (state == home_helper::protocol::HelperServiceState::NoHomeConnection) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(state, home_helper::protocol::HelperServiceState::NoHomeConnection);
        EXPECT_EQ(dumps(), before) << service->out();
        EXPECT_FALSE(journal_recorded());
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The service's library in a forked child whose observer stops the change
// named `step` before it is made (and tells `stopped`), for SIGKILL there.
pid_t serve_until(const std::string& step, int stopped) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child != 0) return child;
    auto tools = home_helper::linux::system_home_network_tools();
    tools.guardian_program = test_support::kHelperProgram;
    tools.observer = [step, stopped](std::string_view change) {
        if (change != step) return;
        static_cast<void>(::write(stopped, "s", 1));
        for (;;)
            ::pause();
    };
    platform::runtime::Runtime runtime(platform::runtime::Runtime::multi_thread(2, "service"));
    const platform::runtime::CancellationToken shutdown;
    runtime.block_on(home_helper::linux::serve_listener(home_helper::linux::ServicePaths::system(),
                                                        platform::runtime::system_clock(), shutdown,
                                                        home_helper::linux::native_home_network_backend(tools)));
    std::_Exit(0);
}

void wait_until_listening() {
    EXPECT_TRUE(test_support::wait_until([&] { return ServiceCaller::connect(kSocketPath).second == 0; }));
}

// The route guardians `parent` started (from any of its threads).
std::set<pid_t> guardians_of(pid_t parent) {
    std::set<pid_t> found;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
        std::ifstream in(task.path() / "children");
        pid_t child = 0;
        while (in >> child) {
            std::ifstream command("/proc/" + std::to_string(child) + "/cmdline");
            const std::string line(std::istreambuf_iterator<char>(command), {});
            if (line.find("--native-home-route-guardian") != std::string::npos) found.insert(child);
        }
    }
    return found;
}

struct KillCase {
    const char* activation;
    const char* step;
};

// Stops the service before `step`, kills it (and its guardian when
// `guardian_too`) while the client keeps its connection and descriptor,
// and expects the kernel back at `before` with no journal left.
void expect_undone_after_kill(const KillCase& c, bool guardian_too, const std::string& before) {
    int stopped[2];
    ASSERT_EQ(::pipe(stopped), 0);
    const pid_t service = serve_until(c.step, stopped[1]);
    ::close(stopped[1]);
    wait_until_listening();
    auto client = connect_client();
    if (std::string_view(c.step) == "relays") {
        ASSERT_NE(activate(*client, c.activation), 0U);
        client->send("relays 198.51.100.9");
    } else {
        client->send(std::string("activate ") + c.activation);
    }
    // Bounded: a service that never reaches the step fails the case instead
    // of holding the test until its time-out.
    pollfd reached{stopped[0], POLLIN, 0};
    char byte = 0;
    const bool at_step = ::poll(&reached, 1, 60'000) == 1 && ::read(stopped[0], &byte, 1) == 1;
    EXPECT_TRUE(at_step) << "the service did not reach " << c.step;
    ::close(stopped[0]);
    const auto guardians = guardians_of(service);
    EXPECT_EQ(guardians.size(), 1U);
    for (const pid_t guardian : guardians) {
        // Its lock (and journal folder), its socket and the service's
        // standard error; nothing of the tunnel, the DNS guard or the
        // service's other descriptors.
        const fs::path fds = "/proc/" + std::to_string(guardian) + "/fd";
        const auto socket = fs::read_symlink(fds / "1");
        EXPECT_EQ(socket.string().rfind("socket:", 0), 0U) << socket;
        for (const auto& entry : fs::directory_iterator(fds)) {
            if (entry.path().filename() == "2") continue;
            const auto target = fs::read_symlink(entry.path());
            EXPECT_TRUE(target == socket || target == kJournalFolder || target.parent_path() == kJournalFolder)
                << entry.path() << " -> " << target;
        }
        if (guardian_too) ::kill(guardian, SIGKILL);
    }
    ::kill(service, SIGKILL);
    int status = 0;
    ::waitpid(service, &status, 0);
    // The client's call fails once the service is gone.
    EXPECT_EQ(client->answer().rfind("failed ", 0), 0U);
    if (guardian_too) {
        // The next start undoes what the journal records.
        auto next = start_service();
        EXPECT_TRUE(back_to(before)) << next->out();
        next->signal(SIGTERM);
        EXPECT_EQ(next->wait_for_exit(), std::optional<int>(0));
    } else {
        EXPECT_TRUE(back_to(before));
    }
    // The record goes once everything it names is undone.
    EXPECT_TRUE(test_support::wait_until([] { return !journal_recorded(); }, std::chrono::seconds(10)));
}

TEST(KernelPeerHelperProgram, AServiceKilledBeforeEachChangeIsUndoneByItsGuardianOrTheNextStart) {
    const auto skipped = in_isolated_host([] {
        StandInSystem system;
        const auto before = dumps();
        const KillCase cases[] = {
            {"internet", "tunnel"},         {"internet", "DNS guard"},  {"internet", "routes"},
            {"internet", "policy routing"}, {"internet", "link DNS"},   {"internet", "relays"},
            {"home-only", "tunnel"},        {"home-only", "DNS guard"}, {"home-only", "routes"},
            {"home-only", "link DNS"},      {"home-only", "relays"},
        };
        for (const auto& c : cases) {
            for (const bool guardian_too : {false, true}) {
                SCOPED_TRACE(std::string(c.activation) + " " + c.step + (guardian_too ? " with the guardian" : ""));
                expect_undone_after_kill(c, guardian_too, before);
            }
        }
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn
