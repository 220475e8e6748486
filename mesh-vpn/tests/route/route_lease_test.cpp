// Route leases against the kernel inside an isolated host with a TUN device
// and a veth to a router: activation as one transaction, ownership at
// release, AddRelays, the journal's list of routes through a crash, and
// where traffic goes while a lease is active.
#include "mesh_vpn/route/route_lease.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "mesh_vpn/route/installer/system_route.hpp"
#include "native_home/linux/policy_support.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/ip_values.hpp"
#include "support/isolated_host.hpp"

namespace korvane::mesh_vpn::route {
namespace {

using native_home::linux::NativePolicyRecord;
using native_home::linux::PolicyJournal;
using native_home::linux::read_policy_journal;
using native_home::linux::test::error_text;
using native_home::linux::test::kernel_dumps;
using native_home::linux::test::open_tunnel;
using native_home::linux::test::tunnel_index;
using platform::runtime::Runtime;
using test_support::in_isolated_host;
using test_support::ips;
using test_support::nets;
using Result = std::expected<void, errors::ServiceError>;

// Returns null after recording the failure, so callers assert on it where they need the journal.
// It is shared because a lease keeps a reference to it while the test goes on reading the path.
std::shared_ptr<PolicyJournal> open_journal() {
    auto journal = native_home::linux::open_policy_journal(native_home::linux::test::journal_folder());
    EXPECT_TRUE(journal) << error_text(journal.error());
    if (!journal) return nullptr;
    return std::make_shared<PolicyJournal>(std::move(*journal));
}

// The routes the journal lists.
std::vector<installer::SystemRoute> recorded(const PolicyJournal& journal) {
    // Reads the file and not the lease, since only the file survives a crash. It expects a record
    // to be there, so it cannot be used once the journal has been removed.
    auto stored = read_policy_journal(journal.path);
    EXPECT_TRUE(stored && stored->has_value());
    std::vector<installer::SystemRoute> routes;
    if (stored && stored->has_value())
        for (const auto& route : (*stored)->routes)
            routes.push_back(installer::route_from_journal(route));
    return routes;
}

// Keeps the order of the routes, so comparing two of these lists checks the order of installation
// as well.
std::vector<std::string> destinations(const std::vector<installer::SystemRoute>& routes) {
    std::vector<std::string> out;
    for (const auto& route : routes)
        out.push_back(platform::records::to_string(route.destination) + "/" + std::to_string(route.prefix_length));
    return out;
}

// Runs the coroutine to its end on a runtime of its own, so that tests can call it like a plain
// function.
Result add_relays(AddRelaysTarget target, std::vector<platform::records::IpAddress> relays) {
    Runtime runtime(Runtime::current_thread());
    // There are two layers: the outer result says whether the runtime finished the work, the inner
    // one is the answer of the operation.
    auto outcome = runtime.block_on(execute_add_relays(std::move(target), std::move(relays)));
    EXPECT_TRUE(outcome);
    // An empty Result means success. It is returned only after the check above has already marked
    // the test as failed.
    return outcome ? std::move(*outcome) : Result{};
}

TEST(KernelPeerRouteLease, AConflictingHomeRouteRollsTheActivationBack) {
    const auto skipped = in_isolated_host([] {
        const auto tun = open_tunnel();
        const auto before = kernel_dumps();
        auto journal = open_journal();
        ASSERT_TRUE(journal);
        RouteLease lease(journal);
        auto activated =
            activate_route_lease(lease, tunnel_index(), nets({"10.1.0.0/16", "10.2.0.0/16", "192.0.2.0/24"}),
                                 ips({"198.51.100.9", "2001:db8:99::9"}));
        ASSERT_FALSE(activated);
        EXPECT_EQ(error_text(activated.error()), "route 192.0.2.0/24 already belongs to another interface");
        EXPECT_EQ(kernel_dumps(), before);
        // After the rollback the lease is as it was before: inactive, owning nothing, with no
        // excluded relays, and with an empty list in the journal.
        EXPECT_FALSE(lease.active);
        EXPECT_TRUE(lease.owned_routes.empty());
        EXPECT_TRUE(lease.excluded_relays.empty());
        EXPECT_TRUE(recorded(*journal).empty());
        // Releasing a lease that is not active is not an error, so cleanup code can call it
        // without asking first.
        EXPECT_TRUE(release_route_lease(lease));

        // Relays can only be added to an active lease, here one whose activation failed.
        auto inactive = add_lease_relays(lease, ips({"198.51.100.9"}));
        ASSERT_FALSE(inactive);
        EXPECT_EQ(errors::debug_form(inactive.error()), R"(State("route lease is not active"))");
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerRouteLease, ReleaseRemovesExactlyTheOwnedRoutes) {
    const auto skipped = in_isolated_host([] {
        const auto tun = open_tunnel();
        // Equal to the host route the lease would install for this relay.
        test_support::ip({"route", "add", "198.51.100.9", "via", "192.0.2.1", "dev", "kv0"});
        // Includes the hand-made route, so the comparison after release also proves that the lease
        // left it alone.
        const auto before = kernel_dumps();
        auto journal = open_journal();
        ASSERT_TRUE(journal);
        RouteLease lease(journal);
        ASSERT_TRUE(activate_route_lease(lease, tunnel_index(), nets({"10.1.0.0/16"}),
                                         ips({"203.0.113.7", "198.51.100.9", "203.0.113.7"})));
        EXPECT_TRUE(lease.active);
        const std::vector<std::string> owned{"203.0.113.7/32", "10.1.0.0/16"};
        EXPECT_EQ(destinations(lease.owned_routes), owned);
        const auto relays = ips({"198.51.100.9", "203.0.113.7"});
        // Exclusion and ownership differ: both relays are excluded, though the lease added a route
        // for only one of them.
        EXPECT_EQ(lease.excluded_relays, std::set<platform::records::IpAddress>(relays.begin(), relays.end()));
        EXPECT_EQ(destinations(recorded(*journal)), owned);

        // Refused although there is nothing to install. A second activation would otherwise mix
        // its routes with those already owned.
        auto again = activate_route_lease(lease, tunnel_index(), {}, {});
        ASSERT_FALSE(again);
        EXPECT_EQ(errors::debug_form(again.error()), R"(State("route lease is already active"))");

        // Deleted by hand: counts as removed.
        test_support::ip({"route", "del", "203.0.113.7"});
        // Release wants the routes gone, so one that has already disappeared does not make it
        // fail.
        ASSERT_TRUE(release_route_lease(lease));
        EXPECT_EQ(kernel_dumps(), before);
        EXPECT_TRUE(lease.owned_routes.empty());
        EXPECT_TRUE(recorded(*journal).empty());
        // A second release, after the journal is gone, changes nothing.
        ASSERT_TRUE(native_home::linux::remove_policy_journal(*journal));
        // With nothing left to release, the call must not write the journal file again.
        EXPECT_TRUE(release_route_lease(lease));
        EXPECT_FALSE(std::filesystem::exists(journal->path));

        // A lease that ends while active withdraws its routes.
        {
            // Uses the same journal object although its file was just removed. The activation
            // writes the file anew, which recorded() relies on after the block.
            RouteLease dropped(journal);
            ASSERT_TRUE(activate_route_lease(dropped, tunnel_index(), nets({"10.1.0.0/16"}), ips({"203.0.113.7"})));
            // Shows that the routes were really there, so the equality after the block is the work
            // of the destructor.
            EXPECT_NE(kernel_dumps(), before);
        }
        EXPECT_EQ(kernel_dumps(), before);
        EXPECT_TRUE(recorded(*journal).empty());
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerRouteLease, RoutesThatCannotBeRemovedStayInTheJournal) {
    const auto skipped = in_isolated_host([] {
        const auto tun = open_tunnel();
        const auto before = kernel_dumps();
        auto journal = open_journal();
        ASSERT_TRUE(journal);
        RouteLease lease(journal);
        ASSERT_TRUE(activate_route_lease(lease, tunnel_index(), nets({"10.1.0.0/16"}), ips({"203.0.113.7"})));
        // The kernel refuses to delete a route given with host bits set.
        installer::SystemRoute refused;
        refused.destination = test_support::ip("10.2.0.1");
        refused.prefix_length = 16;
        refused.if_index = tunnel_index();
        // Stands in the list together with the two real routes, so one refusal must not stop the
        // others from being removed.
        lease.owned_routes.insert(lease.owned_routes.begin(), refused);
        auto released = release_route_lease(lease);
        ASSERT_FALSE(released);
        EXPECT_EQ(error_text(released.error()),
                  "cannot remove owned route " + installer::describe_route(refused) + ": Invalid argument");
        // The lease gives up ownership even of the route it could not remove. Responsibility
        // passes to the journal, which keeps exactly that one so that recovery still knows of it.
        EXPECT_TRUE(lease.owned_routes.empty());
        EXPECT_EQ(kernel_dumps(), before);
        EXPECT_EQ(recorded(*journal), std::vector{refused});
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerRouteLease, AddRelaysInstallsEachNewRelayOnceInAddressOrder) {
    const auto skipped = in_isolated_host([] {
        const auto tun = open_tunnel();
        const auto before = kernel_dumps();
        // Held by shared_ptr because the AddRelaysTarget values below refer to the same lease.
        auto lease = std::make_shared<RouteLease>(open_journal());
        ASSERT_TRUE(activate_route_lease(*lease, tunnel_index(), nets({"10.1.0.0/16"}), {}));
        const auto home_routes = nets({"10.1.0.0/16"});
        // Carries the admitted Home ranges, which turn on the check that no relay lies inside
        // them. The target for Home internet further down passes nullopt and so has no such check.
        AddRelaysTarget home_only{lease, std::make_shared<native_home::linux::NativeRouteLease>(),
                                  home_helper::protocol::range_set_from_prefixes(home_routes)};

        auto inside = add_relays(home_only, ips({"198.51.100.9", "10.1.2.3"}));
        ASSERT_FALSE(inside);
        EXPECT_EQ(errors::debug_form(inside.error()),
                  R"(Security("A Home relay exclusion lies inside the admitted Home routes"))");
        EXPECT_EQ(lease->owned_routes.size(), 1u);

        // Given out of order and with a duplicate. The new routes are appended after the existing
        // Home route, sorted by address with IPv4 before IPv6.
        ASSERT_TRUE(add_relays(home_only, ips({"2001:db8:99::9", "203.0.113.7", "198.51.100.9", "203.0.113.7"})));
        const std::vector<std::string> owned{"10.1.0.0/16", "198.51.100.9/32", "203.0.113.7/32", "2001:db8:99::9/128"};
        EXPECT_EQ(destinations(lease->owned_routes), owned);
        EXPECT_EQ(destinations(recorded(*lease->journal)), owned);
        // An already excluded relay is a success that changes nothing.
        ASSERT_TRUE(add_relays(home_only, ips({"203.0.113.7"})));
        EXPECT_EQ(destinations(lease->owned_routes), owned);

        // Home internet mode accepts a relay inside a Home network.
        AddRelaysTarget home_internet{lease, nullptr, std::nullopt};
        ASSERT_TRUE(add_relays(home_internet, ips({"10.1.2.3"})));
        EXPECT_EQ(lease->owned_routes.back().gateway, test_support::ip("192.0.2.1"));

        ASSERT_TRUE(release_route_lease(*lease));
        EXPECT_EQ(kernel_dumps(), before);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A child process activates a lease and is killed, which leaves its routes and its journal behind.
// The parent then has to restore the tables from the journal alone.
TEST(KernelPeerRouteLease, RecoveryAfterACrashRestoresTheRoutingTables) {
    const auto skipped = in_isolated_host([] {
        const auto tun = open_tunnel();
        const auto before = kernel_dumps();
        const auto folder = native_home::linux::test::journal_folder();
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        // The parent opened the TUN device before the fork and still holds it, so the device, and
        // the routes through it, outlive the child.
        const pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            auto lease = std::make_shared<RouteLease>(open_journal());
            const auto activated =
                activate_route_lease(*lease, tunnel_index(), nets({"0.0.0.0/0", "::/0", "10.1.0.0/16"}),
                                     ips({"198.51.100.9", "2001:db8:99::9"}));
            // Checks made in the child do not reach the parent's test result, so one byte on the
            // pipe reports how the activation went.
            const char answer = activated ? '1' : '0';
            (void)::write(ready[1], &answer, 1);
            // Waits with the lease still alive. Returning from here would run its destructor and
            // withdraw the routes, which is not a crash.
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        // The parent has closed its own write end, so if the child dies early the read returns 0
        // instead of blocking, and answer stays 0.
        char answer = 0;
        // A check that does not stop the test, because the child must still be killed and reaped.
        // The answer is asserted only after that.
        EXPECT_EQ(::read(ready[0], &answer, 1), 1);
        ::close(ready[0]);
        ::kill(holder, SIGKILL);
        int status = 0;
        ::waitpid(holder, &status, 0);
        ASSERT_EQ(answer, '1');
        // The kernel keeps routes when the process that added them dies. Without this check the
        // recovery below might have nothing to do.
        ASSERT_NE(kernel_dumps(), before);

        // Without the routes' step the journal is kept.
        ASSERT_FALSE(native_home::linux::recover_policy_journal(folder));
        native_home::linux::RecoverySteps steps;
        // The route installer's function is passed in as a step, which lets the recovery also
        // remove the recorded routes of the main table.
        steps.main_routes = installer::recover_recorded_routes;
        ASSERT_TRUE(native_home::linux::recover_policy_journal(folder, steps));
        EXPECT_EQ(kernel_dumps(), before);
        auto journal = native_home::linux::open_policy_journal(folder);
        ASSERT_TRUE(journal);
        // A finished recovery removes the file, and opening a journal does not create it again.
        EXPECT_FALSE(std::filesystem::exists(journal->path));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A UDP socket on 198.51.100.9:4000 inside the router namespace.
platform::io::OwnedFd router_listener() {
    test_support::ip({"-n", "router", "addr", "add", "198.51.100.9/32", "dev", "lo"});
    platform::io::OwnedFd listener;
    // setns changes the network namespace of the calling thread only, so a short-lived thread does
    // it and the test itself stays where it is. A socket remains in the namespace it was created
    // in, so it can be used after the thread ends. The join also makes the captured listener ready
    // to read.
    std::thread([&] {
        platform::io::OwnedFd ns(::open("/run/netns/router", O_RDONLY | O_CLOEXEC));
        // Returning early leaves listener empty, which the check after the join reports.
        if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
        listener.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(4000);
        local.sin_addr.s_addr = htonl(0xc6336409);  // 198.51.100.9
        if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) listener.reset();
    }).join();
    EXPECT_TRUE(listener) << "no listener in the router namespace";
    return listener;
}

TEST(KernelPeerRouteLease, RelaysStayOnTheUnderlayWhileHomeRoutesUseTheTunnel) {
    const auto skipped = in_isolated_host([] {
        const auto tun = open_tunnel();
        const auto listener = router_listener();
        ASSERT_TRUE(listener);
        RouteLease lease(open_journal());
        // The Home route takes all IPv4 traffic into the tunnel, so the relay is reached only if
        // its own host route wins.
        ASSERT_TRUE(activate_route_lease(lease, tunnel_index(), nets({"0.0.0.0/0"}), ips({"198.51.100.9"})));

        // The socket is neither bound to a device nor given a source address, so the routing
        // tables alone decide where the datagram goes.
        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        relay.sin_port = htons(4000);
        relay.sin_addr.s_addr = htonl(0xc6336409);
        // A result of 1 says only that the kernel took the byte. It would be the same had the
        // datagram gone into the tunnel, so its arrival is checked separately.
        ASSERT_EQ(::sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&relay), sizeof(relay)), 1);
        ::close(sender);
        pollfd arrived{listener.get(), POLLIN, 0};
        // The listener sits in the router's namespace, so a datagram seen there has travelled over
        // the underlay link. The wait ends after two seconds.
        EXPECT_EQ(::poll(&arrived, 1, 2000), 1) << "the datagram to the relay did not reach the router";

        // The other half of the claim: an address that is not a relay does come out of the TUN
        // device while the lease is active.
        EXPECT_TRUE(native_home::linux::test::reaches_tunnel(tun.get(), "203.0.113.9"));
        ASSERT_TRUE(release_route_lease(lease));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::route
