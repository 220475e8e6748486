// The Home host context: what its install leaves in the runtime (the
// enrollment queue, the display name, the account link read from the real
// binding file), the account-link check Home admission runs for every
// admission, and the Home host service's settings from the registry.
// Where g++ 12 inlines the join of a spawned task into its caller, it takes
// Asio's recycling frame allocator (in the runtime's headers) for a
// mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "mesh_vpn/home_runtime/host_context/home_host_context.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "admission/home_admission/decision_fixture.hpp"
#include "home_runtime/home_host_fixture.hpp"
#include "platform/logging/test_sink.hpp"

namespace korvane::mesh_vpn::home_runtime {
namespace {

using test_support::identity_text_of_seed;
using test_support::TestHomeHost;

constexpr std::string_view kBindingWarning = "Korvane account binding could not be verified";

TEST(HomeAccountLinkCheck, FollowsTheContextTheBindingAndTheAccountServicesRecognition) {
    HomeHostId other{};
    other.fill(0x33);
    struct Case {
        std::string name;
        std::function<void(TestHomeHost&)> prepare;
        std::uint8_t link;
        std::size_t warnings;
    };
    const std::vector<Case> cases{
        {"no context installed", {}, 3, 0},
        {"no binding file", [](TestHomeHost& host) { host.install(); }, 4, 0},
        {"binding of another host entry",
         [&](TestHomeHost& host) {
             host.write_binding(other);
             host.install();
         },
         4, 0},
        {"binding that is not private",
         [](TestHomeHost& host) {
             host.write_binding(host.host_id, 0644);
             host.install();
         },
         4, 1},
        {"configuration without a host section",
         [](TestHomeHost& host) {
             host.write_binding(host.host_id);
             host.config.kor_vane.reset();
             host.install();
         },
         4, 0},
        {"linked",
         [](TestHomeHost& host) {
             host.write_binding(host.host_id);
             host.install();
         },
         255, 0},
        {"linked but unrecognised by the account service",
         [](TestHomeHost& host) {
             host.write_binding(host.host_id);
             host.install();
             telemetry::set_unrecognised_host_id(*host.hub, host.host_id);
         },
         4, 0},
        {"another identifier unrecognised",
         [&](TestHomeHost& host) {
             host.write_binding(host.host_id);
             host.install();
             telemetry::set_unrecognised_host_id(*host.hub, other);
         },
         255, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::logging::TestSink log;
        TestHomeHost host;
        if (c.prepare) c.prepare(host);
        EXPECT_EQ(home_account_link_check(*host.runtime), c.link);
        EXPECT_EQ(HomeRuntimeHostLink(host.runtime).home_host_link_state(), c.link);
        EXPECT_EQ(log.count(kHomeRuntimeLogTarget, kBindingWarning), c.warnings);
    }
}

TEST(HomeAccountLinkCheck, HomeAdmissionRefusesUntilTheHostIsLinked) {
    namespace decision = admission::home_admission::testing;
    TestHomeHost home;
    decision::DecisionHost admission_host;
    const auto link = std::make_shared<HomeRuntimeHostLink>(home.runtime);
    const auto decide = [&] {
        auto session = admission_host.session(0x22);
        return decision::describe(
            admission_host.run(decision::initial_request(1), decision::device_identity(1), *session, link));
    };
    EXPECT_EQ(decide(), "AccessDenied(PolicyPending): This home host is not ready. Start the host and retry.");
    home.install();
    EXPECT_EQ(decide(),
              "AccessDenied(HostNotLinked): This home host is not linked to a Korvane account. Open the host "
              "administration and link it, then retry.");
    home.write_binding(home.host_id);
    home.install();
    EXPECT_EQ(decide(), "prepared");
}

TEST(HomeHostContextInstall, ReplacesTheQueueTheNameAndTheContextAndNotifiesTheHub) {
    TestHomeHost host;
    int notified = 0;
    telemetry::set_status_observer(*host.hub, [&] { ++notified; });
    const int before = notified;
    EXPECT_EQ(home_enrollment_context(*host.runtime), std::nullopt);

    auto first = host.install();
    EXPECT_GT(notified, before);
    EXPECT_EQ(first.runtime, host.runtime);
    EXPECT_EQ(first.service_handle, host.link);
    EXPECT_EQ(host.runtime->display_name(), "Den host");
    auto context = home_enrollment_context(*host.runtime);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->host_identity, host.host_identity);
    EXPECT_EQ(context->host_section, host.config.kor_vane);
    EXPECT_EQ(context->service_handle, host.link);
    EXPECT_EQ(context->linked_host_id, std::nullopt);

    // The pairing host's approvals now reach the new queue, which holds one.
    const auto pair = host.pair_device(0x42);
    auto queued = first.enrollment_requests.try_receive();
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, pair);

    // A second install (a restart of the service) closes the first queue
    // and reads the binding again.
    host.write_binding(host.host_id);
    host.config.kor_vane->display_name = "Cabin";
    auto second = host.install();
    EXPECT_FALSE(first.enrollment_requests.try_receive().has_value());
    EXPECT_EQ(host.runtime->display_name(), "Cabin");
    EXPECT_EQ(home_enrollment_context(*host.runtime)->linked_host_id, host.host_id);

    host.config.kor_vane.reset();
    host.install();
    EXPECT_EQ(host.runtime->display_name(), std::nullopt);
    EXPECT_EQ(home_enrollment_context(*host.runtime)->host_section, std::nullopt);
}

TEST(PrepareHomeHostService, NeedsGatewayModeAndAHomeNetworkAndAllowsTheConfirmedDevices) {
    TestHomeHost host;
    auto settings = host.config;
    settings.home_host = home::HostHomePolicy{};
    settings.whitelist = {identity_text_of_seed(9)};
    settings.whitelist_enabled = false;

    auto client = settings;
    client.mode = config::VpnMode::client;
    auto refused = prepare_home_host_service(client, *host.runtime);
    ASSERT_FALSE(refused);
    EXPECT_EQ(errors::to_string(refused.error()), "configuration error: Home host runtime requires gateway mode");

    auto no_network = settings;
    no_network.home_host.reset();
    refused = prepare_home_host_service(no_network, *host.runtime);
    ASSERT_FALSE(refused);
    EXPECT_EQ(errors::to_string(refused.error()),
              "configuration error: No home network was detected. Connect this computer to your home Wi-Fi or "
              "Ethernet, then start the host again.");

    for (std::uint8_t n : {3, 1, 2}) {
        DeviceRecord record{identity_text_of_seed(n), "Device", {}, {}, false};
        record.pairing_id.fill(n);
        record.confirmation_request_id.fill(n);
        ASSERT_TRUE(host.registry->register_device(record));
        if (n != 2) {
            ASSERT_TRUE(host.registry->confirm_device(record.client_identity, record.pairing_id,
                                                      record.confirmation_request_id));
        }
    }
    auto prepared = prepare_home_host_service(settings, *host.runtime);
    ASSERT_TRUE(prepared) << errors::to_string(prepared.error());
    EXPECT_TRUE(prepared->whitelist_enabled);
    EXPECT_EQ(prepared->whitelist, *host.registry->allowed_identities().identities);
    EXPECT_EQ(prepared->whitelist.size(), 2u);
    EXPECT_EQ(prepared->host_access, settings.host_access);
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_runtime
