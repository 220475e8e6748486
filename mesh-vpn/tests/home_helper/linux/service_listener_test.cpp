// The service's listener in this process, on a manual clock: the start-up
// recovery's wait for a journal lock another holder has, and the pause
// between accepts when the process has run out of descriptors. The program's
// own tests (tests/bin/korvane-vpn-helper/) cover the paths, signals and
// callers of the built service.
#include "mesh_vpn/home_helper/linux/service_listener.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "mesh_vpn/home_helper/records/helper_socket.hpp"
#include "mesh_vpn/native_home/linux/policy_journal.hpp"
#include "platform/logging/logger.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/isolated_host.hpp"
#include "support/service_caller.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::home_helper::linux {
namespace {

using namespace std::chrono_literals;
using platform::io::OwnedFd;
using platform::logging::TestSink;
using platform::runtime::CancellationToken;
using platform::runtime::JoinHandle;
using platform::runtime::ManualClock;
using platform::runtime::Runtime;
using test_support::failure_kind;
using test_support::ServiceCaller;
using test_support::wait_until;

constexpr std::string_view kTarget = "mesh_vpn::home_helper::linux";

using Served = std::expected<void, errors::ServiceError>;

// A listener on files under `root`, on its own runtime and manual clock.
struct ListenerRun {
    explicit ListenerRun(const std::filesystem::path& root)
        : paths{root / "run", root / "run" / "native-policy", root / "helper.sock"} {}

    void start() { service.emplace(runtime.spawn(serve_listener(paths, clock, shutdown))); }
    bool ready() const { return sink.count(kTarget, "Korvane VPN service ready") == 1; }
    std::size_t accept_failures() const { return sink.count(kTarget, "Korvane VPN service accept failed"); }
    // The service's outcome once it has ended.
    Served outcome() {
        EXPECT_TRUE(wait_until([&] { return service->is_finished(); }));
        auto joined = service->try_join();
        EXPECT_TRUE(joined && *joined);
        return joined && *joined ? **joined : Served{};
    }

    ServicePaths paths;
    std::shared_ptr<ManualClock> clock = ManualClock::create();
    CancellationToken shutdown;
    TestSink sink;
    Runtime runtime{Runtime::multi_thread(2, "listener-test")};
    std::optional<JoinHandle<Served>> service;
};

std::string error_text(const Served& served) {
    return served ? std::string("success") : errors::to_string(served.error());
}

TEST(ServiceListener, StartUpRecoveryWaitsUpToTenSecondsForTheJournalLock) {
    struct Case {
        const char* name;
        // Retries after which the other holder lets go, if it does.
        std::optional<int> released_after;
    };
    for (const auto& c : {Case{"held-throughout", std::nullopt}, Case{"released-while-waiting", 30}}) {
        SCOPED_TRACE(c.name);
        test_support::TempFolder temp;
        ListenerRun run(temp.path());
        ASSERT_EQ(::mkdir(run.paths.runtime_directory.c_str(), 0755), 0);
        auto held = native_home::linux::open_policy_journal(run.paths.journal_folder);
        ASSERT_TRUE(held);
        std::optional<native_home::linux::PolicyJournal> holder(std::move(*held));
        const auto started = run.clock->now();
        run.start();
        int retries = 0;
        for (;;) {
            ASSERT_TRUE(
                wait_until([&] { return run.service->is_finished() || run.ready() || run.clock->sleepers() == 1; }));
            if (run.service->is_finished() || run.ready()) break;
            if (c.released_after && retries == *c.released_after) holder.reset();
            run.clock->advance(kRecoveryLockRetry);
            ++retries;
        }
        if (c.released_after) {
            EXPECT_EQ(retries, *c.released_after + 1);
            EXPECT_FALSE(run.service->is_finished());
            EXPECT_TRUE(std::filesystem::exists(run.paths.socket_path));
            run.shutdown.cancel();
            EXPECT_EQ(error_text(run.outcome()), "success");
        } else {
            EXPECT_EQ(run.clock->now() - started, kRecoveryLockWait);
            EXPECT_EQ(error_text(run.outcome()),
                      "route error: " + std::string(native_home::linux::kPolicyLifetimeActiveText));
            EXPECT_FALSE(std::filesystem::exists(run.paths.socket_path));
        }
    }
}

// Runs in a child process of its own (the isolated host), whose descriptor
// limit it lowers: each failed accept pauses for kAcceptRetryDelay on the
// clock instead of trying again at once.
TEST(KernelPeerServiceListener, WithoutDescriptorsAcceptsComeAPauseApart) {
    const auto skipped = test_support::in_isolated_host([] {
        ListenerRun run("/run");
        run.start();
        ASSERT_TRUE(wait_until([&] { return run.ready(); }));
        // The sanitizers check a dynamic type the first time they meet it
        // through a pipe, which they cannot open once the descriptors have
        // run out: the warning's types are met here first.
        KLOG_WARN(kTarget, "Korvane VPN service accept failed", platform::logging::field("error", std::string("-")));
        run.sink.clear();
        // The caller's socket exists before the descriptors run out; its
        // connection then waits in the backlog.
        OwnedFd caller(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        const rlimit limit{128, 128};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        std::vector<OwnedFd> filler;
        for (;;) {
            OwnedFd extra(::fcntl(caller.get(), F_DUPFD_CLOEXEC, 0));
            if (!extra) break;
            filler.push_back(std::move(extra));
        }
        ASSERT_EQ(errno, EMFILE);
        auto address = records::unix_socket_address(run.paths.socket_path.native());
        ASSERT_TRUE(address);
        ASSERT_EQ(::connect(caller.get(), address->get(), address->length), 0);

        for (std::size_t failures = 1; failures <= 3; ++failures) {
            // Each failure pauses on the clock before the next accept.
            ASSERT_TRUE(wait_until([&] { return run.accept_failures() == failures && run.clock->sleepers() == 1; }));
            run.clock->advance(kAcceptRetryDelay - 1ms);
            EXPECT_EQ(run.accept_failures(), failures);
            run.clock->advance(1ms);
        }
        ASSERT_TRUE(wait_until([&] { return run.accept_failures() == 4 && run.clock->sleepers() == 1; }));
        const auto events = run.sink.events();
        EXPECT_EQ(events.back().field("error"), std::optional<std::string>("Too many open files"));

        // With descriptors again, the next accept after the pause serves
        // the waiting caller.
        filler.clear();
        run.clock->advance(kAcceptRetryDelay);
        ServiceCaller client{std::move(caller)};
        EXPECT_EQ(failure_kind(client.receive()), protocol::HelperFailureKind::State);
        client.fd.reset();
        run.shutdown.cancel();
        EXPECT_EQ(error_text(run.outcome()), "success");
        EXPECT_EQ(run.accept_failures(), 4U);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_helper::linux
