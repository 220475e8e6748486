// The window's VPN run as a Home host: the steps that refuse before the
// gateway service (each end reported once, the run slot emptied after the
// report), kernel forwarding refused before any relay or preflight work
// with a real test relay that sees no connection, a stop during the
// preflight, and what the gateway service is handed.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh_vpn/service/controller/controller_vpn_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "admission/home_admission/decision_fixture.hpp"
#include "home_runtime/home_host_fixture.hpp"
#include "mesh_vpn/config/app_config_checks.hpp"
#include "platform/runtime/runtime.hpp"
#include "testbed/relay_node/quic_relay.hpp"

namespace korvane::mesh_vpn::service::controller {
namespace {

namespace rt = platform::runtime;
namespace preflight = home_runtime::preflight;
using errors::ServiceError;

std::string text_of(const ServiceError& error) {
    return errors::to_string(error);
}

// What the run did: its calls of the steps that follow the checks, and
// what the gateway service was handed.
struct Record {
    int preflights = 0;
    int gateways = 0;
    std::optional<ControllerGatewayRun> gateway_run;
    // Whether the run slot still held the run while the gateway ran.
    bool slot_held_during_gateway = false;
};

// A Home host run whose steps after the checks are recorded stand-ins: the
// preflight answers `preflight_answer`, the gateway service `gateway_answer`.
struct HomeHostRun {
    HomeHostRun() {
        host.config.home_host = admission::home_admission::testing::home_policy(false);
        inputs.config = host.config;
        inputs.hub = telemetry::new_status_hub();
        inputs.controller = std::make_shared<VpnControllerState>();
        inputs.controller->run = ActiveVpnRun{inputs.token};
        inputs.home_host_runtime = host.runtime;
        steps.load_seed_relays = [] { return std::vector<std::string>{"127.0.0.1:9"}; };
        steps.preflight = [this](preflight::HomeHostSetup&,
                                 telemetry::StatusHub&) -> rt::Task<preflight::PreflightResult> {
            ++record->preflights;
            co_return preflight_answer();
        };
        steps.run_gateway = [this](ControllerGatewayRun run) -> rt::Task<RunResult> {
            ++record->gateways;
            {
                std::lock_guard lock(inputs.controller->mutex);
                record->slot_held_during_gateway = inputs.controller->run.has_value();
            }
            record->gateway_run = std::move(run);
            co_return gateway_answer;
        };
    }

    void run() {
        auto running = run_controller_vpn(inputs, steps);
        runtime.block_on(std::move(running));
    }

    telemetry::StatusSnapshot status() const { return telemetry::read_status_snapshot(*inputs.hub); }
    bool slot_empty() const {
        std::lock_guard lock(inputs.controller->mutex);
        return !inputs.controller->run.has_value();
    }

    test_support::TestHomeHost host;
    rt::Runtime runtime{rt::Runtime::current_thread("controller-run-test")};
    ControllerVpnInputs inputs;
    ControllerVpnSteps steps;
    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::function<preflight::PreflightResult()> preflight_answer = [] { return preflight::PreflightResult{}; };
    RunResult gateway_answer;
};

TEST(ControllerHomeHostRun, EndsWithTheFirstRefusalAndReportsIt) {
    const ServiceError unreadable{ServiceError::Config{"seed relay list is empty"}};
    struct Case {
        const char* name;
        std::function<void(HomeHostRun&)> prepare;
        std::string error;
        bool loading_shown;
        int preflights;
    };
    auto mtu_zero = HomeHostRun().inputs.config;
    mtu_zero.mtu = 0;
    const std::string invalid_text = text_of(config::validate_gateway_config(mtu_zero).error());
    const std::vector<Case> cases = {
        {"no Home host runtime", [](HomeHostRun& t) { t.inputs.home_host_runtime.reset(); },
         "service state error: Home host runtime is not configured", false, 0},
        {"seed relays unreadable",
         [&](HomeHostRun& t) {
             t.steps.load_seed_relays = [&]() -> std::expected<std::vector<std::string>, ServiceError> {
                 return std::unexpected(unreadable);
             };
         },
         text_of(unreadable), true, 0},
        {"configuration invalid", [](HomeHostRun& t) { t.inputs.config.mtu = 0; }, invalid_text, true, 0},
        {"kernel forwarding", [](HomeHostRun& t) { t.inputs.config.host_forwarding = config::HostForwarding::kernel; },
         R"(kernel host forwarding is not compiled into this build; select host_forwarding = "userspace")", true, 0},
        {"no Home network", [](HomeHostRun& t) { t.inputs.config.home_host.reset(); },
         "configuration error: Home network is not configured", true, 0},
        {"preflight failed",
         [](HomeHostRun& t) {
             t.preflight_answer = [] {
                 return preflight::PreflightResult(std::unexpected(
                     std::string("The approved home networks did not all connect in time; review the home network")));
             };
         },
         "service state error: The approved home networks did not all connect in time; review the home network", true,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HomeHostRun t;
        c.prepare(t);
        std::vector<std::string> shown;
        telemetry::set_status_observer(
            *t.inputs.hub, [&] { shown.push_back(telemetry::read_status_snapshot(*t.inputs.hub).status_text); });
        t.run();
        EXPECT_EQ(t.status().phase, 4);
        EXPECT_EQ(t.status().status_text, c.error);
        EXPECT_EQ(t.record->preflights, c.preflights);
        EXPECT_EQ(t.record->gateways, 0);
        EXPECT_TRUE(t.slot_empty());
        const bool loading = std::find(shown.begin(), shown.end(), kLoadingRelayConfigurationText) != shown.end();
        EXPECT_EQ(loading, c.loading_shown);
        // Reported once: the failure is the last text, shown once.
        EXPECT_EQ(std::count(shown.begin(), shown.end(), c.error), 1);
    }
}

TEST(ControllerHomeHostRun, KernelForwardingIsRefusedBeforeTheRelayHearsOfTheHost) {
    HomeHostRun t;
    testbed::relay_node::QuicRelayOptions options;
    options.node.seed.fill(0x7a);
    auto relay = testbed::relay_node::QuicRelay::start(std::move(options));
    ASSERT_TRUE(relay) << testbed::relay::message(relay.error());
    const std::string address = (*relay)->address().to_string();
    t.steps.load_seed_relays = [address] { return std::vector<std::string>{address}; };
    // The program's own gateway start behind the record: were the refusal
    // missed, it would reach the relay.
    t.steps.run_gateway = [&t](ControllerGatewayRun run) -> rt::Task<RunResult> {
        ++t.record->gateways;
        auto running = run_gateway_for_controller(std::move(run));
        co_return co_await std::move(running);
    };
    t.inputs.config.host_forwarding = config::HostForwarding::kernel;
    t.run();
    EXPECT_EQ(t.status().phase, 4);
    EXPECT_EQ(t.status().status_text,
              R"(kernel host forwarding is not compiled into this build; select host_forwarding = "userspace")");
    EXPECT_EQ(t.record->preflights, 0);
    EXPECT_EQ(t.record->gateways, 0);
    EXPECT_TRUE((*relay)->transport().connections().empty());
    EXPECT_TRUE((*relay)->node().attached_clients().empty());
    EXPECT_TRUE(t.slot_empty());
}

TEST(ControllerHomeHostRun, StopDuringThePreflightEndsTheRunAsStopped) {
    auto clock = rt::ManualClock::create();
    struct Case {
        const char* name;
        bool preflight_finishes;  // in the turn the stop comes
    };
    for (const Case c : {Case{"preflight still waiting", false}, Case{"preflight failing in the same turn", true}}) {
        SCOPED_TRACE(c.name);
        HomeHostRun t;
        t.steps.preflight = [&t, clock, c](preflight::HomeHostSetup&,
                                           telemetry::StatusHub&) -> rt::Task<preflight::PreflightResult> {
            ++t.record->preflights;
            t.inputs.token.cancel();
            if (!c.preflight_finishes) co_await clock->sleep_until(clock->now() + std::chrono::hours(1));
            co_return std::unexpected(std::string("Home network needs review: too late"));
        };
        t.run();
        EXPECT_EQ(t.record->preflights, 1);
        EXPECT_EQ(t.record->gateways, 0);
        EXPECT_EQ(t.status().phase, 0);
        EXPECT_EQ(t.status().status_text, "Stopped");
        EXPECT_TRUE(t.slot_empty());
    }
}

TEST(ControllerHomeHostRun, GatewayGetsTheCheckedConfigurationAndItsEndIsTheRunsEnd) {
    HomeHostRun t;
    for (std::uint8_t n : {4, 5}) {
        home_runtime::DeviceRecord device{test_support::identity_text_of_seed(n), "Phone", {}, {}, false};
        device.pairing_id.fill(n);
        device.confirmation_request_id.fill(n);
        ASSERT_TRUE(t.host.registry->register_device(device));
        ASSERT_TRUE(
            t.host.registry->confirm_device(device.client_identity, device.pairing_id, device.confirmation_request_id));
    }
    t.inputs.config.whitelist = {test_support::identity_text_of_seed(9)};
    t.gateway_answer = std::unexpected(ServiceError{ServiceError::Mesh{"relay connection lost"}});
    t.run();
    ASSERT_EQ(t.record->gateways, 1);
    ASSERT_TRUE(t.record->gateway_run);
    const ControllerGatewayRun& handed = *t.record->gateway_run;
    EXPECT_TRUE(handed.config.whitelist_enabled);
    EXPECT_EQ(handed.config.whitelist, *t.host.registry->allowed_identities().identities);
    EXPECT_EQ(handed.seed_relays, std::vector<std::string>{"127.0.0.1:9"});
    EXPECT_EQ(handed.setup.policy, *t.inputs.config.home_host);
    EXPECT_EQ(handed.setup.runtime, t.host.runtime);
    EXPECT_EQ(handed.hub, t.inputs.hub);
    EXPECT_EQ(t.record->preflights, 1);
    EXPECT_TRUE(t.record->slot_held_during_gateway);
    EXPECT_TRUE(t.slot_empty());
    EXPECT_EQ(t.status().phase, 4);
    EXPECT_EQ(t.status().status_text, text_of(t.gateway_answer.error()));

    // A gateway service that was told to stop ends the run as stopped.
    HomeHostRun stopped;
    stopped.gateway_answer = RunResult{};
    stopped.run();
    EXPECT_EQ(stopped.status().phase, 0);
    EXPECT_EQ(stopped.status().status_text, "Stopped");
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::controller
