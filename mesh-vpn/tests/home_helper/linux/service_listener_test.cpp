// The service's listener in this process, on a manual clock: the start-up
// recovery's wait for a journal lock another holder has, and the pause
// between accepts that fail as when the process has run out of descriptors. The program's
// own tests (tests/bin/korvane-vpn-helper/) cover the paths, signals and
// callers of the built service.
#include "mesh_vpn/home_helper/linux/service_listener.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>

#include <optional>
#include <vector>

#include "mesh_vpn/native_home/linux/policy_journal.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/isolated_host.hpp"
#include "support/service_caller.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::home_helper::linux {
namespace {

using namespace std::chrono_literals;
using platform::logging::TestSink;
using platform::runtime::CancellationToken;
using platform::runtime::JoinHandle;
using platform::runtime::ManualClock;
using platform::runtime::Runtime;
using test_support::ServiceCaller;
using test_support::wait_until;

constexpr std::string_view kTarget = "mesh_vpn::home_helper::linux";

using Served = std::expected<void, errors::ServiceError>;

// A listener on files under `root`, on its own runtime and manual clock.
struct ListenerRun {
    explicit ListenerRun(const std::filesystem::path& root)
        : paths{root / "run", root / "run" / "native-policy", root / "helper.sock"} {}

    void start() {
        service.emplace(
            runtime.spawn(serve_listener(paths, clock, shutdown, server::unavailable_home_network_backend())));
    }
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

// Makes every accept of this process fail with EMFILE, as the kernel
// answers once the process has run out of descriptors. (Running out for real
// would also stop the sanitizers, which check dynamic types through a pipe.)
bool accepts_fail_with_emfile() {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

// Runs in a child process of its own (the isolated host), whose accepts it
// makes fail: each failed accept pauses for kAcceptRetryDelay on the clock
// instead of trying again at once, and a shutdown during the pause wins.
TEST(KernelPeerServiceListener, WhenAcceptsFailTheyComeAPauseApart) {
    const auto skipped = test_support::in_isolated_host([] {
        ListenerRun run("/run");
        run.start();
        ASSERT_TRUE(wait_until([&] { return run.ready(); }));
        ASSERT_TRUE(accepts_fail_with_emfile()) << std::strerror(errno);
        // A waiting caller keeps the listener readable.
        auto [caller, error] = ServiceCaller::connect(run.paths.socket_path);
        ASSERT_EQ(error, 0) << std::strerror(error);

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

        run.shutdown.cancel();
        EXPECT_EQ(error_text(run.outcome()), "success");
        EXPECT_EQ(run.accept_failures(), 4U);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_helper::linux
