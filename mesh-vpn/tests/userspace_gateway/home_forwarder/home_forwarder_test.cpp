// The gateway's Home forwarders: preparation with its refusals, the commit,
// retirement, and a stack task that stops by itself.
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "admission/home_authorization/authorization_fixture.hpp"
#include "support/tunnel_packets.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder {
namespace {

using admission::home_authorization::HomeLeaseRecord;
using admission::home_authorization::testing::AuthorizationFixture;
using admission::home_authorization::testing::outcome_text;
namespace rt = platform::runtime;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint16_t kMtu = 1420;

// Only the DNS kind varies. The routes stay empty, so one pushed route is enough to make a policy
// differ from its authorized copy.
HomeAdmittedPolicy policy(HomeDnsKind kind) {
    HomeAdmittedPolicy admitted;
    admitted.dns_kind = kind;
    admitted.virtual_dns_endpoints = {IpAddress(Ipv4Address(10, 77, 0, 1))};
    return admitted;
}

// A session that passes preparation as it stands: the host DNS form matches the policy's DNS kind
// and the two policies are equal. The refusal cases start from it and spoil one part. It names no
// selected interface, which this DNS form does without.
HomeForwardingSession current_network_session(const HomeAuthorization& authorization) {
    HomeForwardingSession session;
    session.authorization = authorization;
    session.host_dns = HomeHostDnsPolicy{HomeHostDnsPolicy::Form::CurrentNetwork, std::nullopt, nullptr};
    session.admitted = policy(HomeDnsKind::CurrentNetwork);
    // Copied once the policy is complete, because preparation refuses a session whose two policies
    // differ. A test that replaces the admitted policy has to copy it again.
    session.authorized_policy = session.admitted;
    return session;
}

// Holds a gateway's budget, registry and cancellation token and runs preparation, commit and
// retirement to their results. These come back as text, either ok or the error's message, so the
// tests pin the wording of a refusal as well.
class ForwarderRig {
public:
    // The budget has to exist before the registry that is given it. The rig keeps its own pointer
    // to read the number of reserved stacks.
    explicit ForwarderRig(HomeForwarderServices services = {}) {
        auto made = home_budget::new_home_budget(home_budget::kGatewayPacketBuffers, home_budget::kGatewayFixedBytes,
                                                 64 * kGiB);
        EXPECT_TRUE(made);
        budget = *made;
        registry = new_home_forwarder_registry(kMtu, budget, gateway_token, std::move(services));
    }
    // Stack tasks still running are told to stop and run to their end here, while the registry and
    // the budget are still alive.
    ~ForwarderRig() {
        gateway_token.cancel();
        f.runtime.run_until_idle();
    }

    // The id fills the whole session id, which is the registry key. Two calls with the same id
    // therefore give two separate authorizations under one key, and the tests for a changed
    // authorization depend on that.
    HomeAuthorization authorization(std::uint8_t id) const {
        HomeLeaseRecord record;
        record.home_session_id.fill(id);
        return admission::home_authorization::create_active_home_authorization(f.clock, record, f.binding());
    }
    std::shared_ptr<const HomeForwardingLease> lease(HomeForwardingSession session, std::uint8_t client = 2) const {
        return std::make_shared<const HomeForwardingLease>(
            Ipv4Address(10, 77, 0, client), Ipv6Address(0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, client),
            session.authorization || session.host_dns
                ? std::make_shared<const HomeForwardingSession>(std::move(session))
                : nullptr);
    }

    // Waits for the task and then lets the work it set off run out, so that what a test reads
    // next, such as the stack count, is settled and not caught halfway.
    template <class T>
    T run(rt::Task<T> task) {
        auto done = f.runtime.block_on(std::move(task));
        EXPECT_TRUE(done);
        f.runtime.run_until_idle();
        return std::move(*done);
    }
    std::string admit(const std::shared_ptr<const HomeForwardingLease>& lease) {
        return outcome_text(run(prepare_gateway_home_admission(registry, lease)));
    }
    // Preparation without the commit, on a stack reserved by hand, for tests that look at the
    // state between the two.
    std::string prepare(const std::shared_ptr<const HomeForwardingLease>& lease) {
        auto reserved = reserve_home_stack(*registry);
        if (!reserved) return errors::to_string(reserved.error());
        auto reservation = std::move(*reserved);
        auto prepared = f.runtime.block_on(prepare_home_forwarder(registry, lease, *reservation));
        EXPECT_TRUE(prepared);
        // The reservation is dropped before the counts are read, so a stack still counted
        // afterwards is one that a forwarder holds.
        reservation.reset();
        // Lets a stack task whose worker returns at once come to its end before the caller tries
        // to commit.
        f.runtime.run_until_idle();
        return outcome_text(*prepared);
    }
    std::string retire(const std::shared_ptr<const HomeForwardingLease>& lease) {
        return outcome_text(run(retire_home_forwarder(*registry, lease)));
    }
    std::uint64_t stacks() const { return budget->counts().stacks_reserved; }

    AuthorizationFixture f;
    rt::CancellationToken gateway_token;
    std::shared_ptr<home_budget::HomeBudget> budget;
    std::shared_ptr<HomeForwarderRegistry> registry;
};

// A refused lease must cost the gateway nothing: besides the exact message, each case expects an
// empty registry and no reserved stack.
TEST(HomeForwarderPreparation, IncompleteOrInconsistentLeasesAreRefusedAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(HomeForwardingSession&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no authorization", [](HomeForwardingSession& s) { s.authorization.reset(); },
         "service state error: Home lease has no authorization"},
        {"no host DNS policy", [](HomeForwardingSession& s) { s.host_dns.reset(); },
         "service state error: Home lease has no host DNS policy"},
        {"no admitted policy", [](HomeForwardingSession& s) { s.admitted.reset(); },
         "service state error: Home lease has no admitted policy"},
        {"policy differs from the authorized one",
         [](HomeForwardingSession& s) { s.admitted->routes.push_back(IpCidr(IpAddress(Ipv4Address(10, 0, 0, 0)), 8)); },
         "security validation failed: Home lease forwarding context is inconsistent"},
        {"DNS form of another kind",
         [](HomeForwardingSession& s) { s.host_dns->form = HomeHostDnsPolicy::Form::StrictResolver; },
         "security validation failed: Home lease forwarding context is inconsistent"},
        {"resolver DNS without a selected interface",
         [](HomeForwardingSession& s) {
             // The DNS form and the policy kind change together and the authorized copy follows,
             // so the consistency check passes and the missing interface is what preparation
             // meets.
             s.host_dns->form = HomeHostDnsPolicy::Form::LoopbackResolver;
             s.admitted = policy(HomeDnsKind::Resolver);
             s.authorized_policy = s.admitted;
         },
         "service state error: Home lease has no selected interface"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForwarderRig rig;
        HomeForwardingSession session = current_network_session(rig.authorization(1));
        c.change(session);
        EXPECT_EQ(rig.admit(rig.lease(std::move(session))), c.expected);
        EXPECT_EQ(rig.registry->size(), 0u);
        EXPECT_EQ(rig.stacks(), 0u);
    }
}

TEST(HomeForwarderPreparation, SeventeenthStackIsBusyAndEveryStackGoesBackAtRetirement) {
    ForwarderRig rig;
    std::vector<std::shared_ptr<const HomeForwardingLease>> leases;
    // Session ids run from 1 to 16 and clients from 2 to 17, so no two leases share a key or an
    // address.
    for (std::uint8_t i = 1; i <= 16; ++i) {
        leases.push_back(rig.lease(current_network_session(rig.authorization(i)), i + 1));
        ASSERT_EQ(rig.admit(leases.back()), "ok") << int(i);
    }
    EXPECT_EQ(rig.registry->size(), 16u);
    EXPECT_EQ(rig.stacks(), 16u);
    // Id 17 and client 18 are both unused, which leaves the capacity as the reason to refuse.
    EXPECT_EQ(rig.admit(rig.lease(current_network_session(rig.authorization(17)), 18)),
              "service state error: Home forwarding capacity is busy");

    for (const auto& lease : leases)
        EXPECT_EQ(rig.retire(lease), "ok");
    EXPECT_EQ(rig.registry->size(), 0u);
    // Retirement returns once the stack task has let go of its guard.
    EXPECT_EQ(rig.stacks(), 0u);
    // Retirement also cancels the authorization that the lease carries; it does not stop at the
    // forwarder's stack.
    EXPECT_TRUE(
        admission::home_authorization::is_home_authorization_cancelled(*leases.front()->authorization_handle()));
}

// The second preparation brings its own reservation and fails on the key. Undoing it must give
// back what it took itself and leave the first forwarder's entry, token and stack alone.
TEST(HomeForwarderPreparation, SecondPreparationUnderOneKeyIsUndoneAndTheFirstKeepsRunning) {
    ForwarderRig rig;
    const HomeAuthorization authorization = rig.authorization(1);
    const auto first = rig.lease(current_network_session(authorization));
    ASSERT_EQ(rig.admit(first), "ok");
    // Kept so that the entry can be compared by identity later; a replacement with the same
    // contents would not pass.
    const HomeForwarderPtr registered = rig.registry->find(authorization.home_session_id());
    ASSERT_TRUE(registered);

    EXPECT_EQ(rig.prepare(rig.lease(current_network_session(authorization))),
              "service state error: Home forwarder session was prepared twice");
    EXPECT_EQ(rig.registry->find(authorization.home_session_id()), registered);
    // If the clean-up of the second attempt reached this token, the running stack would stop with
    // it.
    EXPECT_FALSE(registered->token().is_cancelled());
    EXPECT_EQ(rig.stacks(), 1u);
    // Admission has already committed this forwarder; another commit under the same authorization
    // is accepted while its task runs.
    EXPECT_EQ(outcome_text(commit_home_forwarder(*rig.registry, authorization.home_session_id(), authorization)), "ok");
}

TEST(HomeForwarderPreparation, MulticastScopeIsInstalledOnceForResolverDns) {
    ForwarderRig rig;
    const HomeAuthorization authorization = rig.authorization(1);
    HomeForwardingSession session = current_network_session(authorization);
    session.host_dns->form = HomeHostDnsPolicy::Form::StrictResolver;
    session.host_dns->resolver = IpEndpoint{IpAddress(Ipv4Address(192, 168, 1, 1)), 53};
    session.admitted = policy(HomeDnsKind::Resolver);
    session.authorized_policy = session.admitted;
    session.selected_interface = "eth0";
    ASSERT_EQ(rig.admit(rig.lease(session)), "ok");
    auto scope = admission::home_authorization::home_mdns_scope(authorization);
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->get().interface_name, "eth0");
    // The scope sits on the authorization, so a second admission under it fails there. The message
    // names the scope and not the double preparation seen with current-network DNS, which shows
    // that the scope is set before the forwarder is registered.
    EXPECT_EQ(rig.admit(rig.lease(session)), "service state error: Home multicast DNS scope was initialized twice");
    EXPECT_EQ(rig.stacks(), 1u);
}

// Takes the commit through its refusals on one key: no entry, another authorization, a task that
// has ended. The last part lets the same kind of worker end after a successful commit, when the
// forwarder cleans up by itself.
TEST(HomeForwarderCommit, RefusesMissingChangedOrStoppedForwarders) {
    HomeForwarderServices services;
    services.udp_worker = [](stack::HomeUdpWorkerInputs) -> rt::Task<void> { co_return; };
    ForwarderRig rig(services);
    const HomeAuthorization authorization = rig.authorization(1);
    const auto lease = rig.lease(current_network_session(authorization));
    const auto key = authorization.home_session_id();

    EXPECT_EQ(outcome_text(commit_home_forwarder(*rig.registry, key, authorization)),
              "service state error: prepared Home forwarder is missing");
    // The UDP worker returns at once, so the stack task has ended by the
    // time the commit looks.
    ASSERT_EQ(rig.prepare(lease), "ok");
    // This call makes a new authorization with the same id, so the key matches but the
    // authorization does not. The task has ended by now as well, yet the change is what gets
    // reported: the commit compares authorizations before it looks at the task.
    EXPECT_EQ(outcome_text(commit_home_forwarder(*rig.registry, key, rig.authorization(1))),
              "security validation failed: prepared Home forwarder authorization changed");
    EXPECT_EQ(outcome_text(commit_home_forwarder(*rig.registry, key, authorization)),
              "service state error: prepared Home forwarder stopped before commit");
    // An uncommitted forwarder does not retire itself: the admission does.
    EXPECT_EQ(rig.registry->size(), 1u);
    // Retirement works on a forwarder whose task is already gone, and still frees its entry and
    // its stack.
    EXPECT_EQ(rig.retire(lease), "ok");
    EXPECT_EQ(rig.registry->size(), 0u);
    EXPECT_EQ(rig.stacks(), 0u);

    const HomeAuthorization second = rig.authorization(2);
    const auto lease2 = rig.lease(current_network_session(second), 3);
    // Preparation and commit run without a wait in between, so here the
    // commit finds the task running; it then stops by itself after the
    // commit and the forwarder retires itself with its authorization.
    EXPECT_EQ(rig.admit(lease2), "ok");
    // The admission helper runs the runtime to idle after it has the outcome, so the forwarder's
    // own retirement is complete here.
    EXPECT_EQ(rig.registry->size(), 0u);
    EXPECT_TRUE(admission::home_authorization::is_home_authorization_cancelled(second));
    EXPECT_EQ(rig.stacks(), 0u);
}

// A lease whose key is held by another authorization must not stop that other session's forwarder.
TEST(HomeForwarderRetirement, AnotherAuthorizationUnderTheKeyIsLeftAlone) {
    ForwarderRig rig;
    const HomeAuthorization registered = rig.authorization(1);
    ASSERT_EQ(rig.admit(rig.lease(current_network_session(registered))), "ok");
    const HomeAuthorization other = rig.authorization(1);
    const auto other_lease = rig.lease(current_network_session(other), 3);
    EXPECT_EQ(rig.retire(other_lease), "security validation failed: Home retirement authorization changed");
    EXPECT_EQ(rig.registry->size(), 1u);
    // The refusal changes neither side: the registered forwarder stays, and the authorization that
    // asked is not cancelled either.
    EXPECT_FALSE(admission::home_authorization::is_home_authorization_cancelled(other));

    // A lease without a forwarder retires its authorization and succeeds.
    const HomeAuthorization lone = rig.authorization(9);
    EXPECT_EQ(rig.retire(rig.lease(current_network_session(lone), 4)), "ok");
    EXPECT_TRUE(admission::home_authorization::is_home_authorization_cancelled(lone));
    // The empty session turns into a null one when the lease is made, so retirement has no
    // authorization to work with and refuses.
    EXPECT_EQ(rig.retire(rig.lease(HomeForwardingSession{})), "service state error: Home lease has no session");
}

// No call in the test asks for this retirement. The exception in the worker is enough to end the
// stack task, remove the entry and cancel the authorization.
TEST(HomeForwarderStackTask, AWorkerThatCrashesRetiresTheForwarderAndItsAuthorization) {
    auto kill = std::make_shared<rt::CancellationToken>();
    HomeForwarderServices services;
    services.udp_worker = [kill](stack::HomeUdpWorkerInputs inputs) -> rt::Task<void> {
        auto killed = kill->cancelled();
        auto stopped = inputs.token.cancelled();
        auto woke = co_await rt::select(std::move(killed), std::move(stopped));
        // Index 0 is the kill, the first argument of the select. A normal stop of the stack has
        // index 1 and lets the worker return without an exception.
        if (woke.index() == 0) throw std::runtime_error("UDP worker killed");
    };
    ForwarderRig rig(services);
    const HomeAuthorization authorization = rig.authorization(1);
    const auto lease = rig.lease(current_network_session(authorization));
    ASSERT_EQ(rig.admit(lease), "ok");
    ASSERT_EQ(rig.stacks(), 1u);

    kill->cancel();
    // This one run carries the throw, the end of the stack task and the retirement through before
    // the checks.
    rig.f.runtime.run_until_idle();
    EXPECT_EQ(rig.registry->size(), 0u);
    EXPECT_TRUE(admission::home_authorization::is_home_authorization_cancelled(authorization));
    EXPECT_EQ(rig.stacks(), 0u);
    // The session's own retirement afterwards finds nothing left to stop.
    EXPECT_EQ(rig.retire(lease), "ok");
}

// A gateway stop differs from a crash: the task ends, but the entry and the authorization stay
// until the lease is retired, so the usual retirement still finds its forwarder.
TEST(HomeForwarderStackTask, TheGatewayStoppingEndsEveryStackTaskButLeavesTheEntries) {
    ForwarderRig rig;
    const HomeAuthorization authorization = rig.authorization(1);
    const auto lease = rig.lease(current_network_session(authorization));
    ASSERT_EQ(rig.admit(lease), "ok");
    rig.gateway_token.cancel();
    rig.f.runtime.run_until_idle();
    EXPECT_EQ(rig.registry->size(), 1u);
    EXPECT_FALSE(admission::home_authorization::is_home_authorization_cancelled(authorization));
    EXPECT_EQ(rig.retire(lease), "ok");
    EXPECT_EQ(rig.stacks(), 0u);
}

TEST(HomeForwarderIngress, AFullStackQueueDropsThePacketInsteadOfWaiting) {
    // A UDP worker that never reads: the stack's UDP queue fills up.
    HomeForwarderServices services;
    // The worker has to live until the stack is stopped, because one that returned would end the
    // stack task and retire the forwarder.
    services.udp_worker = [](stack::HomeUdpWorkerInputs inputs) -> rt::Task<void> {
        co_await inputs.token.cancelled();
    };
    ForwarderRig rig(services);
    const HomeAuthorization authorization = rig.authorization(1);
    ASSERT_EQ(rig.admit(rig.lease(current_network_session(authorization))), "ok");
    const HomeForwarderPtr forwarder = rig.registry->find(authorization.home_session_id());
    ASSERT_TRUE(forwarder);
    std::vector<std::string> outcomes;
    for (int n = 0; n < 80; ++n) {
        auto packet = test_support::ipv4_packet("10.77.0.2", "192.168.7.5", 17, test_support::udp_datagram(4000, 9, 8));
        // The timeout turns a delivery that waits into a failed assertion instead of a test that
        // hangs.
        auto delivered = rig.f.runtime.block_on(
            rt::timeout(*rt::system_clock(), std::chrono::seconds(5), forwarder->deliver_packet(std::move(packet))));
        // The result has three layers: the runtime's, the timeout's and the delivery's own. Inside
        // the last, true means the packet was taken and false that it was dropped.
        ASSERT_TRUE(delivered && *delivered) << "a delivery never waits for room";
        outcomes.push_back(**delivered ? (***delivered ? "taken" : "dropped")
                                       : errors::to_string((*delivered)->error()));
    }
    // The queue's 32 and the port's slot take the first ones; the rest are
    // dropped, each at once.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "taken"), 33);
    // 80 packets less the 33 taken leaves 47, so no delivery ended in an error.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "dropped"), 47);
    EXPECT_EQ(outcomes.front(), "taken");
    EXPECT_EQ(outcomes.back(), "dropped");
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder
