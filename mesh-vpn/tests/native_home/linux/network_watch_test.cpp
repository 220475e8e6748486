// The network watch in a network namespace made for the test, with a
// stand-in resolvectl and a recording reinspection: one rebuild per burst of
// changes, each handed to the reinspection (a failed one as its error), and
// the first outcome ends the watch.
#include "mesh_vpn/native_home/linux/network_watch.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "native_home/linux/route_change_support.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/private_network.hpp"

namespace {

using namespace korvane::mesh_vpn::native_home::linux;
using korvane::mesh_vpn::errors::debug_form;
using korvane::mesh_vpn::errors::ServiceError;
using korvane::platform::runtime::Runtime;
using korvane::platform::runtime::Task;
using korvane::test_support::add_quiet_veth;
using korvane::test_support::in_private_network;
using korvane::test_support::ip;
using korvane::test_support::ip_batch;
using korvane::test_support::TempFolder;
using test_support::open_socket;
using test_support::pending;

// State shared by a test and the reinspection coroutine. socket is borrowed from the test and is
// needed only when outcome is empty. pending_at_second starts as true, so the test's check for
// false can pass only if the second pass really ran and stored its answer.
struct Recorder {
    RouteChangeSocket* socket = nullptr;
    std::filesystem::path fail_marker;
    std::vector<HomeNetworkSnapshot> seen;
    bool pending_at_second = true;
    std::optional<ServiceError> outcome;
};

// Adds 30 networks in one batch, 203.x.0.0/24 to 203.x.29.0/24, where x is second_octet. The tests
// look for the last one, .29, as the sign that a snapshot was taken after the whole burst.
void route_burst(int second_octet) {
    std::vector<std::string> commands;
    for (int i = 0; i < 30; ++i)
        commands.push_back("route add 203." + std::to_string(second_octet) + "." + std::to_string(i) + ".0/24 dev kv0");
    ip_batch(commands);
}

bool has_route(const HomeNetworkSnapshot& snapshot, const std::string& route) {
    return std::any_of(snapshot.routes.begin(), snapshot.routes.end(),
                       [&](const auto& entry) { return korvane::platform::records::to_string(entry) == route; });
}

// Sorted, so the tests don't depend on the order in which the resolver's output is read.
std::vector<std::string> servers(const HomeNetworkSnapshot& snapshot) {
    std::vector<std::string> texts;
    for (const auto& server : snapshot.dns_servers)
        texts.push_back(korvane::platform::records::to_string(server));
    std::sort(texts.begin(), texts.end());
    return texts;
}

// The first pass starts a second burst while the watch is busy here; the
// second makes the next pass's resolvectl fail and changes one more route;
// a failed rebuild ends the watch with its error.
Task<ReinspectionAnswer> record(std::shared_ptr<Recorder> recorder, RebuiltNetwork snapshot) {
    // A failed rebuild is returned before anything is recorded, so seen counts the successful
    // rebuilds alone.
    if (!snapshot) co_return std::move(snapshot.error());
    recorder->seen.push_back(std::move(*snapshot));
    // Checked after the snapshot is stored, so a test that sets an outcome can still inspect the
    // snapshot that was handed over with it.
    if (recorder->outcome) co_return recorder->outcome;
    if (recorder->seen.size() == 1) {
        // The first snapshot is already built here, so the routes under 203.1 can't be in it and
        // must show up in the second.
        route_burst(1);
    } else if (recorder->seen.size() == 2) {
        // The order matters. The socket is examined before this pass adds a route of its own,
        // which would queue a new notice. The marker exists before that route is added, so the
        // rebuild which the route sets off is sure to find resolvectl failing.
        recorder->pending_at_second = pending(*recorder->socket);
        std::ofstream(recorder->fail_marker).close();
        ip({"route", "add", "198.51.100.0/24", "dev", "kv0"});
    }
    // An empty answer lets the watch go on to the next change.
    co_return std::nullopt;
}

std::filesystem::path write_stand_in(const TempFolder& folder, std::uint32_t link) {
    const auto path = folder.write("resolvectl",
                                   "#!/bin/sh\n"
                                   "[ -e '" +
                                       (folder.path() / "fail").string() +
                                       "' ] && exit 1\n"
                                       "printf 'Global: 192.0.2.53\\nLink " +
                                       std::to_string(link) + " (kv0): 198.51.100.53%%kv0\\n'\n");
    // The script is started as a program, so it needs the execute permission.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// Blocks until the watch ends and gives the service error it ended with as text. If the runtime
// itself could not finish the task, the text is that error's message instead, so a comparison with
// the expected text fails and shows the cause.
std::string run_watch(Runtime& runtime, std::shared_ptr<Recorder> recorder, RouteChangeSocket& socket,
                      std::optional<std::uint32_t> excluded, const std::filesystem::path& program) {
    ReinspectHomeEnvironment reinspect = [recorder](RebuiltNetwork snapshot) {
        return record(recorder, std::move(snapshot));
    };
    auto ended = runtime.block_on(
        watch_home_network(std::move(reinspect), socket, excluded, resolver::ResolverTool{program.string()}));
    return ended ? debug_form(*ended) : ended.error().message();
}

TEST(KernelPeerNetworkWatch, RebuildsOncePerBurstAndEndsOnAnError) {
    const auto unavailable = in_private_network([] {
        add_quiet_veth();
        TempFolder folder;
        const auto program = write_stand_in(folder, ::if_nametoindex("kv0"));
        Runtime runtime(Runtime::current_thread());
        // The socket must be open before the burst: the kernel sends route notices to sockets that
        // are already subscribed, so these wait in the queue when the watch starts.
        auto socket = open_socket(runtime);
        ASSERT_TRUE(socket.has_value());
        auto recorder = std::make_shared<Recorder>();
        recorder->socket = &*socket;
        recorder->fail_marker = folder.path() / "fail";
        route_burst(0);

        EXPECT_EQ(
            run_watch(runtime, recorder, *socket, std::nullopt, program),
            R"(Config("systemd-resolved rejected the Home DNS policy (exit status: 1); administrative DNS permission is required"))");
        // 60 routes in two bursts gave two snapshots, not one for each route; the third rebuild
        // failed and was not recorded.
        ASSERT_EQ(recorder->seen.size(), 2u);
        EXPECT_TRUE(has_route(recorder->seen[0], "203.0.29.0/24"));
        EXPECT_FALSE(has_route(recorder->seen[0], "203.1.0.0/24"));
        EXPECT_TRUE(has_route(recorder->seen[1], "203.1.29.0/24"));
        // Nothing was left on the socket in the second pass, so the rebuild before it had taken in
        // the notices of the whole second burst.
        EXPECT_FALSE(recorder->pending_at_second);
        EXPECT_EQ(servers(recorder->seen[0]), (std::vector<std::string>{"192.0.2.53", "198.51.100.53"}));
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(KernelPeerNetworkWatch, EndsWithTheReinspectionOutcomeLeavingOutTheExcludedLink) {
    const auto unavailable = in_private_network([] {
        add_quiet_veth();
        ip({"addr", "add", "192.0.2.10/24", "dev", "kv0"});
        TempFolder folder;
        const std::uint32_t kv0 = ::if_nametoindex("kv0");
        const auto program = write_stand_in(folder, kv0);
        Runtime runtime(Runtime::current_thread());
        auto socket = open_socket(runtime);
        ASSERT_TRUE(socket.has_value());
        auto recorder = std::make_shared<Recorder>();
        // Set before the watch starts, so the first pass already ends it. The route added next,
        // after the socket was opened, is the change that wakes the watch.
        recorder->outcome = ServiceError{ServiceError::HomeReadmissionRequired{}};
        ip({"route", "add", "198.51.100.0/24", "dev", "kv0"});

        EXPECT_EQ(run_watch(runtime, recorder, *socket, kv0, program), "HomeReadmissionRequired");
        ASSERT_EQ(recorder->seen.size(), 1u);
        EXPECT_TRUE(recorder->seen[0].routes.empty());
        EXPECT_EQ(servers(recorder->seen[0]), (std::vector<std::string>{"192.0.2.53"}));
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

}  // namespace
