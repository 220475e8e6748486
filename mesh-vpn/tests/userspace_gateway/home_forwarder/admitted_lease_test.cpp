// An admitted Home client's entry as its Home forwarder reads it (the
// granted policy, the host's DNS policy, the host's home interface), and
// the gateway's Home admission operation over real entries: a consistent
// lease gets a running forwarder, what is missing or inconsistent is
// refused by name and leaves the budget as it was.
#include "mesh_vpn/userspace_gateway/home_forwarder/lease/admitted_lease.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.hpp"
#include "mesh_vpn/userspace_gateway/start/userspace_gateway_start.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/admitted_clients.hpp"
#include "support/home_lan_policy.hpp"
#include "support/ip_values.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder {
namespace {

namespace rt = platform::runtime;
namespace hh = mesh_vpn::home_helper;
using namespace std::chrono_literals;
using test_support::ip;
using test_support::net;

// Admits Home clients with chosen policies and checks what the forwarder side makes of their
// entries. The first test turns an entry and the host's policy directly into a lease and compares
// the session it yields. The fixture tests go further and run the gateway's admission operation,
// which reads the host policy from the admission context and puts a forwarder into the registry at
// the cost of one stack from the budget. The host policy therefore has to be set in the context
// before an entry is prepared. Registry size and reserved stacks show whether an operation left
// anything behind.
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint16_t kMtu = 1400;

// Changes a copy, so the policy that home_lan_policy() hands out stays as it is. Kind and resolver
// are set independently and not checked against each other, which lets a test build a pair that
// does not fit, such as Strict with NoResolver.
std::shared_ptr<const hh::HomeNetworkPolicy> lan_policy(hh::HomeDnsKind kind, hh::HomeResolver resolver) {
    auto policy = std::make_shared<hh::HomeNetworkPolicy>(*test_support::home_lan_policy());
    policy->home_networks = {net("192.168.50.0/24")};
    policy->dns_kind = kind;
    policy->resolver = std::move(resolver);
    return policy;
}

std::shared_ptr<const hh::HomeNetworkPolicy> strict_policy(const char* resolver) {
    return lan_policy(hh::HomeDnsKind::Strict,
                      hh::StrictResolver{platform::records::SocketAddress{ip(resolver), 53}, true});
}

// The network and the resolver are the ones that lan_policy() and the strict cases grant. Keep
// them in step: a difference would make the host and the granted policy disagree in tests that
// expect a consistent lease.
home::HostHomePolicy host_policy() {
    home::HostHomePolicy policy;
    policy.display_name = "Home";
    policy.selected_interface = home::HardwareInterface{"homelan0", {2, 0, 0, 0, 0, 1}};
    policy.approved_networks = {net("192.168.50.0/24")};
    policy.strict_resolver = {ip("192.168.50.53"), 53};
    return policy;
}

// The password protection and the context share one clock, so both judge time alike.
admission::AdmissionContextPtr host_admission() {
    config::AppConfig config;
    config.mode = config::VpnMode::gateway;
    auto clock = rt::system_clock();
    return admission::new_admission_context(config, true, admission::password_access::new_password_protection(clock),
                                            clock);
}

// The time lies an hour ahead of the system clock, the same clock the entries are admitted with,
// so it does not pass while a test runs.
admission::home_authorization::PeerSessionBinding live_binding() {
    return {rt::system_clock()->now() + 1h, {}};
}

TEST(AdmittedHomeForwardingLease, TheGrantedResolverBecomesTheHostsDnsPolicy) {
    using Form = HomeHostDnsPolicy::Form;
    // `resolver` and `plan` exclude each other in these cases: a single resolver leaves the plan
    // empty, a plan leaves the resolver unset, and the current network has neither.
    struct Case {
        const char* name;
        std::shared_ptr<const hh::HomeNetworkPolicy> policy;
        Form form;
        HomeDnsKind kind;
        std::optional<IpEndpoint> resolver;
        std::vector<IpEndpoint> plan;
    };
    const IpEndpoint home_resolver{Ipv4Address(192, 168, 50, 53), 53};
    // Form and kind are separate results. A resolver on loopback gets a form of its own, yet its
    // kind is Resolver, just as for one on the home network. The fallback list has to keep its
    // order and its ports, here 53 and then 5353.
    const Case cases[] = {
        {"strict resolver",
         strict_policy("192.168.50.53"),
         Form::StrictResolver,
         HomeDnsKind::Resolver,
         home_resolver,
         {}},
        {"strict resolver on loopback",
         strict_policy("127.0.0.53"),
         Form::LoopbackResolver,
         HomeDnsKind::Resolver,
         IpEndpoint{Ipv4Address(127, 0, 0, 53), 53},
         {}},
        {"current network",
         lan_policy(hh::HomeDnsKind::CurrentNetwork, hh::NoResolver{}),
         Form::CurrentNetwork,
         HomeDnsKind::CurrentNetwork,
         std::nullopt,
         {}},
        {"fallback resolvers in order",
         lan_policy(hh::HomeDnsKind::HomeWithFallback,
                    hh::FallbackResolvers{{{ip("192.168.50.53"), 53}, {ip("2001:db8::53"), 5353}}}),
         Form::ResolverPlan,
         HomeDnsKind::ResolverPlan,
         std::nullopt,
         {home_resolver, IpEndpoint{IpAddress(Ipv6Address(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x53)), 5353}}},
    };
    auto admission = host_admission();
    std::uint8_t client = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one admission context, so each client gets its own number, 1 to 4.
        auto entry = test_support::admit_home_client_with_policy(*admission, rt::system_clock(), client++, c.policy,
                                                                 live_binding());
        const auto lease = admitted_home_forwarding_lease(*entry, host_policy());
        EXPECT_EQ(lease->tunnel_ipv4(), entry->tunnel_ipv4());
        EXPECT_EQ(lease->tunnel_ipv6(), entry->tunnel_ipv6());
        const auto session = lease->session();
        ASSERT_TRUE(session && session->host_dns && session->admitted);
        EXPECT_EQ(session->host_dns->form, c.form);
        EXPECT_EQ(session->host_dns->resolver, c.resolver);
        // The plan may be absent. It is compared as an empty list then, so cases without a plan
        // need no separate check.
        EXPECT_EQ(session->host_dns->plan ? *session->host_dns->plan : std::vector<IpEndpoint>{}, c.plan);
        EXPECT_EQ(session->admitted->dns_kind, c.kind);
        EXPECT_EQ(session->admitted->virtual_dns_endpoints,
                  (std::vector<IpAddress>{IpAddress(Ipv4Address(10, 77, 0, 1)),
                                          IpAddress(Ipv6Address(0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, 1))}));
        EXPECT_EQ(session->admitted->routes.size(), 4u);
        EXPECT_EQ(session->admitted->addresses,
                  std::vector<IpCidr>{IpCidr(IpAddress(Ipv4Address(192, 168, 50, 0)), 24)});
        // Interface and approved networks come from the host's policy, unlike the DNS values
        // above, which follow the policy granted to the client.
        EXPECT_EQ(session->selected_interface, "homelan0");
        EXPECT_EQ(session->approved_networks, host_policy().approved_networks);
        ASSERT_TRUE(session->authorization);
        // The session must carry the entry's own authorization and not a new one, as ending the
        // entry's authorization would otherwise not reach the forwarder.
        EXPECT_EQ(session->authorization->identity(), entry->home()->authorization.identity());
    }
}

// The gateway's Home admission operation over a real budget and registry.
class GatewayEntryAdmission : public ::testing::Test {
protected:
    // The budget comes first because the registry is built on it. EXPECT_TRUE is used since
    // ASSERT_* cannot return from a constructor.
    GatewayEntryAdmission() {
        auto made = home_budget::new_home_budget(home_budget::kGatewayPacketBuffers, home_budget::kGatewayFixedBytes,
                                                 64 * kGiB);
        EXPECT_TRUE(made);
        budget = *made;
        registry = new_home_forwarder_registry(kMtu, budget, gateway_token);
    }
    // The body runs before the members are destroyed, so the token is cancelled and the registry
    // released while the runtime can still run tasks.
    ~GatewayEntryAdmission() override {
        gateway_token.cancel();
        registry.reset();
    }

    // Folds both layers into one text: "join failed" means that the operation did not run to its
    // end, while a refusal by the operation itself gives its error text. Tests can so compare a
    // single string.
    std::string prepare(const admission::AdmissionEntryPtr& entry) {
        auto done = runtime.block_on(prepare_gateway_entry_admission(registry, admission, entry));
        if (!done) return "join failed";
        return *done ? "prepared" : errors::to_string(done->error());
    }

    // Declared first and so destroyed last, after the registry, the budget and the admission
    // context.
    rt::Runtime runtime{rt::Runtime::multi_thread(2, "entry-admission-test")};
    rt::CancellationToken gateway_token;
    admission::AdmissionContextPtr admission = host_admission();
    std::shared_ptr<home_budget::HomeBudget> budget;
    std::shared_ptr<HomeForwarderRegistry> registry;
};

TEST_F(GatewayEntryAdmission, AConsistentLeaseGetsARunningForwarderUnderItsAuthorization) {
    // Has to come before prepare(): the operation gets only the registry, the context and the
    // entry, so the interface name checked below can reach it through the context alone.
    admission->set_home_host_policy(host_policy());
    auto entry = test_support::admit_home_client_with_policy(*admission, rt::system_clock(), 7,
                                                             strict_policy("192.168.50.53"), live_binding());
    ASSERT_EQ(prepare(entry), "prepared");
    const HomeAuthorization& authorization = entry->home()->authorization;
    {
        // The block ends the test's own hold on the forwarder before the entry is retired below.
        const HomeForwarderPtr forwarder = registry->find(authorization.home_session_id());
        ASSERT_TRUE(forwarder);
        EXPECT_EQ(forwarder->authorization().identity(), authorization.identity());
        EXPECT_EQ(forwarder->lease()->tunnel_ipv4(), entry->tunnel_ipv4());
    }
    // One admitted client costs one stack. The count is read before and after retiring, so the
    // later 0 shows a return and not a stack that was never taken.
    EXPECT_EQ(budget->counts().stacks_reserved, 1u);
    auto scope = admission::home_authorization::home_mdns_scope(authorization);
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->get().interface_name, "homelan0");

    // Retired through the device's operation for the same entry: the stack
    // goes back to the budget.
    auto retired = runtime.block_on(retire_home_admission(*registry, entry));
    ASSERT_TRUE(retired && *retired);
    EXPECT_EQ(registry->size(), 0u);
    EXPECT_EQ(budget->counts().stacks_reserved, 0u);
}

TEST_F(GatewayEntryAdmission, WhatTheLeaseLacksIsRefusedByNameAndNothingStaysReserved) {
    struct Case {
        const char* name;
        // A function and not a finished entry, so that the client is admitted inside the loop,
        // after the host policy of its case is set.
        std::function<admission::AdmissionEntryPtr(admission::AdmissionContext&)> admit;
        bool host_policy;
        std::string error;
    };
    const Case cases[] = {
        {"classic client",
         [](admission::AdmissionContext& context) { return test_support::admit_classic_client(context, 1); }, true,
         "service state error: Home lease has no authorization"},
        {"Home lease without its admission data",
         [](admission::AdmissionContext& context) {
             // This entry does have an authorization, so it passes the point where the classic
             // client fails and is refused for the next thing it lacks.
             return test_support::admit_home_client(context, rt::ManualClock::create(), 2);
         },
         true, "service state error: Home lease has no host DNS policy"},
        {"strict DNS granted without a resolver",
         [](admission::AdmissionContext& context) {
             return test_support::admit_home_client_with_policy(
                 context, rt::system_clock(), 3, lan_policy(hh::HomeDnsKind::Strict, hh::NoResolver{}), live_binding());
         },
         true, "security validation failed: Home lease forwarding context is inconsistent"},
        {"authorization issued for another DNS kind",
         [](admission::AdmissionContext& context) {
             // The first test builds a lease from this same policy without trouble. The refusal
             // comes from the admission operation, which compares the lease with what the
             // authorization was issued for.
             return test_support::admit_home_client_with_policy(
                 context, rt::system_clock(), 4, lan_policy(hh::HomeDnsKind::CurrentNetwork, hh::NoResolver{}),
                 live_binding());
         },
         true, "security validation failed: Home lease forwarding context is inconsistent"},
        {"host without a Home policy",
         [](admission::AdmissionContext& context) {
             // The client matches the one that is accepted in the test above. Only the host's
             // policy is absent, so the refusal names the interface.
             return test_support::admit_home_client_with_policy(context, rt::system_clock(), 5,
                                                                strict_policy("192.168.50.53"), live_binding());
         },
         false, "service state error: Home lease has no selected interface"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The context is shared by the cases, so the policy is set anew each time. For the last
        // case std::nullopt clears what the earlier ones left.
        admission->set_home_host_policy(c.host_policy ? std::optional(host_policy()) : std::nullopt);
        auto entry = c.admit(*admission);
        EXPECT_EQ(prepare(entry), c.error);
        EXPECT_EQ(registry->size(), 0u);
        // Registry and budget also serve all five cases, so a stack left reserved by one refusal
        // would show here at once and in the cases after it.
        EXPECT_EQ(budget->counts().stacks_reserved, 0u);
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder
