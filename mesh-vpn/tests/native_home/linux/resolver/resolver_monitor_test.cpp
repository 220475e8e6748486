// The resolver monitor: its fixed argument vector and environment and its
// refusals against stand-in programs, its banner deadline on a manual clock,
// and the real setpriv and busctl on a private system bus where a stand-in
// for systemd-resolved takes its name and emits PropertiesChanged.
#include "mesh_vpn/native_home/linux/resolver/resolver_monitor.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/runtime/runtime.hpp"
#include "support/private_bus.hpp"
#include "support/read_file.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::native_home::linux::resolver {
namespace {

using errors::ServiceError;
using platform::runtime::ManualClock;
using platform::runtime::Runtime;
using test_support::read_file;
using test_support::TempFolder;
using namespace std::chrono_literals;

// A monitor has no text of its own at this point, so success is just "ok" and only refusals carry
// detail.
std::string outcome(const std::expected<ResolverMonitor, ServiceError>& monitor) {
    return monitor ? "ok" : errors::debug_form(monitor.error());
}

// The runtime ends with this function while the monitor is moved out to the caller. Tests that
// start through here therefore look at the child and its recorded files and do not read events.
std::expected<ResolverMonitor, ServiceError> start(MonitorTool tool) {
    Runtime runtime(Runtime::current_thread());
    return std::move(*runtime.block_on(monitor_resolver(std::move(tool))));
}

// A stand-in for setpriv that records its arguments and environment beside
// itself, then runs `body`.
std::string write_stand_in(const TempFolder& folder, const std::string& body) {
    const std::string dir = folder.path().string();
    // The records are written before `body` prints anything, so once the monitor has seen a line
    // on standard error they are complete and need no waiting.
    const auto path = folder.write("setpriv", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir + "/arguments'\nenv > '" +
                                                  dir + "/environment'\necho $$ > '" + dir + "/pid'\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

bool gone(pid_t pid) {
    // A zombie still answers signal 0, so true means the child has been reaped as well as killed.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(ResolverMonitorStart, RunsBusctlUnderSetprivWithTheFixedVector) {
    TempFolder folder;
    // The banner goes to standard error, where the monitor looks for it. exec then keeps the
    // recorded process alive under the same id until the monitor ends it.
    const auto program = write_stand_in(folder, "echo 'Monitoring bus message stream.' >&2; exec sleep 30");
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    auto monitor = start(MonitorTool{program});
    ::unsetenv("LC_ALL");
    ASSERT_EQ(outcome(monitor), "ok");
    // Ends inside an open quote; the loop below adds the method name and the closing quote, as in
    // member='SetLinkDNS'.
    const std::string manager =
        "--match=type='method_call',destination='org.freedesktop.resolve1',interface='org.freedesktop.resolve1."
        "Manager',member='";
    // One argument per line, compared as a whole, so the order counts too. What stands before "--"
    // is for setpriv: it asks the kernel to send SIGTERM to the child when its parent dies. What
    // follows is the busctl command line.
    std::string expected =
        "--pdeathsig\nTERM\n--\n/usr/bin/busctl\n--system\n--no-pager\n"
        "--match=type='signal',sender='org.freedesktop.resolve1',interface='org.freedesktop.DBus.Properties',"
        "member='PropertiesChanged'\n"
        "--match=type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='org.freedesktop.resolve1'\n"
        "--match=type='method_call',destination='org.freedesktop.resolve1',interface='org.freedesktop.resolve1."
        "Link'\n";
    for (const char* method :
         {"SetLinkDNS", "SetLinkDNSEx", "SetLinkDomains", "SetLinkDefaultRoute", "SetLinkLLMNR", "SetLinkMulticastDNS",
          "SetLinkDNSOverTLS", "SetLinkDNSSEC", "SetLinkDNSSECNegativeTrustAnchors", "RevertLink"})
        expected += manager + method + "'\n";
    // The busctl verb comes after all its options.
    expected += "monitor\n";
    EXPECT_EQ(read_file(folder.path() / "arguments"), expected);
    std::vector<std::string> environment;
    std::istringstream lines(read_file(folder.path() / "environment"));
    // Only the two variables the monitor sets are compared; the rest of the environment comes from
    // the machine running the test.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("LC_ALL=") || line.starts_with("SYSTEMD_LOG_TARGET=")) environment.push_back(line);
    std::sort(environment.begin(), environment.end());
    // The German locale set above must not reach the child, as LC_ALL is replaced and not merely
    // filled in when absent.
    EXPECT_EQ(environment, (std::vector<std::string>{"LC_ALL=C", "SYSTEMD_LOG_TARGET=console"}));
    // Dropping the monitor ends the child.
    const pid_t child = monitor->child.pid;
    // Storing an error in the expected runs the monitor's destructor. The check after it does not
    // poll, so the destructor must have killed and reaped the child before it returns.
    monitor = std::unexpected(ServiceError{ServiceError::State{"dropped"}});
    EXPECT_TRUE(gone(child));
}

struct RefusalRow {
    const char* name;
    std::string body;
    std::string expected;
};

class ResolverMonitorRefusal : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(ResolverMonitorRefusal, NamesWhatBusctlSaidFirst) {
    TempFolder folder;
    EXPECT_EQ(outcome(start(MonitorTool{write_stand_in(folder, GetParam().body)})), GetParam().expected);
}

// The first line decides: in error_line it is trimmed at both ends and reported, and the banner
// after it does not help. An exit without a line leaves the reason empty. In the last row 5,000
// bytes arrive without a newline while sleep keeps the stream open, so the 4,096-byte limit ends
// the reading, and the cut text is reported.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResolverMonitorRefusal,
    ::testing::Values(
        RefusalRow{"error_line",
                   "echo '  Failed to connect to bus: No such file or directory  ' >&2; "
                   "echo 'Monitoring bus message stream.' >&2; exec sleep 30",
                   R"(Config("Home resolver event subscription failed: Failed to connect to bus: No such file or )"
                   R"(directory"))"},
        RefusalRow{"silent_exit", "exit 1", R"(Config("Home resolver event subscription failed: "))"},
        RefusalRow{"line_over_the_limit", "head -c 5000 /dev/zero | tr '\\0' a >&2; exec sleep 30",
                   R"(Config("Home resolver event subscription failed: )" + std::string(4096, 'a') + R"("))"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolverMonitorStart, AMissingProgramNamesTheSystemError) {
    TempFolder folder;
    // The folder is empty, so the start fails with ENOENT. The message names both programs, since
    // setpriv is the one started and busctl runs under it.
    EXPECT_EQ(outcome(start(MonitorTool{(folder.path() / "setpriv").string()})),
              R"(Config("Home resolver monitoring requires setpriv and busctl: No such file or directory"))");
}

TEST(ResolverMonitorStart, ASilentMonitorTimesOutAndIsEnded) {
    TempFolder folder;
    // Writes nothing but keeps standard error open, so neither a line nor an end of stream arrives
    // and only the deadline can end the wait.
    const auto program = write_stand_in(folder, "exec sleep 30");
    auto clock = ManualClock::create();
    Runtime runtime(Runtime::multi_thread(1, "monitor-test"));
    // Spawned on a worker thread, because this thread has to move the clock while the start is
    // still waiting.
    auto starting = runtime.spawn(monitor_resolver(MonitorTool{program, clock}));
    // Waits at most about 5 s until the deadline is pending and the process id is written; the id
    // is needed for the last check.
    for (int i = 0; i < 500 && (clock->sleepers() == 0 || read_file(folder.path() / "pid").empty()); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(clock->sleepers(), 1u);
    // The deadline is 5,000 ms: nothing happens at 4,999, and the next millisecond ends the wait.
    clock->advance(4999ms);
    EXPECT_EQ(clock->sleepers(), 1u);
    clock->advance(1ms);
    auto joined = runtime.block_on(starting.join());
    ASSERT_TRUE(joined.has_value() && joined->has_value());
    EXPECT_EQ(outcome(**joined), R"(Config("Home resolver event subscription timed out"))");
    // Checked without polling, so the timeout path must reap the child before it returns its
    // error.
    EXPECT_TRUE(gone(std::stoi(read_file(folder.path() / "pid"))));
}

// Reads the monitor's output until it holds every one of `words`, for at
// most ten seconds.
platform::runtime::Task<std::string> output_with(const ResolverMonitor& monitor, std::vector<std::string> words) {
    std::string output;
    // Searches everything read so far and not just the latest chunk, so a word split across two
    // reads is still found.
    const auto all_seen = [&] {
        return std::all_of(words.begin(), words.end(),
                           [&](const std::string& word) { return output.find(word) != std::string::npos; });
    };
    while (!all_seen()) {
        // The monitor is held by reference across this suspension, so the caller must keep it
        // alive until the task ends.
        auto chunk = co_await read_resolver_events(monitor);
        // An error or an empty chunk ends the loop, and the text so far is returned even if words
        // are missing. The time limit is not kept here but by the timeout that callers put around
        // the task.
        if (!chunk || chunk->empty()) break;
        output += *chunk;
    }
    co_return output;
}

TEST(ResolverMonitorOnAPrivateBus, PassesResolvedSignalsToItsOutput) {
    if (::access("/usr/bin/busctl", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "busctl and setpriv are needed (Debian packages systemd and util-linux)";
    std::string why;
    // The bus has to run before the monitor starts, because busctl connects to it at once. On
    // failure `why` holds the reason for the skip.
    const auto bus = test_support::PrivateBus::start(why);
    if (!bus) GTEST_SKIP() << why;
    Runtime runtime(Runtime::current_thread());
    auto monitor = std::move(*runtime.block_on(monitor_resolver()));
    ASSERT_EQ(outcome(monitor), "ok");

    // Connected only after the monitor is ready: bus signals are not stored for later subscribers,
    // so anything sent earlier would be lost.
    test_support::StandInResolver resolver(bus->address());
    ASSERT_GE(resolver.connected(), 0);
    // Taking the name causes the NameOwnerChanged signal. It also has to come before the emission,
    // since the monitor's match accepts PropertiesChanged only from the owner of that name.
    ASSERT_GE(resolver.take_name(), 0);
    ASSERT_GE(resolver.emit_properties_changed(), 0);
    // Real processes exchange real messages here, so the limit runs on the system clock and not on
    // a manual one.
    auto clock = platform::runtime::system_clock();
    auto seen = runtime.block_on(platform::runtime::timeout(
        *clock, 10s, output_with(*monitor, {"NameOwnerChanged", "PropertiesChanged", "org.freedesktop.resolve1"})));
    ASSERT_TRUE(seen.has_value() && seen->has_value()) << "no resolver event within 10 s";
    const std::string& output = **seen;
    // The wait only looked for the bare words; the "Member=" prefix ties them to the message
    // header as busctl prints it.
    EXPECT_NE(output.find("Member=NameOwnerChanged"), std::string::npos) << output;
    EXPECT_NE(output.find("Member=PropertiesChanged"), std::string::npos) << output;

    // Dropping the name is announced as well.
    ASSERT_GE(resolver.drop_name(), 0);
    // This call collects into a new, empty string, so the NameOwnerChanged returned by the first
    // call cannot satisfy it.
    auto dropped =
        runtime.block_on(platform::runtime::timeout(*clock, 10s, output_with(*monitor, {"NameOwnerChanged"})));
    ASSERT_TRUE(dropped.has_value() && dropped->has_value());
}

}  // namespace
}  // namespace korvane::mesh_vpn::native_home::linux::resolver
