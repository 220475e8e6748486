// The route guardian with real processes: stand-ins (guardian_stand_in/)
// for the readiness rules and a hung or failing guardian, and the real
// guardian mode restoring the kernel's rules and routes after the policy's
// holder is killed.
#include "mesh_vpn/native_home/linux/route_guardian.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "native_home/linux/policy_support.hpp"
#include "support/isolated_host.hpp"

namespace korvane::mesh_vpn::native_home::linux {
namespace {

using platform::records::IpAddress;
using test::error_text;
using test_support::in_isolated_host;

// ---- Tests ---------------------------------------------------------------------

std::expected<RouteGuardian, errors::ServiceError> spawn_stand_in(const PolicyJournal& journal,
                                                                  const std::string& name) {
    return spawn_route_guardian_program(journal, KORVANE_GUARDIAN_STAND_IN, {name});
}

class RouteGuardianTest : public ::testing::Test {
protected:
    // Declared before the journal on purpose: members are destroyed in reverse order, so the
    // journal is closed before its folder is removed.
    test_support::TempFolder temp;
    PolicyJournal journal = open_policy_journal(temp.path() / "native-policy").value();
};

TEST_F(RouteGuardianTest, ReadinessIsALineEndingInTheToken) {
    struct Case {
        const char* name;
        bool ready;
    };
    // Other lines may come before the token, and it may end a longer line, but the amount of text
    // before it is limited.
    for (const auto& c : {Case{"lines-before-the-token", true}, Case{"token-at-the-end-of-a-line", true},
                          Case{"too-much-before-the-token", false}}) {
        auto guardian = spawn_stand_in(journal, c.name);
        EXPECT_EQ(guardian.has_value(), c.ready) << c.name;
        if (!guardian) {
            // A refused start gives the same general text whatever the cause, so the case name is
            // added to the failure message.
            EXPECT_EQ(error_text(guardian.error()), kRouteGuardianFailedText) << c.name;
            continue;
        }
        EXPECT_TRUE(check_route_guardian_alive(guardian->pidfd.get()));
        EXPECT_TRUE(finish_route_guardian(*guardian)) << c.name;
        // Finishing twice is allowed: once the guardian has ended well, a second call succeeds
        // again without a process to wait for.
        EXPECT_TRUE(finish_route_guardian(*guardian)) << c.name;
    }
}

TEST_F(RouteGuardianTest, ATokenWithoutNewlineFailsAtTheDeadline) {
    // Taken before the spawn, because the wait for readiness happens inside it.
    const auto started = std::chrono::steady_clock::now();
    auto guardian = spawn_stand_in(journal, "token-without-newline");
    ASSERT_FALSE(guardian);
    EXPECT_EQ(error_text(guardian.error()), kRouteGuardianFailedText);
    // The elapsed time shows that the start kept waiting for the newline until the deadline and
    // did not refuse the token early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, kRouteGuardianReadyDeadline);
}

TEST_F(RouteGuardianTest, AGuardianThatHangsOrFailsIsReported) {
    auto hung = spawn_stand_in(journal, "hangs-when-finishing");
    ASSERT_TRUE(hung) << error_text(hung.error());
    const auto started = std::chrono::steady_clock::now();
    auto finished = finish_route_guardian(*hung);
    ASSERT_FALSE(finished);
    EXPECT_EQ(error_text(finished.error()), kRouteGuardianFailedText);
    // The hung guardian gets its full waiting time before it is given up.
    EXPECT_GE(std::chrono::steady_clock::now() - started, kRouteGuardianFinishWait);
    // `finished` is set on failure too: it means that the guardian has been dealt with, not that
    // it did its work.
    EXPECT_TRUE(hung->finished);

    // Verification of a policy watches its guardian.
    PolicyRoutingState watched;
    // Only the pidfd is set. It still refers to the ended process, so verification must fail with
    // the guardian's text.
    watched.guardian_pidfd = hung->pidfd.get();
    auto verified = verify_policy_routes(watched);
    ASSERT_FALSE(verified);
    EXPECT_EQ(error_text(verified.error()), kRouteGuardianFailedText);

    // This one announces readiness normally, so its failure only shows when it is asked to finish.
    auto failing = spawn_stand_in(journal, "fails-at-the-end");
    ASSERT_TRUE(failing) << error_text(failing.error());
    finished = finish_route_guardian(*failing);
    ASSERT_FALSE(finished);
    EXPECT_EQ(error_text(finished.error()), kRouteGuardianFailedText);
}

// The log says how a guardian ended, and the finish step can still reap it.
TEST_F(RouteGuardianTest, HowAGuardianEndedIsDescribedAndItIsStillReaped) {
    const auto wait_for_exit = [](const RouteGuardian& guardian) {
        // A pidfd becomes readable when its process ends, and polling it does not reap the
        // process, so the exit status stays available. The wait is limited to 10 s.
        pollfd exited{guardian.pidfd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&exited, 1, 10'000), 1);
    };
    auto quitting = spawn_stand_in(journal, "fails-at-the-end");
    ASSERT_TRUE(quitting) << error_text(quitting.error());
    EXPECT_EQ(route_guardian_end_text(quitting->pidfd.get()), "still running");
    ::shutdown(quitting->socket.get(), SHUT_WR);
    wait_for_exit(*quitting);
    // Describing the end must leave the status in place, because finish_route_guardian still has
    // to collect it below.
    EXPECT_EQ(route_guardian_end_text(quitting->pidfd.get()), "exited with status 1");
    EXPECT_FALSE(finish_route_guardian(*quitting));
    EXPECT_TRUE(quitting->finished);

    auto killed = spawn_stand_in(journal, "lines-before-the-token");
    ASSERT_TRUE(killed) << error_text(killed.error());
    // SIGTERM is signal 15, the number expected in the text below.
    ASSERT_EQ(::kill(killed->pid, SIGTERM), 0);
    wait_for_exit(*killed);
    EXPECT_EQ(route_guardian_end_text(killed->pidfd.get()), "killed by signal 15");
    EXPECT_FALSE(finish_route_guardian(*killed));
    EXPECT_TRUE(killed->finished);
}

TEST(KernelPeerRouteGuardian, WithoutTheLockTheGuardianNeverAnnouncesReadiness) {
    const auto skipped = in_isolated_host([] {
        auto journal = open_policy_journal(test::journal_folder());
        ASSERT_TRUE(journal);
        auto guardian = spawn_stand_in(*journal, "guardian-without-lock");
        ASSERT_FALSE(guardian);
        EXPECT_EQ(error_text(guardian.error()), kRouteGuardianFailedText);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerRouteGuardian, RestoresTheKernelAfterTheHolderIsKilled) {
    const auto skipped = in_isolated_host([] {
        // Orphaned guardians come to this process, which reaps them.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // Opened here and not in the holder, so the tunnel outlives the kill. Otherwise its routes
        // could vanish along with the device, without the guardian's work.
        const auto tun = test::open_tunnel();
        // Taken before the fork, as the state the guardian has to bring back.
        const auto before = test::kernel_dumps();
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            // The child reports through exit codes 2, 3 and 4 instead of assertions, and
            // std::_Exit skips the exit handlers and static destructors it shares with the test
            // process.
            auto journal = open_policy_journal(test::journal_folder());
            if (!journal) std::_Exit(2);
            auto shared = std::make_shared<PolicyJournal>(std::move(*journal));
            // Started before the policy is installed, so no route is ever changed without a
            // guardian watching.
            auto guardian = spawn_stand_in(*shared, "guardian");
            if (!guardian) std::_Exit(3);
            auto state =
                install_policy_routes(shared, test::tunnel_index(),
                                      {asio::ip::make_address("192.0.2.1"), asio::ip::make_address("2001:db8::1")});
            if (!state) std::_Exit(4);
            ::write(ready[1], "r", 1);
            ::pause();
            std::_Exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        // The parent has closed its own write end, so when the holder exits early and no writer is
        // left, the read returns 0 and the test fails instead of blocking.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the holder could not install the policy";
        const auto journal_path = [] {
            auto journal = open_policy_journal(test::journal_folder());
            // The holder keeps the lock.
            EXPECT_FALSE(journal);
            for (const auto& entry : std::filesystem::directory_iterator(test::journal_folder()))
                if (entry.path().extension() == ".fb") return entry.path();
            return std::filesystem::path();
        }();
        ASSERT_FALSE(journal_path.empty());
        // Without this check, the comparison at the end would also pass if the policy had never
        // changed anything.
        ASSERT_NE(test::kernel_dumps(), before);

        // SIGKILL cannot be caught, so the holder has no chance to restore anything itself.
        ASSERT_EQ(::kill(holder, SIGKILL), 0);
        int status = 0;
        // Reaped by its id first, so the wait for any child below cannot return the holder.
        ASSERT_EQ(::waitpid(holder, &status, 0), holder);
        // The guardian recovers, exits and is reaped here.
        pid_t guardian = -1;
        do {
            // The guardian was the holder's child and its id is unknown here, hence -1. An
            // interrupted wait is repeated; any other error leaves a negative value for the
            // assertion.
            guardian = ::waitpid(-1, &status, 0);
        } while (guardian < 0 && errno == EINTR);
        ASSERT_GT(guardian, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(test::kernel_dumps(), before);
        EXPECT_FALSE(std::filesystem::exists(journal_path));
        // The journal opens again only because both the holder and the guardian have let go of the
        // lock.
        EXPECT_TRUE(open_policy_journal(test::journal_folder()));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::native_home::linux
