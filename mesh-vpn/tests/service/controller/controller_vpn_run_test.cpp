// The window's VPN run. As a Home host: the steps that refuse before the
// gateway service (each end reported once, the run slot emptied after the
// report), kernel forwarding refused before any relay or preflight work
// with a real test relay that sees no connection, a stop during the
// preflight, and what the gateway service is handed. As a Home client: the
// readmission loop over scripted sessions on a manual clock (the waits, the
// status and the log event before each, a stop during a wait), the
// program's own session refusing a configuration without a Home client,
// and the program's own session over a korvane-test-relay with a stand-in
// Korvane VPN service whose Home host never answers: that first session
// never started, so the run ends with it.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh_vpn/service/controller/controller_vpn_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "admission/home_admission/decision_fixture.hpp"
#include "home_runtime/home_host_fixture.hpp"
#include "mesh_vpn/config/app_config_checks.hpp"
#include "mesh_vpn/config/default_config.hpp"
#include "mesh_vpn/native_home/readmission/readmission_policy.hpp"
#include "mesh_vpn/service/attached/attached_service.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/relay_engine.hpp"
#include "support/temp_folder.hpp"
#include "support/test_helper_server.hpp"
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
        host.config.home_host = mesh_vpn::admission::home_admission::testing::home_policy(false);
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

// One scripted native Home session: whether (and after how long) it
// records its start, how long it then runs, and how it ends. `stop` cancels
// the run's token inside the session before it ends.
struct ScriptedSession {
    std::optional<std::chrono::milliseconds> starts_after;
    std::chrono::milliseconds runs;
    RunResult end;
    bool stop = false;
};

ServiceError host_silent() {
    return ServiceError{ServiceError::HomeUnavailable{}};
}
ServiceError refused(errors::HomeRefusalKind kind) {
    return ServiceError{ServiceError::HomeRejected{errors::HomeAdmissionRefusal(kind), "Home host refused"}};
}

// A client run over scripted sessions on a manual clock, driven by hand:
// each time the run sleeps, the wait, the status and the readmission event
// of that moment are taken and the clock moved to its end, or the run's
// token cancelled when that wait is `stop_in_wait`.
struct ClientRun {
    std::vector<ScriptedSession> script;
    std::optional<std::size_t> stop_in_wait;

    struct Wait {
        std::chrono::milliseconds wait;
        std::uint8_t phase;
        std::string text;
        std::optional<std::string> logged_delay;
    };
    std::vector<Wait> waits;
    std::size_t sessions = 0;
    std::vector<std::uint16_t> mtus_seen;
    std::vector<std::string> helper_paths;
    telemetry::StatusSnapshot final_status;
    bool slot_emptied = false;

    void run() {
        auto clock = rt::ManualClock::create();
        rt::Runtime runtime{rt::Runtime::current_thread("controller-client-test")};
        platform::logging::TestSink sink("mesh_vpn::native_home::readmission=warn");
        ControllerVpnInputs inputs;
        inputs.config = config::default_app_config();
        inputs.config.mtu = 1380;
        inputs.hub = telemetry::new_status_hub();
        inputs.controller = std::make_shared<VpnControllerState>();
        inputs.controller->run = ActiveVpnRun{inputs.token};
        ControllerVpnSteps steps;
        steps.load_seed_relays = [] { return std::vector<std::string>{"127.0.0.1:9"}; };
        steps.helper = {"/tmp/controller-test-helper.sock", 1000};
        steps.clock = clock;
        steps.run_session = [this, clock, token = inputs.token](
                                native_home::session::NativeHomeSessionRequest request) -> rt::Task<RunResult> {
            const ScriptedSession& session = script.at(sessions++);
            mtus_seen.push_back(request.config.mtu);
            helper_paths.push_back(request.helper.socket_path);
            request.config.mtu = 1280;  // the run's copy stays as it was
            if (session.starts_after) {
                clock->advance(*session.starts_after);
                native_home::session::mark_session_established(*request.established, clock->now());
            }
            clock->advance(session.runs);
            if (session.stop) token.cancel();
            co_return session.end;
        };
        auto done = std::make_shared<bool>(false);
        auto body = [](ControllerVpnInputs in, ControllerVpnSteps st, std::shared_ptr<bool> flag) -> rt::Task<void> {
            auto running = run_controller_vpn(std::move(in), std::move(st));
            co_await std::move(running);
            *flag = true;
        };
        auto handle = runtime.spawn(body(inputs, steps, done));
        for (std::size_t guard = 0; guard < 64; ++guard) {
            runtime.run_until_idle();
            if (*done) break;
            const auto wake = clock->next_wake();
            ASSERT_TRUE(wake) << "the run neither ended nor waits";
            const auto status = telemetry::read_status_snapshot(*inputs.hub);
            const auto events = sink.events();
            std::optional<std::string> delay;
            if (events.size() == waits.size() + 1) delay = events.back().field("delay_ms");
            waits.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(*wake - clock->now()), status.phase,
                             status.status_text, delay});
            if (stop_in_wait && *stop_in_wait + 1 == waits.size()) {
                inputs.token.cancel();
            } else {
                clock->advance(*wake - clock->now());
            }
        }
        ASSERT_TRUE(*done);
        final_status = telemetry::read_status_snapshot(*inputs.hub);
        std::lock_guard lock(inputs.controller->mutex);
        slot_emptied = !inputs.controller->run.has_value();
    }
};

TEST(ControllerHomeClientRun, ReadmitsCurableEndsWithGrowingWaitsUntilStoppedOrRefused) {
    using std::chrono::milliseconds;
    const auto started = std::optional<milliseconds>(milliseconds(200));
    const auto never = std::optional<milliseconds>();
    const auto short_run = milliseconds(900);
    const std::string stopped = "Stopped";
    const std::string restoring(native_home::readmission::kRestoringHomeText);
    const RunResult silent = std::unexpected(host_silent());
    struct Case {
        const char* name;
        std::vector<ScriptedSession> script;
        std::optional<std::size_t> stop_in_wait;
        std::vector<long> waits_ms;
        std::uint8_t phase;
        std::string text;
    };
    std::vector<ScriptedSession> timing_out{{started, short_run, silent}};
    for (int i = 0; i < 7; ++i)
        timing_out.push_back({never, short_run, silent});
    const std::vector<Case> cases = {
        {"a host that keeps timing out, stopped in the eighth wait",
         timing_out,
         7,
         {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000},
         0,
         stopped},
        {"a run of 61 s starts the waits again; access denied ends the run",
         {{started, short_run, silent},
          {never, short_run, silent},
          {never, short_run, silent},
          {started, milliseconds(61'000), silent},
          {started, short_run, std::unexpected(refused(errors::HomeRefusalKind::AccessDenied))}},
         std::nullopt,
         {1000, 2000, 4000, 1000},
         4,
         errors::to_string(refused(errors::HomeRefusalKind::AccessDenied))},
        {"a stale policy is readmitted, an invalid renewal is not",
         {{started, short_run, std::unexpected(refused(errors::HomeRefusalKind::StalePolicy))},
          {started, short_run, std::unexpected(refused(errors::HomeRefusalKind::InvalidRenewal))}},
         std::nullopt,
         {1000},
         4,
         errors::to_string(refused(errors::HomeRefusalKind::AccessDenied))},
        {"a first session that never started ends the run with its error",
         {{never, short_run, silent}},
         std::nullopt,
         {},
         4,
         errors::to_string(host_silent())},
        {"a session that succeeds ends the run", {{started, short_run, RunResult{}}}, std::nullopt, {}, 0, stopped},
        {"a stop during a session ends the run with the session's error, shown as stopped",
         {{started, short_run, silent, true}},
         std::nullopt,
         {},
         0,
         stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRun run;
        run.script = c.script;
        run.stop_in_wait = c.stop_in_wait;
        run.run();
        if (::testing::Test::HasFatalFailure()) return;
        std::vector<long> waits;
        for (const auto& wait : run.waits) {
            waits.push_back(static_cast<long>(wait.wait.count()));
            EXPECT_EQ(wait.phase, 1);
            EXPECT_EQ(wait.text, restoring);
            EXPECT_EQ(wait.logged_delay, std::to_string(wait.wait.count()));
        }
        EXPECT_EQ(waits, c.waits_ms);
        EXPECT_EQ(run.sessions, c.stop_in_wait ? c.waits_ms.size() : c.script.size());
        EXPECT_EQ(run.final_status.phase, c.phase);
        EXPECT_EQ(run.final_status.status_text, c.text);
        EXPECT_TRUE(run.slot_emptied);
        for (std::uint16_t mtu : run.mtus_seen)
            EXPECT_EQ(mtu, 1380);
        for (const auto& path : run.helper_paths)
            EXPECT_EQ(path, "/tmp/controller-test-helper.sock");
    }
}

TEST(ControllerHomeClientRun, EachSessionAttachesTheWindowsSharingStateToItsHomeHostsChannels) {
    rt::Runtime runtime{rt::Runtime::current_thread("controller-sharing-test")};
    ControllerVpnInputs inputs;
    inputs.config = config::default_app_config();
    inputs.hub = telemetry::new_status_hub();
    inputs.sharing = sharing::new_sharing_state({.downloads_override = std::nullopt,
                                                 .downloads_dir = nullptr,
                                                 .visibility = sharing::kHidden,
                                                 .on_change = nullptr,
                                                 .keeper = nullptr});
    ControllerVpnSteps steps;
    steps.load_seed_relays = [] { return std::vector<std::string>{"127.0.0.1:9"}; };
    steps.clock = rt::ManualClock::create();
    std::vector<std::string> seen;
    steps.run_session = [&](native_home::session::NativeHomeSessionRequest request) -> rt::Task<RunResult> {
        EXPECT_TRUE(request.sharing.has_value());
        if (request.sharing) {
            EXPECT_TRUE(request.sharing->hidden);
        }
        EXPECT_TRUE(static_cast<bool>(request.attach_sharing));
        if (!request.attach_sharing) co_return RunResult{};
        // Without a Home host there is nobody to share through.
        service::attached::AttachedServiceContext lone;
        lone.prepared.inbox = mesh::make_engine_inbox(inputs.hub).inbox;
        const auto refused = request.attach_sharing(lone);
        seen.push_back(refused ? "attached" : errors::to_string(refused.error()));
        // Before its admission the session has no acceptance: the link
        // starts without sharing until one offers the member directory.
        service::attached::AttachedServiceContext context;
        context.settings.client_gateway_identity = "home-host-identity";
        context.prepared.inbox = mesh::make_engine_inbox(inputs.hub).inbox;
        const auto attached = request.attach_sharing(context);
        EXPECT_TRUE(attached.has_value());
        EXPECT_TRUE(context.sharing_link.has_value());
        if (context.sharing_link) {
            const auto& link = context.sharing_link->inputs;
            EXPECT_EQ(link.host_identity, "home-host-identity");
            EXPECT_EQ(link.sharing, inputs.sharing);
            EXPECT_EQ(link.may_share, 0);
            EXPECT_NE(link.mesh, nullptr);
            EXPECT_NE(link.end, nullptr);
        }
        // The channels go to one link only.
        context.sharing_link.reset();
        const auto again = request.attach_sharing(context);
        seen.push_back(again ? "attached" : errors::to_string(again.error()));
        co_return RunResult{};
    };
    auto handle = runtime.spawn(run_controller_vpn(inputs, steps));
    runtime.run_until_idle();
    EXPECT_EQ(seen, (std::vector<std::string>{"service state error: Home sharing has no Home host",
                                              "service state error: Home sharing channels are already taken"}));
}

TEST(ControllerHomeClientRun, TheProgramsSessionRefusesAClientWithoutAHomeProfileOnce) {
    rt::Runtime runtime{rt::Runtime::current_thread("controller-client-test")};
    platform::logging::TestSink sink("mesh_vpn::native_home::readmission=warn");
    ControllerVpnInputs inputs;
    inputs.config = config::default_app_config();
    inputs.hub = telemetry::new_status_hub();
    inputs.controller = std::make_shared<VpnControllerState>();
    inputs.controller->run = ActiveVpnRun{inputs.token};
    ControllerVpnSteps steps;
    steps.load_seed_relays = [] { return std::vector<std::string>{"127.0.0.1:9"}; };
    steps.helper = {"/nonexistent/helper.sock", 0};
    auto running = run_controller_vpn(inputs, steps);
    runtime.block_on(std::move(running));
    const auto status = telemetry::read_status_snapshot(*inputs.hub);
    EXPECT_EQ(status.phase, 4);
    EXPECT_EQ(status.status_text, "configuration error: Native Home requires a Home client profile");
    EXPECT_TRUE(sink.events().empty());
    std::lock_guard lock(inputs.controller->mutex);
    EXPECT_FALSE(inputs.controller->run.has_value());
}

TEST(ControllerHomeClientRun, AFirstSessionWhoseHostNeverAnswersEndsTheRunOverARealRelay) {
    namespace protocol = home_helper::protocol;
    test_support::TempFolder folder;
    test_support::LoopbackRelayProcess relay(folder.path());
    ASSERT_TRUE(relay.running()) << relay.failure();
    rt::Runtime runtime{rt::Runtime::multi_thread(2, "controller-relay-test")};
    // The host is on the relay but reads nothing it is sent.
    auto host = test_support::start_relay_engine(runtime, relay.address(), 0x5d);
    ASSERT_TRUE(host) << text_of(host.error());

    test_support::TestHelperServer service((folder.path() / "helper.sock").string());
    std::vector<std::size_t> kinds;
    std::thread serving([&] {
        if (!service.accept(20000)) return;
        for (;;) {
            auto request = service.next_request(30000);
            if (!request) return;
            auto read = test_support::read_request(*request);
            kinds.push_back(read ? read->kind.index() : 99);
            const protocol::HelperReply reply = kinds.size() == 1
                                                    ? protocol::HelperReply{protocol::HelperReply::Prepared{}}
                                                    : protocol::HelperReply{protocol::HelperReply::Acknowledged{}};
            service.send(test_support::encoded_reply(reply));
        }
    });

    auto clock = rt::ManualClock::create();
    platform::logging::TestSink sink("info");
    ControllerVpnInputs inputs;
    inputs.config.mode = config::VpnMode::client;
    inputs.config.identity_path = folder.path() / "client.key";
    inputs.config.mtu = 1400;
    inputs.config.interface_name = "korvane0";
    inputs.config.gateway_identity = host->engine->local_identity;
    inputs.config.home_client = mesh_vpn::home::HomeClientProfile{};
    inputs.hub = telemetry::new_status_hub();
    inputs.controller = std::make_shared<VpnControllerState>();
    inputs.controller->run = ActiveVpnRun{inputs.token};
    ControllerVpnSteps steps;
    const std::string address = relay.address();
    steps.load_seed_relays = [address] { return std::vector<std::string>{address}; };
    steps.helper = service.endpoint();
    steps.clock = clock;
    auto run = runtime.spawn(run_controller_vpn(inputs, steps));

    // Once the request is out, the host's answer deadlines pass by hand.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!run.is_finished() && std::chrono::steady_clock::now() < until) {
        const bool asked = sink.count("mesh_vpn::service::home", "Home admission requested") > 0;
        const bool given_up =
            sink.count("mesh_vpn::service::home", "Home host did not answer the admission request") > 0;
        if (asked && !given_up && clock->sleepers() > 0) clock->advance(std::chrono::seconds(25));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(run.is_finished());
    static_cast<void>(runtime.block_on(run.join()));
    // The session has closed its connection; the stand-in reads its end.
    serving.join();

    const auto status = telemetry::read_status_snapshot(*inputs.hub);
    EXPECT_EQ(status.phase, 4);
    EXPECT_EQ(status.status_text, text_of(ServiceError{ServiceError::HomeUnavailable{}}));
    EXPECT_EQ(sink.count(std::string(native_home::readmission::kReadmissionLogTarget),
                         native_home::readmission::kReadmittingMessage),
              0u);
    // Prepare, then Release: the session gave the Home state back.
    EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 3}));
    {
        std::lock_guard lock(inputs.controller->mutex);
        EXPECT_FALSE(inputs.controller->run.has_value());
    }
    static_cast<void>(runtime.block_on(mesh::shutdown_mesh_engine(host->engine)));
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::controller
