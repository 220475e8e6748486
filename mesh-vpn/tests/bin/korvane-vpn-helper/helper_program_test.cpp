// korvane-vpn-helper as built: its command line, the clean-up mode, and the
// service's runtime directory, socket, start-up recovery, shutdown and
// callers. Everything but the usage errors runs as root in an isolated host
// (own network and mount namespaces, a private tmpfs on /run).
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bin/korvane-vpn-helper/helper_process.hpp"
#include "mesh_vpn/home_helper/linux/runtime_directory.hpp"
#include "mesh_vpn/home_helper/linux/service_listener.hpp"
#include "mesh_vpn/native_home/linux/dns_recovery.hpp"
#include "mesh_vpn/native_home/linux/firewall/dns_firewall.hpp"
#include "mesh_vpn/native_home/linux/policy_journal.hpp"
#include "mesh_vpn/native_home/linux/policy_routes.hpp"
#include "mesh_vpn/native_home/linux/tunnel_link.hpp"
#include "mesh_vpn/route/route_lease.hpp"
#include "native_home/linux/policy_support.hpp"
#include "support/isolated_host.hpp"
#include "support/service_caller.hpp"

namespace korvane::mesh_vpn {
namespace {

namespace fs = std::filesystem;
using test_support::ask_status;
using test_support::HelperOptions;
using test_support::HelperProcess;
using test_support::in_isolated_host;
using test_support::run_helper;
using test_support::ServiceCaller;

const fs::path kRuntimeDirectory = "/run/korvane-vpn";
const fs::path kJournalFolder = "/run/korvane-vpn/native-policy";
// Lies beside the runtime directory and not in it, so clean-up has to remove the two separately.
const fs::path kSocketPath = "/run/korvane-vpnhelper.sock";
constexpr std::string_view kReady = "Korvane VPN service ready";
const std::string kCleanUpFailed = "Korvane VPN could not remove its network state: ";

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& path) {
    struct stat seen {};
    // lstat looks at what stands at the path itself, so a link would show its own mode. The mask
    // then drops the file type: 0100644 becomes 0644.
    EXPECT_EQ(::lstat(path.c_str(), &seen), 0) << path;
    return seen.st_mode & 07777;
}

// Removes what a case left under the isolated host's /run.
void clear_run() {
    for (const auto& path : {kRuntimeDirectory, kSocketPath, fs::path("/run/elsewhere")})
        fs::remove_all(path);
}

// A socket file nobody listens on, as a crashed service leaves it.
void leave_stale_socket() {
    const platform::io::OwnedFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSocketPath.c_str(), sizeof(address.sun_path) - 1);
    // Closing the descriptor, which happens at the end of the function, does not remove the file
    // that bind made. As the socket never listened, a connect to the path is refused.
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
}

// Returns once the ready line is on standard output, so the caller can look at the recovered state
// and connect at once. Letting the returned process go before it has exited kills it with SIGKILL,
// which is why the tests stop it with expect_stopped_by_sigterm first.
std::unique_ptr<HelperProcess> start_service(HelperOptions options = {}) {
    auto service = std::make_unique<HelperProcess>(options);
    EXPECT_TRUE(service->wait_for_output(kReady)) << service->out() << service->err();
    return service;
}

// A root caller is served: no Home connection is active.
void expect_served_caller() {
    auto [caller, error] = ServiceCaller::connect(kSocketPath);
    ASSERT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(ask_status(caller), home_helper::protocol::HelperServiceState::NoHomeConnection);
}

void expect_stopped_by_sigterm(HelperProcess& service) {
    service.signal(SIGTERM);
    // Status 0 means that the service handled the signal and ended by itself. Death by the signal
    // would give -1, and a service still running after 20 seconds nothing at all.
    EXPECT_EQ(service.wait_for_exit(), std::optional<int>(0)) << service.out() << service.err();
}

// What a crashed service left: the tunnel stays open, its changes stay in
// the kernel, recorded in the journal.
struct LeftBehind {
    // Held by the test, because the kernel removes a non-persistent tunnel device, and the routes
    // on it, when its last descriptor closes.
    platform::io::OwnedFd tunnel;
    std::string before;  // the kernel's dumps before the changes
};

// A holder process opens the journal and runs `install`, which calls `hold`
// once its changes are in place; the holder is then killed, as a crashed
// service would be. What it changed in the kernel and recorded stays behind.
template <class Install>
LeftBehind leave_behind(Install install, const char* refusal) {
    using namespace native_home::linux;
    // The braces evaluate from left to right: the tunnel is there before the dump is taken, so the
    // dump already contains what the device itself brings.
    LeftBehind left{test::open_tunnel(), test::kernel_dumps()};
    fs::create_directories(kRuntimeDirectory);
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Opened in the child, so that the journal's lock belongs to the process that is killed
        // and goes with it.
        auto journal = open_policy_journal(kJournalFolder);
        if (!journal) std::_Exit(2);
        // hold does not return to install. Whatever install still has on its stack, such as the
        // journal or a lease, is therefore alive when SIGKILL comes: no destructor runs, and
        // nothing is undone.
        const auto hold = [&] {
            static_cast<void>(::write(ready[1], "r", 1));
            ::pause();
            std::_Exit(0);
        };
        install(std::make_shared<PolicyJournal>(std::move(*journal)), hold);
        // Reached when install came back without calling hold, so one of its steps failed. _Exit
        // skips the test program's exit handlers, which are for the parent to run.
        std::_Exit(3);
    }
    ::close(ready[1]);
    char byte = 0;
    // One byte means that the changes are in place. The parent has closed its own write end, so a
    // holder that exits early ends the read with 0 and does not leave it waiting.
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << refusal;
    ::close(ready[0]);
    // Without a difference here, a later comparison with the first dump would pass even if
    // recovery did nothing.
    EXPECT_NE(test::kernel_dumps(), left.before);
    ::kill(holder, SIGKILL);
    // Waiting for the holder's end matters: until it is gone it still has the journal's lock, and
    // the helper run next would be refused.
    int status = 0;
    ::waitpid(holder, &status, 0);
    return left;
}

// Policy routing stays in the kernel, recorded in the journal.
LeftBehind leave_policy_routing_behind() {
    using namespace native_home::linux;
    return leave_behind(
        [](std::shared_ptr<PolicyJournal> journal, const auto& hold) {
            const auto state =
                install_policy_routes(journal, test::tunnel_index(), {asio::ip::make_address("192.0.2.1")});
            if (state) hold();
        },
        "the holder could not install the policy");
}

// A route lease's Home route stays in the kernel; the DNS guard's table goes
// with the process; the journal names both.
LeftBehind leave_routes_and_dns_guard_behind() {
    using namespace native_home::linux;
    return leave_behind(
        [](std::shared_ptr<PolicyJournal> journal, const auto& hold) {
            route::RouteLease lease(journal);
            const auto home = platform::records::parse_ip_network("10.1.0.0/16");
            if (!home || !route::activate_route_lease(lease, test::tunnel_index(), {*home}, {})) return;
            // Recorded before the table is made: a holder that dies between the two steps leaves a
            // record without a table, and not a table that no record names.
            if (!record_dns_guard(*journal, test::tunnel_index())) return;
            const std::vector<platform::records::IpAddress> servers{asio::ip::make_address("10.77.0.1")};
            const auto guard = firewall::install_dns_firewall(test::tunnel_index(), servers);
            if (guard) hold();
        },
        "the holder could not install its routes and DNS guard");
}

bool journal_recorded() {
    if (!fs::exists(kJournalFolder)) return false;
    for (const auto& entry : fs::directory_iterator(kJournalFolder))
        if (entry.path().extension() == ".fb") return true;
    return false;
}

// ---- Command line ------------------------------------------------------------

TEST(HelperProgram, AnUnknownSwitchOrAValueForASwitchIsAUsageError) {
    // Giving the switch a value is refused even when the value is true. Status 2 keeps usage
    // errors apart from the failures in the tests below, which end with 1.
    for (const auto& argument : {"--no-such-switch", "--remove-system-state=false", "--remove-system-state=true"}) {
        const auto result = run_helper({argument});
        EXPECT_EQ(result.status, 2) << argument;
        EXPECT_NE(result.err, "") << argument;
        EXPECT_EQ(result.out, "") << argument;
    }
}

TEST(KernelPeerHelperProgram, WithBothSwitchesTheGuardianRunsAndFailsWithoutItsLock) {
    const auto skipped = in_isolated_host([] {
        fs::create_directories(kRuntimeDirectory);
        // A plain file at the socket path serves as a probe: --remove-system-state would remove
        // it, so it shows whether clean-up ran.
        write_file(kSocketPath, "kept");
        const auto result = run_helper({"--remove-system-state", "--native-home-route-guardian"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("Korvane route guardian failed: ", 0), 0U) << result.err;
        EXPECT_EQ(result.out, "");
        // The clean-up did not run.
        EXPECT_EQ(read_file(kSocketPath), "kept");
    });
    // in_isolated_host gives a reason when it could not set up the host and an empty text when the
    // body ran.
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// ---- --remove-system-state ---------------------------------------------------

TEST(KernelPeerHelperProgram, CleanUpRemovesTheServicesFilesOrSaysWhyNot) {
    const auto skipped = in_isolated_host([] {
        // Outlives the single case, so that the lock taken in arrange is still held while the
        // helper runs and is given up in check.
        std::optional<native_home::linux::PolicyJournal> holder;
        struct Case {
            const char* name;
            std::function<void()> arrange;
            int status;
            std::string err;
            std::function<void()> check;
        };
        const Case cases[] = {
            {"missing-directory", [] {}, 0, "", [] { EXPECT_FALSE(fs::exists(kRuntimeDirectory)); }},
            {"socket-path-is-a-link",
             [] {
                 fs::create_directories(kJournalFolder);
                 fs::permissions(kJournalFolder, fs::perms::owner_all);
                 write_file("/run/elsewhere", "target");
                 fs::create_symlink("/run/elsewhere", kSocketPath);
             },
             0, "",
             [] {
                 // symlink_status looks at the link itself. The link has to go while its target,
                 // which is not the service's, keeps its text.
                 EXPECT_FALSE(fs::exists(fs::symlink_status(kSocketPath)));
                 EXPECT_EQ(read_file("/run/elsewhere"), "target");
                 EXPECT_FALSE(fs::exists(kRuntimeDirectory));
             }},
            {"another-file-in-the-directory",
             [] {
                 fs::create_directories(kRuntimeDirectory);
                 write_file(kRuntimeDirectory / "notes", "kept");
                 write_file(kSocketPath, "");
             },
             1, kCleanUpFailed + "Directory not empty\n",
             [] {
                 // The foreign file keeps its directory in place, which makes the status 1, but
                 // the journal folder and the socket are removed all the same.
                 EXPECT_EQ(read_file(kRuntimeDirectory / "notes"), "kept");
                 EXPECT_FALSE(fs::exists(kJournalFolder));
                 EXPECT_FALSE(fs::exists(kSocketPath));
             }},
            {"lock-held",
             [&] {
                 fs::create_directories(kRuntimeDirectory);
                 write_file(kSocketPath, "");
                 auto journal = native_home::linux::open_policy_journal(kJournalFolder);
                 ASSERT_TRUE(journal);
                 holder.emplace(std::move(*journal));
             },
             1, kCleanUpFailed + "route error: " + std::string(native_home::linux::kPolicyLifetimeActiveText) + "\n",
             [&] {
                 // The refusal comes before anything is removed: the holder of the lock may be a
                 // running service that still needs both paths.
                 EXPECT_TRUE(fs::exists(kJournalFolder));
                 EXPECT_TRUE(fs::exists(kSocketPath));
                 holder.reset();
             }},
            {"directory-is-a-link-loop", [] { fs::create_symlink(kRuntimeDirectory, kRuntimeDirectory); }, 1,
             kCleanUpFailed + "Too many levels of symbolic links\n",
             [] { EXPECT_TRUE(fs::is_symlink(kRuntimeDirectory)); }},
        };
        // The cases share one isolated host, so each has to leave /run empty for the next. The
        // last case makes a link to itself, which cannot be followed but can still be removed as a
        // link.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            c.arrange();
            const auto result = run_helper({"--remove-system-state"});
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.err, c.err);
            EXPECT_EQ(result.out, "");
            c.check();
            clear_run();
        }
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// What a crashed holder left, undone by --remove-system-state.
template <class LeaveBehind>
void expect_clean_up_undoes(LeaveBehind leave_behind) {
    const auto skipped = in_isolated_host([&] {
        // Keeps the tunnel open to the end of the body, so the policy has to be undone by the
        // helper and does not vanish along with the device.
        const auto left = leave_behind();
        ASSERT_TRUE(journal_recorded());
        const auto result = run_helper({"--remove-system-state"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(native_home::linux::test::kernel_dumps(), left.before);
        EXPECT_FALSE(fs::exists(kRuntimeDirectory));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerHelperProgram, CleanUpUndoesJournalledPolicyRouting) {
    expect_clean_up_undoes(leave_policy_routing_behind);
}

TEST(KernelPeerHelperProgram, CleanUpUndoesJournalledRoutesAndTheDnsGuard) {
    expect_clean_up_undoes(leave_routes_and_dns_guard_behind);
}

// ---- A damaged journal ---------------------------------------------------------

// Rules, routes, links and nftables tables: what an activation changes.
std::string system_state() {
    // Adds links and nftables tables to the dumps, so that a leftover tunnel or DNS table shows as
    // well.
    return native_home::linux::test::kernel_dumps() + test_support::ip({"-j", "link", "show"}) +
           test_support::run_program("/usr/sbin/nft", {"list", "tables"}, {}).out;
}

// Everything an activation makes, left by a killed holder: policy routing,
// the Home and relay routes in the main table, the DNS guard (gone with the
// holder's socket; a table of the guard's name stays, as one without the
// owner flag would) and the tunnel, all recorded.
LeftBehind leave_everything_behind() {
    using namespace native_home::linux;
    auto left = leave_behind(
        [](std::shared_ptr<PolicyJournal> journal, const auto& hold) {
            if (!record_tunnel(*journal, "korvane0")) return;
            const auto relay = asio::ip::make_address("198.51.100.7");
            if (!install_policy_routes(journal, test::tunnel_index(), {relay})) return;
            route::RouteLease lease(journal);
            const auto home = platform::records::parse_ip_network("10.1.0.0/16");
            if (!home || !route::activate_route_lease(lease, test::tunnel_index(), {*home}, {relay})) return;
            if (!record_dns_guard(*journal, test::tunnel_index())) return;
            const std::vector<platform::records::IpAddress> servers{asio::ip::make_address("10.77.0.1")};
            if (firewall::install_dns_firewall(test::tunnel_index(), servers)) hold();
        },
        "the holder could not make its changes");
    // Added by the test after the holder's death, since the holder's own table is gone by then.
    // Recovery therefore has a table of that name to remove.
    test_support::run_program("/usr/sbin/nft", {"add", "table", "inet", firewall::dns_table_name(test::tunnel_index())},
                              {});
    return left;
}

fs::path journal_file() {
    for (const auto& entry : fs::directory_iterator(kJournalFolder))
        if (entry.path().extension() == ".fb") return entry.path();
    ADD_FAILURE() << "no journal";
    return {};
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void put_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::remove_all(path);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Gives the new file owner-only access whatever the umask, so the damage lies in the contents
    // and not in the mode.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// What stands at the journal's path after the damage, and whether it is
// still there, set aside, after recovery.
struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
};

const Damage kDamages[] = {
    {"truncated",
     [](const fs::path& path) {
         auto bytes = file_bytes(path);
         bytes.resize(bytes.size() / 2);
         put_bytes(path, bytes);
     }},
    {"empty", [](const fs::path& path) { put_bytes(path, {}); }},
    {"bit-flipped",
     [](const fs::path& path) {
         auto bytes = file_bytes(path);
         // Flipping the lowest bit moves the offset by one, as from 0x10 to 0x11, and the size of
         // the file stays the same.
         bytes[0] ^= 0x01;  // the root offset
         put_bytes(path, bytes);
     }},
    {"replaced", [](const fs::path& path) { put_bytes(path, std::vector<std::uint8_t>(300, 0x5A)); }},
    {"folder",
     [](const fs::path& path) {
         fs::remove(path);
         fs::create_directory(path);
     }},
    {"symbolic link",
     [](const fs::path& path) {
         // The link's target lies outside the runtime folder, which
         // --remove-system-state removes whole.
         const fs::path target = "/run/korvane-test-journal-copy";
         // The copy is a whole, readable journal. It is the link at the path, and not the
         // contents, that has to make recovery set it aside.
         fs::copy_file(path, target, fs::copy_options::overwrite_existing);
         fs::remove(path);
         fs::create_symlink(target, path);
     }},
    {"FIFO",
     [](const fs::path& path) {
         fs::remove(path);
         // Opening a FIFO to read normally waits for a writer, and none comes here, so a start
         // that simply opened the path would not reach the ready line.
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
     }},
};

// After each kind of damage to the journal of a dead activation, the start
// of the service and --remove-system-state each set the journal aside,
// remove what carries the service's marks and go on: the system is as it
// was before the activation.
TEST(KernelPeerHelperProgram, ADamagedJournalIsSetAsideAndTheServicesMarksRemoved) {
    for (const auto& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        const auto skipped = in_isolated_host([&] {
            // Taken before there is a tunnel, unlike the dump in LeftBehind, so an equal state
            // later means that the tunnel is gone too.
            const auto before = system_state();
            {
                // The test still holds the tunnel's descriptor when the state is compared, so the
                // device has to be removed by the service and does not go by itself. The end of
                // the inner block closes it before the second round opens another.
                const auto left = leave_everything_behind();
                const auto path = journal_file();
                damage.apply(path);
                auto service = start_service();
                EXPECT_EQ(system_state(), before);
                // Looks at the path without following it, so even a link to nothing would count as
                // still there.
                EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
                bool kept = false;
                // The set-aside journal keeps its name, with .untrusted- and a suffix after it. It
                // no longer ends in .fb, so journal_file finds the new journal in the second
                // round.
                for (const auto& entry : fs::directory_iterator(kJournalFolder))
                    kept |= entry.path().filename().string().starts_with(path.filename().string() + ".untrusted-");
                EXPECT_TRUE(kept);
                EXPECT_NE(service->out().find("Home policy recovery journal could not be trusted"), std::string::npos)
                    << service->out();
                expect_served_caller();
                expect_stopped_by_sigterm(*service);
            }
            {
                const auto left = leave_everything_behind();
                damage.apply(journal_file());
                const auto result = run_helper({"--remove-system-state"});
                EXPECT_EQ(result.status, 0) << result.err << result.out;
                EXPECT_EQ(system_state(), before);
                // The journal set aside in the first round lies below this directory, so it has
                // gone as well.
                EXPECT_FALSE(fs::exists(kRuntimeDirectory));
            }
        });
        if (!skipped.empty()) GTEST_SKIP() << skipped;
    }
}

// ---- The service -------------------------------------------------------------

TEST(KernelPeerHelperProgram, ReplacesAStaleSocketWithAnOpenOneAndNeverTakesOverALiveOne) {
    const auto skipped = in_isolated_host([] {
        leave_stale_socket();
        HelperOptions restrictive;
        // Such a umask strips the group and other bits from the socket file that bind makes, so
        // the mode seen below has to come from the service itself.
        restrictive.umask = 077;
        auto first = start_service(restrictive);
        EXPECT_EQ(mode_of(kSocketPath), home_helper::linux::kHelperSocketMode);
        expect_served_caller();

        // run_helper waits for the exit, so the second helper has to give up by itself. The first
        // still answers afterwards, which shows that the second did not remove or replace the
        // socket.
        const auto second = run_helper({});
        EXPECT_EQ(second.status, 1);
        EXPECT_NE(second.out.find("Korvane VPN service terminated"), std::string::npos) << second.out;
        EXPECT_NE(second.out.find(home_helper::linux::kServiceAlreadyRunningText), std::string::npos) << second.out;
        expect_served_caller();
        expect_stopped_by_sigterm(*first);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A stale socket is replaced, but a file, a directory or a link at the path is refused and left as
// it is. The link points at nothing, and read_symlink reads it without needing the target.
TEST(KernelPeerHelperProgram, AnythingButASocketAtTheSocketPathStopsTheStartUntouched) {
    const auto skipped = in_isolated_host([] {
        struct Case {
            const char* name;
            std::function<void()> arrange;
            std::function<void()> check;
        };
        const Case cases[] = {
            {"file", [] { write_file(kSocketPath, "kept"); }, [] { EXPECT_EQ(read_file(kSocketPath), "kept"); }},
            {"directory", [] { fs::create_directory(kSocketPath); },
             [] { EXPECT_TRUE(fs::is_directory(fs::symlink_status(kSocketPath))); }},
            {"link", [] { fs::create_symlink("/run/elsewhere", kSocketPath); },
             [] { EXPECT_EQ(fs::read_symlink(kSocketPath), "/run/elsewhere"); }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            c.arrange();
            const auto result = run_helper({});
            EXPECT_EQ(result.status, 1);
            EXPECT_NE(
                result.out.find("service state error: " + std::string(home_helper::linux::kSocketPathOccupiedText)),
                std::string::npos)
                << result.out;
            c.check();
            clear_run();
        }
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerHelperProgram, TheRuntimeDirectoryMustBeTheServicesOwn) {
    const auto skipped = in_isolated_host([] {
        struct Case {
            const char* name;
            std::function<void()> arrange;
            bool starts;
        };
        const auto directory = [](mode_t mode, uid_t owner) {
            return [=] {
                ASSERT_EQ(::mkdir(kRuntimeDirectory.c_str(), mode), 0);
                // mkdir applies the umask: with 022, 0775 would come out as 0755 and the
                // group-writable case would test nothing. chmod sets the bits as given.
                ASSERT_EQ(::chmod(kRuntimeDirectory.c_str(), mode), 0);
                ASSERT_EQ(::chown(kRuntimeDirectory.c_str(), owner, owner), 0);
            };
        };
        const Case cases[] = {
            {"group-writable", directory(0775, 0), false},
            {"another-owner", directory(0755, 65534), false},
            {"link",
             [] {
                 // The directory behind the link has an acceptable mode and owner, so the link
                 // itself is the reason for the refusal.
                 ASSERT_EQ(::mkdir("/run/elsewhere", 0755), 0);
                 fs::create_symlink("/run/elsewhere", kRuntimeDirectory);
             },
             false},
            {"private", directory(0700, 0), true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            c.arrange();
            if (c.starts) {
                auto service = start_service();
                // A private directory of the service's own is accepted and opened up from 0700 to
                // 0755.
                EXPECT_EQ(mode_of(kRuntimeDirectory), 0755U);
                expect_stopped_by_sigterm(*service);
            } else {
                const auto result = run_helper({});
                EXPECT_EQ(result.status, 1);
                EXPECT_NE(result.out.find("security validation failed: " +
                                          std::string(home_helper::linux::kRuntimeDirectoryNotOwnedText)),
                          std::string::npos)
                    << result.out;
                EXPECT_FALSE(fs::exists(fs::symlink_status(kSocketPath)));
            }
            clear_run();
        }
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerHelperProgram, SigtermEndsOpenSessionsThenTheService) {
    const auto skipped = in_isolated_host([] {
        auto service = start_service();
        // A root caller is admitted; without systemd-resolved's stub resolver
        // here, its Prepare is refused and its session stays open.
        auto [caller, error] = ServiceCaller::connect(kSocketPath);
        ASSERT_EQ(error, 0);
        EXPECT_EQ(ask_status(caller), home_helper::protocol::HelperServiceState::NoHomeConnection);
        using home_helper::protocol::HelperRequest;
        auto prepare = home_helper::protocol::encode_helper_request(HelperRequest{HelperRequest::Prepare{}});
        ASSERT_TRUE(prepare);
        ASSERT_GT(::send(caller.fd.get(), prepare->bytes().data(), prepare->bytes().size(), MSG_NOSIGNAL), 0);
        EXPECT_TRUE(test_support::failure_kind(caller.receive()).has_value());
        // The refused Prepare has to leave the session in use, or there would be no open session
        // for SIGTERM to end.
        EXPECT_EQ(ask_status(caller), home_helper::protocol::HelperServiceState::NoHomeConnection);
        // The open session ends with the service.
        expect_stopped_by_sigterm(*service);
        // An empty message stands for the end of the connection; nothing else was sent before it.
        EXPECT_EQ(caller.receive(), std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>()));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerHelperProgram, ADeadServicesPolicyRoutingIsUndoneBeforeTheSocketOpens) {
    const auto skipped = in_isolated_host([] {
        const auto left = leave_policy_routing_behind();
        ASSERT_TRUE(journal_recorded());
        auto service = start_service();
        // Compared as soon as the ready line is out, so recovery has to be finished by then, and
        // its record removed.
        EXPECT_EQ(native_home::linux::test::kernel_dumps(), left.before);
        EXPECT_FALSE(journal_recorded());
        expect_stopped_by_sigterm(*service);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerHelperProgram, ACallerWhoseProcessTheServiceCannotSeeIsWarnedAboutAndClosed) {
    const auto skipped = in_isolated_host([] {
        HelperOptions own_namespace;
        // From inside its own PID namespace the service sees process id 0 for a peer outside it,
        // so it cannot tell which process is calling.
        own_namespace.own_pid_namespace = true;
        auto service = start_service(own_namespace);
        auto [caller, error] = ServiceCaller::connect(kSocketPath);
        ASSERT_EQ(error, 0);
        // Closed without a reply.
        EXPECT_EQ(caller.receive(), std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>()));
        EXPECT_TRUE(service->wait_for_output(home_helper::linux::kPeerWithoutProcessText)) << service->out();
        EXPECT_NE(service->out().find("Korvane VPN service accept failed"), std::string::npos);
        // One failed accept does not end the service. The signal goes to the waiting middle
        // process, which passes it on and exits with the service's status.
        expect_stopped_by_sigterm(*service);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn
