// The Home environment of a native Home session: the fingerprint
// comparison, the re-inspection's verdict, the established mark, and the
// inspection and watch in a network namespace made for the test, with real
// route notifications and a stand-in resolvectl (its deadline on a manual
// clock).
#include "mesh_vpn/native_home/session/home_environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "mesh_vpn/native_home/session/native_home_session.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/ip_values.hpp"
#include "support/private_network.hpp"
#include "support/read_file.hpp"
#include "support/run_program.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::native_home::session {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using test_support::ip;
using test_support::TempFolder;

// The third member stays empty, since the comparisons here concern networks and DNS servers.
HomeEnvironment environment(std::initializer_list<std::string_view> networks,
                            std::initializer_list<std::string_view> servers) {
    return HomeEnvironment{test_support::nets(networks), test_support::ips(servers), {}};
}

linux::HomeNetworkSnapshot snapshot(std::initializer_list<std::string_view> networks,
                                    std::initializer_list<std::string_view> servers) {
    return linux::HomeNetworkSnapshot{test_support::nets(networks), test_support::ips(servers)};
}

// A link without addresses: d0 as a dummy link, or as one end of a veth
// pair (both down) where the kernel has no dummy links.
void add_bare_link() {
    // A failed add is an expected outcome on such kernels, so the status is read here and selects
    // the fallback.
    if (test_support::run_program("/bin/ip", {"link", "add", "d0", "type", "dummy"}, {}).status == 0) return;
    ip({"link", "add", "d0", "type", "veth", "peer", "name", "d0peer"});
}

// The order of a list counts for its changed flag but not for its counts: two swapped networks set
// networks_changed with 0 added and 0 removed. The counts of an unchanged list stay empty, which
// is not the same as 0.
TEST(HomeEnvironmentFingerprint, ComparesEachListByPositionAndCountsBySet) {
    using Counts = std::optional<std::size_t>;
    struct Case {
        const char* name;
        linux::HomeNetworkSnapshot fresh;
        HomeEnvironmentChange expected;
    };
    const HomeEnvironment old = environment({"192.0.2.0/24", "198.51.100.0/24"}, {"192.0.2.53", "2001:db8::53"});
    const Case cases[] = {
        {"unchanged", snapshot({"192.0.2.0/24", "198.51.100.0/24"}, {"192.0.2.53", "2001:db8::53"}), {}},
        {"networks in another order",
         snapshot({"198.51.100.0/24", "192.0.2.0/24"}, {"192.0.2.53", "2001:db8::53"}),
         {true, Counts{0}, Counts{0}, false, {}, {}}},
        {"a network added",
         snapshot({"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}, {"192.0.2.53", "2001:db8::53"}),
         {true, Counts{1}, Counts{0}, false, {}, {}}},
        {"a prefix length changed",
         snapshot({"192.0.2.0/25", "198.51.100.0/24"}, {"192.0.2.53", "2001:db8::53"}),
         {true, Counts{1}, Counts{1}, false, {}, {}}},
        {"a DNS server removed and one added",
         snapshot({"192.0.2.0/24", "198.51.100.0/24"}, {"192.0.2.54"}),
         {false, {}, {}, true, Counts{1}, Counts{2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compare_environment_fingerprints(old, c.fresh), c.expected);
        // With a successful inspection the verdict has to equal the direct comparison, whether or
        // not anything changed.
        auto reinspected = reinspect_home_environment(old, c.fresh);
        ASSERT_TRUE(reinspected);
        EXPECT_EQ(*reinspected, c.expected);
        EXPECT_EQ(reinspected->changed(), c.expected.networks_changed || c.expected.dns_servers_changed);
    }
}

TEST(HomeEnvironmentFingerprint, AFailedReinspectionIsLoggedAndAsksForReadmission) {
    platform::logging::TestSink logs("debug");
    // The failure goes in as the inspection's result, so no resolvectl and no network are needed.
    const linux::RebuiltNetwork failed =
        std::unexpected(ServiceError{ServiceError::Config{"systemd-resolved did not acknowledge"}});
    auto verdict = reinspect_home_environment(environment({"192.0.2.0/24"}, {}), failed);
    ASSERT_FALSE(verdict);
    // The caller gets the request for a new admission in place of the Config error; the cause is
    // kept in the log alone.
    EXPECT_TRUE(verdict.error().is<ServiceError::HomeReadmissionRequired>());
    ASSERT_EQ(logs.count(kSessionLogTarget, kReinspectionFailedText), 1U);
    // The sink takes everything from debug upwards, so the record is picked out by its message.
    for (const auto& event : logs.events()) {
        if (event.message != kReinspectionFailedText) continue;
        ASSERT_EQ(event.fields.size(), 1U);
        EXPECT_EQ(event.fields.front().first, "error");
        EXPECT_NE(event.fields.front().second.find("systemd-resolved did not acknowledge"), std::string::npos);
    }
}

TEST(EstablishedMark, KeepsTheFirstInstantUntilTakenAndIsEmptyAfterwards) {
    EstablishedMark mark;
    // The instant lies away from the clock's zero, so a mark that was never set cannot pass for
    // one set at the start.
    const rt::Instant start = rt::Instant{} + 100s;
    EXPECT_FALSE(take_session_elapsed(mark, start));
    mark_session_established(mark, start);
    // The second mark must not replace the first: taken at 61 s, the elapsed time is 61 s and not
    // 56 s.
    mark_session_established(mark, start + 5s);
    EXPECT_EQ(take_session_elapsed(mark, start + 61s), std::optional<rt::Duration>(61s));
    // Taking the time clears the mark, so one run cannot be counted twice.
    EXPECT_FALSE(take_session_elapsed(mark, start + 62s));
}

// A stand-in resolvectl that appends a line to "calls" for every run and
// sleeps while "hang" exists.
std::filesystem::path write_resolvectl(const TempFolder& folder) {
    const std::string dir = folder.path().string();
    // The call is recorded before the hang is looked for, so a hanging run is counted too. With
    // exec the shell becomes the sleep, so there is one process to stop and no child left behind.
    const auto path = folder.write("resolvectl",
                                   "#!/bin/sh\n"
                                   "echo \"$*\" >> '" +
                                       dir +
                                       "/calls'\n"
                                       "[ -e '" +
                                       dir +
                                       "/hang' ] && exec sleep 30\n"
                                       "printf 'Global: 192.0.2.53\\n'\n");
    // The script is started as a program and needs its execute bit.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

std::size_t runs(const TempFolder& folder) {
    const std::string calls = test_support::read_file(folder.path() / "calls");
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), '\n'));
}

// Polls for at least 5 s (1000 times 5 ms) before giving up. The condition is asked once more at
// the end, so it should stay true once it has been.
bool settled(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i)
        std::this_thread::sleep_for(5ms);
    return done();
}

using Watched = std::expected<HomeEnvironmentChange, ServiceError>;

struct StartedWatch {
    InspectedHomeEnvironment inspected;
    rt::JoinHandle<Watched> watch;
};

// The runtime hands a task's value back through a default-constructed slot,
// which the change monitor does not have: the inspection comes shared.
rt::Task<std::expected<std::shared_ptr<InspectedHomeEnvironment>, ServiceError>> inspect_owned(
    linux::resolver::ResolverTool tool) {
    auto inspecting = inspect_home_environment(nullptr, std::move(tool));
    auto inspected = co_await std::move(inspecting);
    if (!inspected) co_return std::unexpected(std::move(inspected.error()));
    co_return std::make_shared<InspectedHomeEnvironment>(std::move(*inspected));
}

// The shared inspection is taken by value: the coroutine's frame then keeps the monitor and the
// environment alive until the watch ends, whatever the caller does with its own pointer.
rt::Task<Watched> watch_owned(std::shared_ptr<InspectedHomeEnvironment> inspected, linux::resolver::ResolverTool tool) {
    rt::Task<Watched> watching = watch_home_environment(inspected->monitor, inspected->environment, std::move(tool));
    co_return co_await std::move(watching);
}

TEST(KernelPeerHomeEnvironment, AnAddressOnANewLinkEndsTheWatchWithTheCountsWhileTheLinkAloneDoesNot) {
    const auto unavailable = test_support::in_private_network([] {
        test_support::add_quiet_veth();
        ip({"addr", "add", "192.0.2.10/24", "dev", "kv0"});
        TempFolder folder;
        const auto program = write_resolvectl(folder);
        platform::logging::TestSink logs("debug");
        rt::Runtime runtime(rt::Runtime::multi_thread(2, "environment-test"));
        auto inspected = runtime.block_on(inspect_owned({program.string()}));
        ASSERT_TRUE(inspected && *inspected) << errors::to_string(inspected->error());
        // Two layers come off here, the runtime's own result and the inspection's; what remains is
        // the shared pointer.
        auto owned = **inspected;
        EXPECT_EQ(owned->environment.networks, test_support::nets({"192.0.2.0/24"}));
        EXPECT_EQ(owned->environment.dns_servers, test_support::ips({"192.0.2.53"}));
        EXPECT_TRUE(owned->environment.transport_endpoints.empty());
        // One inspection runs resolvectl once, so a second line in "calls" can come from the watch
        // alone.
        EXPECT_EQ(runs(folder), 1U);

        auto watch = runtime.spawn(watch_owned(owned, {program.string()}));
        add_bare_link();
        // Waiting for that run shows that the watch reacted to the link. Without it, the next
        // check would also pass if no notification had arrived.
        ASSERT_TRUE(settled([&] { return runs(folder) >= 2; })) << "the new link was looked at";
        EXPECT_FALSE(watch.is_finished());

        ip({"addr", "add", "198.51.100.7/24", "dev", "d0"});
        auto ended = runtime.block_on(watch.join());
        ASSERT_TRUE(ended && *ended);
        ASSERT_TRUE(**ended) << errors::to_string((*ended)->error());
        const HomeEnvironmentChange expected{true, 1, 0, false, std::nullopt, std::nullopt};
        EXPECT_EQ(***ended, expected);
        ASSERT_EQ(logs.count(kSessionLogTarget, kFingerprintChangedText), 1U);
        for (const auto& event : logs.events()) {
            if (event.message != kFingerprintChangedText) continue;
            std::string fields;
            for (const auto& field : event.fields)
                fields += field.first + "=" + field.second + " ";
            // The unchanged DNS list is logged with "none" for its counts, while the changed
            // network list shows a real 0 for the removed ones.
            EXPECT_EQ(fields,
                      "networks_changed=true networks_added=1 networks_removed=0 dns_servers_changed=false "
                      "dns_servers_added=none dns_servers_removed=none ");
        }
    });
    // The skip belongs in the test's own body; the text is empty when the lambda could run.
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(KernelPeerHomeEnvironment, AResolvectlThatHangsEndsTheWatchAfterItsDeadlineWithReadmission) {
    const auto unavailable = test_support::in_private_network([] {
        test_support::add_quiet_veth();
        TempFolder folder;
        const auto program = write_resolvectl(folder);
        // The inspection and the watch share this clock, so the deadline passes when the test says
        // so and the 30 s sleep is not waited out.
        auto clock = rt::ManualClock::create();
        platform::logging::TestSink logs("debug");
        rt::Runtime runtime(rt::Runtime::multi_thread(2, "environment-test"));
        auto inspected = runtime.block_on(inspect_owned({program.string(), clock}));
        ASSERT_TRUE(inspected && *inspected) << errors::to_string(inspected->error());
        auto owned = **inspected;

        // The file appears after the first inspection, which must succeed, so the hang hits the
        // watch's re-inspection.
        std::ofstream(folder.path() / "hang").close();
        auto watch = runtime.spawn(watch_owned(owned, {program.string(), clock}));
        add_bare_link();
        // Both conditions are needed: the script has started, and the deadline is already waiting
        // on the clock. Advancing before that would not count towards the deadline.
        ASSERT_TRUE(settled([&] { return runs(folder) >= 2 && clock->sleepers() == 1; }));
        // The deadline is 5000 ms: at 4999 ms the watch still runs, and the one millisecond below
        // ends it.
        clock->advance(4999ms);
        EXPECT_FALSE(watch.is_finished());
        clock->advance(1ms);
        auto ended = runtime.block_on(watch.join());
        ASSERT_TRUE(ended && *ended);
        ASSERT_FALSE(**ended);
        EXPECT_TRUE((*ended)->error().is<ServiceError::HomeReadmissionRequired>());
        EXPECT_EQ(logs.count(kSessionLogTarget, kReinspectionFailedText), 1U);
        // A failed inspection says nothing about the network, so no change may be reported for it.
        EXPECT_EQ(logs.count(kSessionLogTarget, kFingerprintChangedText), 0U);
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

}  // namespace
}  // namespace korvane::mesh_vpn::native_home::session
