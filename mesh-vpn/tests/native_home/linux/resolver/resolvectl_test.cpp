// The resolvectl runner against stand-in programs written into a temporary
// folder (this machine has no systemd-resolved), once at the fixed path
// through an overlay in a private mount namespace, and the reader of the
// `resolvectl dns` listing on fixture texts in the tool's layout.
#include "mesh_vpn/native_home/linux/resolver/resolvectl.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/runtime/runtime.hpp"
#include "support/read_file.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace korvane::mesh_vpn::native_home::linux::resolver;
using korvane::mesh_vpn::errors::debug_form;
using korvane::mesh_vpn::errors::ServiceError;
using korvane::platform::runtime::ManualClock;
using korvane::platform::runtime::Runtime;
using korvane::test_support::read_file;
using korvane::test_support::TempFolder;
using namespace std::chrono_literals;

// Debug form of the one refusal that covers an output limit, bad encoding and a line the parser
// does not accept, so the runner rows and the listing rows can share it.
const std::string kInventory = R"(Config("Cannot safely read the systemd-resolved DNS server inventory"))";

// The raw strings hold the quotes and the inner parentheses literally, so rejected("exit status:
// 1") reads: ...the Home DNS policy (exit status: 1); administrative DNS permission is required,
// inside Config("...").
std::string rejected(const std::string& status) {
    return R"(Config("systemd-resolved rejected the Home DNS policy ()" + status +
           R"(); administrative DNS permission is required"))";
}

// The outcome as one text: the standard output, or the error's debug form.
template <class T>
std::string outcome(const std::expected<T, ServiceError>& result) {
    if (!result) return debug_form(result.error());
    // The branch must be chosen at compile time: run_resolvectl yields a string and
    // parse_resolvectl_links a range of addresses, and neither branch compiles for the other type.
    if constexpr (std::is_same_v<T, std::string>) {
        return "ok: " + *result;
    } else {
        // No space after the colon, because each address brings its own. An empty server list
        // therefore reads "ok:", while an empty standard output reads "ok: " with the space.
        std::string text = "ok:";
        for (const auto& address : *result)
            text += " " + korvane::platform::records::to_string(address);
        return text;
    }
}

// A stand-in for resolvectl: records its arguments, environment and process
// id beside itself, then runs `body`.
std::filesystem::path write_stand_in(const TempFolder& folder, const std::string& body) {
    // The folder path goes into single quotes in the script, so it must not contain a single quote
    // itself.
    const std::string dir = folder.path().string();
    // printf repeats its format for each argument, giving one per line. $$ is the shell's process
    // id and survives an exec in `body`, so the pid file names the running tool in both cases. The
    // records are written before `body` starts, so they exist even when it never ends.
    auto path = folder.write("resolvectl",
                             "#!/bin/sh\n"
                             "printf '%s\\n' \"$@\" > '" +
                                 dir +
                                 "/arguments'\n"
                                 "env > '" +
                                 dir +
                                 "/environment'\n"
                                 "echo $$ > '" +
                                 dir + "/pid'\n" + body + "\n");
    // Replaces the mode with 0700; without the execute bit the run would fail at exec and never
    // reach the script.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// Drives one run to its end on a runtime of its own, in the calling thread. Two results are
// nested: the outer one tells whether the task itself completed, the inner one is what the runner
// returned.
std::expected<std::string, ServiceError> run_with(ResolverTool tool, std::vector<std::string> arguments = {"dns"}) {
    Runtime runtime(Runtime::current_thread());
    auto joined = runtime.block_on(run_resolvectl(std::move(arguments), std::move(tool)));
    // A failed task becomes a State error, so callers compare one flat result, and the rows
    // expecting a Config text do not match it.
    if (!joined) return std::unexpected(ServiceError{ServiceError::State{joined.error().message()}});
    return std::move(*joined);
}

bool gone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process exists. Any error other than
    // ESRCH, such as EPERM, means it is still there.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // A process that is no child of ours may wait as a zombie for its reaper.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the search is for the last one. In "123 (sleep) Z 1" it is at index 10, and
    // the state letter follows at 12.
    const auto close = text.rfind(')');
    // If the process vanished after the kill above, the text is empty and this gives false; the
    // polling caller asks again and then gets ESRCH.
    return close != std::string::npos && text.substr(close + 2, 1) == "Z";
}

// Starts the stand-in on `runtime` and waits (in real time, bounded) until
// the run sleeps on its deadline and the stand-in has written `marker`.
korvane::platform::runtime::JoinHandle<std::expected<std::string, ServiceError>> start_sleeping_run(
    Runtime& runtime, const std::shared_ptr<ManualClock>& clock, const std::filesystem::path& program,
    const std::filesystem::path& marker) {
    // The runtime needs a worker thread of its own, since the calling thread sleeps in the loop
    // below instead of driving the task.
    auto run = runtime.spawn(run_resolvectl({"dns"}, ResolverTool{program.string(), clock}));
    // Both conditions matter: the callers advance the clock only once the deadline is waiting on
    // it, and later read process ids out of the files. The loop gives up silently after 500 rounds
    // of 10 ms, about 5 s, which is why callers then assert the number of sleepers.
    for (int i = 0; i < 500 && (clock->sleepers() == 0 || read_file(marker).empty()); ++i)
        std::this_thread::sleep_for(10ms);
    return run;
}

struct ToolRow {
    const char* name;
    std::string body;
    std::string expected;
};

class ResolvectlRunner : public ::testing::TestWithParam<ToolRow> {};

TEST_P(ResolvectlRunner, GivesTheOutputOrTheListedRefusal) {
    TempFolder folder;
    const auto program = write_stand_in(folder, GetParam().body);
    EXPECT_EQ(outcome(run_with(ResolverTool{program.string()})), GetParam().expected);
}

// Each stream may carry 65,536 bytes: exactly that many pass on standard output, while 65,537 on
// standard error are refused although the script exits with 0. In the killed row $$ is the shell
// itself, so the status is a signal, not an exit code. \377 is the byte 0xFF, which never occurs
// in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResolvectlRunner,
    ::testing::Values(ToolRow{"listing", "printf 'Global: 192.0.2.53\\n'", "ok: Global: 192.0.2.53\n"},
                      ToolRow{"exit_1", "echo denied >&2; exit 1", rejected("exit status: 1")},
                      ToolRow{"killed", "kill -9 $$", rejected("signal: 9 (SIGKILL)")},
                      ToolRow{"stderr_65537_bytes", "head -c 65537 /dev/zero >&2", kInventory},
                      ToolRow{"stdout_65536_bytes", "head -c 65536 /dev/zero | tr '\\0' a",
                              "ok: " + std::string(65536, 'a')},
                      // The pipe closes after 65,537 bytes, so an endless writer ends.
                      ToolRow{"stdout_endless", "yes", kInventory},
                      ToolRow{"stdout_not_utf8", "printf 'Global: \\377\\n'", kInventory},
                      // The limit and encoding refusals come before the exit status.
                      ToolRow{"flood_then_exit_1", "head -c 70000 /dev/zero >&2; exit 1", kInventory}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolvectlRunnerStart, PassesTheArgumentsAndTheSafeEnvironment) {
    TempFolder folder;
    const auto program = write_stand_in(folder, "");
    ::setenv("SYSTEMD_PAGER", "less", 1);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    ::setenv("KORVANE_STAND_IN_MARK", "kept", 1);
    // The child inherits this process's environment, so the three variables are set before the
    // run. They are removed before the first ASSERT, which could return early and leave them to
    // later tests.
    const auto result = run_with(ResolverTool{program.string()}, {"dns", "--no-pager"});
    ::unsetenv("SYSTEMD_PAGER");
    ::unsetenv("LC_ALL");
    ::unsetenv("KORVANE_STAND_IN_MARK");
    ASSERT_EQ(outcome(result), "ok: ");
    EXPECT_EQ(read_file(folder.path() / "arguments"), "dns\n--no-pager\n");
    std::vector<std::string> environment;
    std::istringstream lines(read_file(folder.path() / "environment"));
    // Only the names under test are picked out, because the rest of the environment depends on the
    // machine.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("LC_ALL=") || line.starts_with("SYSTEMD_PAGER=") || line.starts_with("KORVANE_STAND_IN"))
            environment.push_back(line);
    // The order in which env prints is not fixed, so both sides are compared sorted.
    std::sort(environment.begin(), environment.end());
    // The unrelated variable passes through, LC_ALL is replaced, and SYSTEMD_PAGER is present but
    // empty instead of being removed.
    EXPECT_EQ(environment, (std::vector<std::string>{"KORVANE_STAND_IN_MARK=kept", "LC_ALL=C", "SYSTEMD_PAGER="}));
}

TEST(ResolvectlRunnerStart, AMissingProgramNamesTheSystemError) {
    TempFolder folder;
    // Nothing was written into the folder, so starting the program fails with ENOENT, whose system
    // text ends the message.
    EXPECT_EQ(outcome(run_with(ResolverTool{(folder.path() / "resolvectl").string()})),
              R"(Config("Home requires systemd-resolved and resolvectl: No such file or directory"))");
}

TEST(ResolvectlRunnerDeadline, KillsAndReapsTheToolAndItsChildren) {
    TempFolder folder;
    const std::string dir = folder.path().string();
    // The shell starts a background sleep, records its id from $! and waits, so there are two
    // processes to end: the tool and a child the runner never started itself.
    const auto program = write_stand_in(folder, "sleep 30 & echo $! > '" + dir + "/sleeper'; wait");
    auto clock = ManualClock::create();
    Runtime runtime(Runtime::multi_thread(1, "runner-test"));
    auto run = start_sleeping_run(runtime, clock, program, folder.path() / "sleeper");
    ASSERT_EQ(clock->sleepers(), 1u);
    // The deadline is 5,000 ms: at 4,999 the run must still be sleeping, and one more millisecond
    // wakes it.
    clock->advance(4999ms);
    EXPECT_EQ(clock->sleepers(), 1u);
    clock->advance(1ms);
    auto joined = runtime.block_on(run.join());
    // Two layers to check before the run's own result: block_on's and the join handle's.
    ASSERT_TRUE(joined.has_value() && joined->has_value());
    EXPECT_EQ(outcome(**joined),
              R"(Config("systemd-resolved did not acknowledge the Home DNS policy before its deadline"))");
    const pid_t tool = std::stoi(read_file(folder.path() / "pid"));
    const pid_t sleeper = std::stoi(read_file(folder.path() / "sleeper"));
    // Our own child is reaped, not merely dead.
    EXPECT_NE(::kill(tool, 0), 0);
    // kill still succeeds on a zombie, so ESRCH shows that the runner has already waited for the
    // child when its result arrives.
    EXPECT_EQ(errno, ESRCH);
    // The tool's own child got the same SIGKILL; its death is not ours to
    // wait for, so give it a moment.
    for (int i = 0; i < 500 && !gone(sleeper); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone(sleeper));
}

TEST(ResolvectlRunnerDeadline, ADroppedRunLeavesNoChild) {
    TempFolder folder;
    // exec puts sleep in the shell's place under the same process id, so the pid file serves both
    // as start marker and as the process to look for.
    const auto program = write_stand_in(folder, "exec sleep 30");
    auto clock = ManualClock::create();
    Runtime runtime(Runtime::multi_thread(1, "runner-test"));
    auto run = start_sleeping_run(runtime, clock, program, folder.path() / "pid");
    ASSERT_EQ(clock->sleepers(), 1u);
    // Aborting drops the run in the middle of its wait, so the cleanup has to come from destroying
    // its state and not from the deadline path; the clock never moves here.
    run.abort();
    auto joined = runtime.block_on(run.join());
    ASSERT_TRUE(joined.has_value());
    // An aborted task has no result, so the join reports an error where a completed run would hold
    // one.
    EXPECT_FALSE(joined->has_value());
    const pid_t tool = std::stoi(read_file(folder.path() / "pid"));
    // Asked once, without polling: by the time the join returns, the child must be both killed and
    // reaped.
    EXPECT_NE(::kill(tool, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

// The fixed path, with a stand-in laid over /usr/bin in a mount namespace
// that only this thread sees.
TEST(ResolvectlRunnerStart, RunsTheFixedPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting over /usr/bin needs root";
    TempFolder folder;
    const auto program = write_stand_in(folder, "printf 'Link 2 (eth0): 192.168.1.1\\n'");
    // GTEST_SKIP and a fatal assertion only leave the function they stand in, so the thread hands
    // its reason out through this string, read after join().
    std::string unavailable;
    std::expected<std::string, ServiceError> result;
    // The namespace belongs to this thread and goes away with it, overlay included, so the other
    // tests keep the real /usr/bin.
    std::thread([&] {
        const std::string options = "lowerdir=" + folder.path().string() + ":/usr/bin";
        // The order matters: mounts are first made private, recursively, because on a shared root
        // the overlay would spread to the host's namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) != 0) {
            unavailable = std::string("private overlay on /usr/bin: ") + std::strerror(errno);
            return;
        }
        // The default tool carries the fixed path. run_with drives the run in this thread, so the
        // child inherits the thread's mount namespace.
        result = run_with(ResolverTool{});
    }).join();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    EXPECT_EQ(outcome(result), "ok: Link 2 (eth0): 192.168.1.1\n");
    EXPECT_EQ(read_file(folder.path() / "arguments"), "dns\n");
}

TEST(ResolvectlWaitStatus, NamesExitsAndSignals) {
    // The flag tells whether the number is a signal or an exit code; these are the texts that
    // stand in parentheses in the rejection message.
    EXPECT_EQ(wait_status_text(0, false), "exit status: 0");
    EXPECT_EQ(wait_status_text(15, true), "signal: 15 (SIGTERM)");
}

// ---- The listing -------------------------------------------------------------

struct ListingRow {
    const char* name;
    std::string text;
    // Index of the link whose servers do not count; with no value, every link counts.
    std::optional<std::uint32_t> excluded;
    std::string expected;
};

class ResolvectlListing : public ::testing::TestWithParam<ListingRow> {};

TEST_P(ResolvectlListing, GivesTheServersOrRefuses) {
    EXPECT_EQ(outcome(parse_resolvectl_links(GetParam().text, GetParam().excluded)), GetParam().expected);
}

// Covers a server name after '#', a zone after '%' and a link without servers. The expected
// results drop both suffixes: fe80::1%eth0 becomes fe80::1.
const std::string kListing =
    "Global: 192.0.2.53#dns.example\n"
    "Link 2 (eth0): 192.168.1.1 fe80::1%eth0\n"
    "Link 7 (wg0):\n";

std::string numbered_servers(int count) {
    std::string text = "Global:";
    for (int i = 1; i <= count; ++i)
        text += " 198.51.100." + std::to_string(i);
    return text + "\n";
}

// One bad line refuses the whole listing. The same wg0 line gives "ok:" with link 7 excluded and
// its address with link 2 excluded. An index may have a plus sign and must fit 32 bits: 4294967295
// passes, 4294967296 does not.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResolvectlListing,
    ::testing::Values(ListingRow{"names_and_scopes", kListing, std::nullopt, "ok: 192.0.2.53 192.168.1.1 fe80::1"},
                      ListingRow{"names_and_scopes_link_7_excluded", kListing, 7, "ok: 192.0.2.53 192.168.1.1 fe80::1"},
                      ListingRow{"excluded_link_ignored", "Link 7 (wg0): 10.77.0.1\n", 7, "ok:"},
                      ListingRow{"other_link_counts", "Link 7 (wg0): 10.77.0.1\n", 2, "ok: 10.77.0.1"},
                      ListingRow{"plus_sign_index", "Link +7 (wg0): 10.77.0.1\n", 7, "ok:"},
                      ListingRow{"largest_index", "Link 4294967295 (x): 10.0.0.1\n", std::nullopt, "ok: 10.0.0.1"},
                      ListingRow{
                          "crlf_and_blank_lines",
                          "Global: 192.0.2.53#dns.example\r\n\r\n  \r\nLink 2 (eth0): 192.168.1.1 fe80::1%eth0\r\n"
                          "\r\nLink 7 (wg0):\r\n",
                          std::nullopt, "ok: 192.0.2.53 192.168.1.1 fe80::1"},
                      ListingRow{"empty_global", "Global:\n", std::nullopt, "ok:"},
                      ListingRow{"same_server_twice", "Link 2 (a): 192.0.2.1\nLink 3 (b): 192.0.2.1\n", std::nullopt,
                                 "ok: 192.0.2.1"},
                      ListingRow{"negative_index", "Link -1 (x): 10.0.0.1\n", std::nullopt, kInventory},
                      ListingRow{"lone_plus_index", "Link + (x): 10.0.0.1\n", std::nullopt, kInventory},
                      ListingRow{"index_over_32_bits", "Link 4294967296 (x): 10.0.0.1\n", std::nullopt, kInventory},
                      ListingRow{"index_without_space", "Link 2\n", std::nullopt, kInventory},
                      ListingRow{"other_word", "Fallback: 10.0.0.1\n", std::nullopt, kInventory},
                      ListingRow{"short_line", "DNS\n", std::nullopt, kInventory},
                      ListingRow{"servers_without_separator", "Link 2 (eth0) 192.168.1.1\n", std::nullopt, kInventory},
                      ListingRow{"global_name", "Global: dns.example\n", std::nullopt, kInventory},
                      ListingRow{"bad_link_server", "Link 2 (eth0): 192.168.1.300\n", std::nullopt, kInventory},
                      ListingRow{"servers_65", numbered_servers(65), std::nullopt, kInventory}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolvectlListingLimit, SixtyFourDistinctServersAreKept) {
    const auto servers = parse_resolvectl_links(numbered_servers(64) + "Link 2 (eth0): 198.51.100.64\n", std::nullopt);
    ASSERT_TRUE(servers.has_value());
    EXPECT_EQ(servers->size(), 64u);
}

}  // namespace
