// The attached VPN service with test workers in its real worker set, on a
// manual clock: the outcome of the first worker to end, the drains (3 s per
// next worker, then the abort), the order of the teardown and the priority
// of its results, which workers each role and device runs, the start
// checks that leave no worker, no status and no engine behind, and the
// sharing link's end code.

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>

#include "admission/home_admission/decision_fixture.hpp"
#include "platform/logging/test_sink.hpp"
#include "service/attached/attached_fixture.hpp"

namespace korvane::mesh_vpn::service::attached::testing {
namespace {

namespace logging = platform::logging;
namespace fixture = mesh_vpn::admission::home_admission::testing;

// The log target the warning counts are limited to, so messages from other parts do not disturb
// them.
constexpr std::string_view kTarget = "mesh_vpn::service::attached";

// Each case runs a classic gateway whose service loop misbehaves while its other workers wait for
// their token, so the loop is the first worker to end.
TEST(AttachedServiceOutcome, TheFirstWorkerToEndDecidesUnlessAStopComesWithIt) {
    struct Case {
        const char* name;
        Script loop;
        bool stop_with_it;
        const char* outcome;
    };
    // Even a successful end counts as an error when nobody asked for a stop. In the last case the
    // loop fails because its token fired, so its error and the stop are both there when the
    // supervisor looks, and the stop has to win: "ok", not "lane broke".
    const Case cases[] = {
        {"success", Script{Behaviour::Succeed}, false, "service state error: VPN worker stopped unexpectedly"},
        {"own error", Script{Behaviour::Fail, state("lane broke")}, false, "service state error: lane broke"},
        {"exception", Script{Behaviour::Throw, std::nullopt, "boom"}, false,
         "service state error: VPN worker failed: task panicked: boom"},
        {"error in the stop's wake-up", Script{Behaviour::FailOnStop, state("lane broke")}, true, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttachedRig rig;
        rig.make_gateway();
        // Has to precede start(), where the worker's script is looked up and copied.
        rig.workers->scripts[VpnWorker::ServiceLoop] = c.loop;
        auto task = rig.start();
        if (c.stop_with_it) rig.stop.cancel();
        rig.run_until_finished(task, 10s);
        EXPECT_EQ(rig.outcome(task), c.outcome);
        // Every path that reaches the teardown stops the engine last, and
        // leaves no worker behind.
        ASSERT_FALSE(rig.log->empty());
        EXPECT_EQ(rig.log->back(), "engine");
        EXPECT_EQ(rig.tracker.size(), 0u);
        // When a worker ends by itself, the others must be told to stop without touching the token
        // the caller passed in, which may be shared with other work.
        EXPECT_FALSE(rig.stop.is_cancelled() && !c.stop_with_it) << "the service cancelled its caller's token";
    }
}

// Nothing is ever spawned into the set and the stop token is never cancelled, so there is neither
// a worker nor a stop to wait for. Supervision has to return an error here instead of hanging.
TEST(AttachedServiceOutcome, AnEmptiedSetMeansTheWorkersDisappeared) {
    rt::Runtime runtime{rt::Runtime::current_thread("attached-test")};
    auto outcome = runtime.block_on([]() -> rt::Task<WorkerResult> {
        VpnWorkerSet set(rt::TaskTracker{});
        rt::CancellationToken stop;
        // The supervising task works on `set` and `stop`, which live in this coroutine's frame. It
        // is awaited before the frame ends, so both outlast it.
        auto supervising = supervise_vpn_workers(set, stop);
        co_return co_await std::move(supervising);
    }());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(text_of(*outcome), "service state error: VPN workers disappeared");
}

// Stops a gateway with one or two workers that do not leave cleanly, then checks the time on the
// manual clock, the number that finished by themselves, and the warnings.
TEST(AttachedServiceDrain, EachNextWorkerGetsThreeSecondsThenTheRestIsAborted) {
    struct Case {
        const char* name;
        std::vector<Script> stragglers;
        // Clock time from the cancelled stop to the end of the service.
        rt::Duration takes;
        std::size_t stopped_by_themselves;
        std::size_t shutdown_warnings;
        std::size_t abort_warnings;
    };
    // In the second case both sleeps start together: one worker ends at 2 s, which opens a new 3 s
    // allowance up to 5 s, and the other ends at 4 s within it. One 3 s limit for the whole drain
    // would have aborted the second. A worker that merely ignores its token is aborted at 3 s
    // without a warning, since being cancelled is what an abort is expected to give.
    const Case cases[] = {
        {"a worker ignoring its token", {Script{Behaviour::IgnoreToken}}, 3s, 0, 0, 0},
        {"two workers needing 2 s each, one after the other",
         {Script{Behaviour::SlowStop, std::nullopt, "", 2s}, Script{Behaviour::SlowStop, std::nullopt, "", 4s}},
         4s,
         2,
         0,
         0},
        {"a worker throwing as it stops", {Script{Behaviour::ThrowOnStop, std::nullopt, "torn"}}, 0s, 0, 1, 0},
        {"a worker throwing when aborted", {Script{Behaviour::CrashOnAbort, std::nullopt, "stuck"}}, 3s, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logging::TestSink sink;
        AttachedRig rig;
        rig.make_gateway();
        // A classic gateway runs both of these workers, so either can be the straggler. The
        // remaining ones end as soon as their token fires and add no time.
        rig.workers->scripts[VpnWorker::DeviceIngress] = c.stragglers.at(0);
        if (c.stragglers.size() > 1) rig.workers->scripts[VpnWorker::DnsBatcher] = c.stragglers.at(1);
        auto task = rig.start();
        rig.stop.cancel();
        // The limit lies well above the longest expected drain of 4 s, so an overrun shows up as a
        // wrong duration and not as a cut-off run.
        const rt::Duration took = rig.run_until_finished(task, 20s);
        EXPECT_EQ(rig.outcome(task), "ok");
        EXPECT_EQ(took, c.takes);
        // The leading space in " stopped" matches the line a SlowStop worker writes after its full
        // sleep; the device's "device stop" does not end that way.
        EXPECT_EQ(std::count_if(rig.log->begin(), rig.log->end(),
                                [](const std::string& line) { return line.ends_with(" stopped"); }),
                  static_cast<std::ptrdiff_t>(c.stopped_by_themselves));
        EXPECT_EQ(sink.count(kTarget, kWorkerShutdownFailedText), c.shutdown_warnings);
        EXPECT_EQ(sink.count(kTarget, kWorkerAbortFailedText), c.abort_warnings);
        for (const auto& event : sink.events()) {
            if (event.target != kTarget) continue;
            // A case has at most one kind of warning, so its count tells which script's text to
            // expect: "torn" from the worker that threw while stopping, "stuck" from the one that
            // threw when aborted.
            const std::string expected = c.shutdown_warnings ? "task panicked: torn" : "task panicked: stuck";
            EXPECT_EQ(event.field("error"), expected);
        }
        EXPECT_EQ(rig.tracker.size(), 0u);
    }
}

// A Home host over a gateway device holding one admitted Home client, also
// running under a Home client authorization, so that every step of the
// teardown has something to do.
struct HostRig {
    // The order matters inside: the client must be admitted before the service starts, or there
    // would be no entry to retire. A failed admission leaves `entry` null, so tests assert it
    // first.
    HostRig() {
        rig.context.settings.gateway_role = true;
        // The service and the test share this admission context, which is why the host's tables
        // can be inspected after the teardown.
        rig.context.home_runtime.host_admission = host.host->context;
        rig.context.home_runtime.client_authorization = client_authorization(rig.clock);
        session = host.session(1);
        entry = host.admit(fixture::initial_request(), fixture::device_identity(1), *session);
        device = std::make_shared<RecordingDevice>(PacketDeviceKind::UserspaceGateway, rig.log);
        rig.device = device;
        // The loop needs 2 s to stop: the client authorization is
        // cancelled before the workers are drained.
        rig.workers->scripts[VpnWorker::ServiceLoop] = Script{Behaviour::SlowStop, std::nullopt, "", 2s};
    }

    fixture::DecisionHost host;
    AttachedRig rig;
    std::shared_ptr<fixture::TestSession> session;
    mesh_vpn::admission::AdmissionEntryPtr entry;
    // The same object as `rig.device`, kept under its own type so that a test can set
    // `retire_error` and `stop_error`.
    std::shared_ptr<RecordingDevice> device;
};

// Compares the whole log, so an extra, missing or swapped step fails the test.
TEST(AttachedServiceTeardown, ClientAuthorizationThenHostEntriesThenDeviceThenEngine) {
    HostRig host;
    ASSERT_TRUE(host.entry);
    auto task = host.rig.start();
    host.rig.stop.cancel();
    host.rig.run_until_finished(task, 10s);
    EXPECT_EQ(host.rig.outcome(task), "ok");
    // The position of "service_loop stopped" carries the timing: the loop writes it 2 s after the
    // stop, so "cancel client" before it shows the authorization is cancelled without waiting for
    // the drain, and "retire client" after it shows that retirement waits for the workers.
    EXPECT_EQ(*host.rig.log, (std::vector<std::string>{"cancel client", "service_loop stopped", "retire client",
                                                       "retire entry", "device stop", "engine"}));
    // The entry was retired and left the host's tables.
    std::shared_lock lock(host.host.context().table_mutex());
    // The tables are read under the shared lock taken above. The lock is declared after `host` and
    // is therefore released before the host is destroyed.
    EXPECT_TRUE(host.host.context().table_locked().identities.empty());
    EXPECT_TRUE(host.host.context().table_locked().retirement.empty());
}

// Checks which error is reported when several steps of one teardown fail.
TEST(AttachedServiceTeardown, AdmissionRetirementThenDeviceStopThenOutcome) {
    struct Case {
        const char* name;
        bool worker_fails;
        bool retire_fails;
        bool stop_fails;
        const char* outcome;
    };
    // Each row removes the failure that won in the row before it. The admission retirement
    // outranks the device stop, which outranks the worker's own error, and "ok" is left when
    // nothing failed.
    const Case cases[] = {
        {"all three fail", true, true, true, "service state error: retire failed"},
        {"device stop and outcome", true, false, true, "service state error: stop failed"},
        {"outcome only", true, false, false, "service state error: lane broke"},
        {"a clean stop", false, false, false, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostRig host;
        ASSERT_TRUE(host.entry);
        // The rig has Home admission, so the HomeSession worker is started, and its failure ends
        // the service without a stop. The clean case has no such trigger and cancels the token
        // itself.
        if (c.worker_fails)
            host.rig.workers->scripts[VpnWorker::HomeSession] = Script{Behaviour::Fail, state("lane broke")};
        if (c.retire_fails) host.device->retire_error = state("retire failed");
        if (c.stop_fails) host.device->stop_error = state("stop failed");
        auto task = host.rig.start();
        if (!c.worker_fails) host.rig.stop.cancel();
        host.rig.run_until_finished(task, 10s);
        EXPECT_EQ(host.rig.outcome(task), c.outcome);
        // No step is skipped because an earlier one failed.
        EXPECT_EQ(host.rig.log->back(), "engine");
        // The device logs its stop before it returns any error, so this holds for the rows where
        // the retirement or the stop itself fails.
        EXPECT_NE(std::find(host.rig.log->begin(), host.rig.log->end(), "device stop"), host.rig.log->end());
    }
}

// Runs the gateway's shutdown_packet_device directly on a table of two forwarders, without a
// service around it.
TEST(AttachedServiceTeardown, TheGatewayCancelsEveryForwarderBeforeAwaitingAny) {
    namespace gateway = userspace_gateway::home_forwarder;
    struct Case {
        const char* name;
        bool second_crashes;
        const char* outcome;
    };
    for (const Case c : {Case{"both stop", false, "ok"},
                         Case{"the second task crashes", true,
                              "service state error: Home forwarder join failed: task panicked: stack crashed"}}) {
        SCOPED_TRACE(c.name);
        auto clock = rt::ManualClock::create();
        rt::Runtime runtime{rt::Runtime::current_thread("attached-test")};
        gateway::HomeForwarderTable table;
        std::vector<authz::HomeAuthorization> authorizations;
        auto all_cancelled = std::make_shared<std::vector<bool>>();
        // All authorizations exist before the first task is spawned, because each task gets a copy
        // of the complete list and inspects both.
        for (std::uint8_t n = 1; n <= 2; ++n) {
            authz::HomeLeaseRecord lease;
            // Filling with n gives each lease its own session id, and that id is the key in the
            // table. Equal ids would leave a single forwarder there.
            lease.home_session_id.fill(n);
            authorizations.push_back(authz::create_active_home_authorization(clock, lease, {clock->now() + 1h, {n}}));
        }
        for (std::uint8_t n = 1; n <= 2; ++n) {
            auto slot = std::make_shared<gateway::HomeForwarderTaskSlot>();
            // One token is shared by the forwarder and its stack task, so cancelling the forwarder
            // is what wakes the task.
            rt::CancellationToken token;
            auto forwarder =
                std::make_shared<gateway::HomeForwarder>(nullptr, authorizations[n - 1], token, nullptr, nullptr, slot);
            // Each stack task notes, once stopped, whether every forwarder's
            // authorization was cancelled by then.
            slot->task = runtime.spawn([](rt::CancellationToken token, std::vector<authz::HomeAuthorization> all,
                                          std::shared_ptr<std::vector<bool>> seen, bool crash) -> rt::Task<void> {
                co_await token.cancelled();
                // Had the shutdown cancelled the first forwarder and awaited it before turning to
                // the second, the first task would find the second authorization still active and
                // note false. Two true entries therefore prove that the cancelling was finished
                // before the waiting began.
                seen->push_back(std::all_of(all.begin(), all.end(), [](const auto& authorization) {
                    return authz::is_home_authorization_cancelled(authorization);
                }));
                // Thrown after the observation is noted, so the crash case also has two entries to
                // check. Only the second task crashes, and its error has to reach the result after
                // the first one joined normally.
                if (crash) throw std::runtime_error("stack crashed");
            }(token, authorizations, all_cancelled, c.second_crashes && n == 2));
            table.forwarders[authorizations[n - 1].home_session_id()] = forwarder;
        }
        auto stopped = runtime.block_on(shutdown_packet_device(table));
        ASSERT_TRUE(stopped);
        EXPECT_EQ(text_of(*stopped), c.outcome);
        EXPECT_EQ(*all_cancelled, (std::vector<bool>{true, true}));
        // The table is emptied even when a join failed, so no forwarder stays behind to be stopped
        // again.
        EXPECT_TRUE(table.forwarders.empty());
    }
}

TEST(AttachedServiceRoles, EachRoleAndDeviceStartsItsWorkersAndPublishesItsStatus) {
    using W = VpnWorker;
    // `workers` is compared as an exact list, so it fixes the order of the starts as well as the
    // selection. `loop` states which of the optional inputs the service loop must receive.
    struct Case {
        const char* name;
        std::function<void(AttachedRig&, fixture::DecisionHost&)> setup;
        std::vector<VpnWorker> workers;
        const char* status;
        LoopView loop;
    };
    // Device and queue go together: both are present with a device and absent without one.
    // Responses are present for clients, which run the admission renewal, and absent for hosts and
    // gateways.
    const Case cases[] = {
        {"client on the TUN device",
         [](AttachedRig& rig, fixture::DecisionHost&) {
             rig.make_client(std::make_shared<RecordingDevice>(PacketDeviceKind::Tun, rig.log));
         },
         {W::DeviceIngress, W::DnsBatcher, W::GeneralBatcher, W::ServiceLoop, W::AdmissionRenewal},
         "Connected",
         {true, true, true}},
        {"client without a device",
         [](AttachedRig& rig, fixture::DecisionHost&) { rig.make_client(nullptr); },
         {W::ServiceLoop, W::AdmissionRenewal},
         "On your home network. Home access isn't needed here, and file sharing stays on.",
         {false, false, true}},
        {"client with the optional workers",
         [](AttachedRig& rig, fixture::DecisionHost&) {
             rig.make_client(nullptr);
             rig.context.sharing_link = sharing_link(std::make_shared<sharing::link::SharingLinkEnd>());
             // What counts is that the function is set, since that selects the ManagementHost
             // worker. ScriptedWorkers runs a waiting script in its place; a worker that really
             // returned at once would end the service.
             rig.context.management = [](rt::CancellationToken) -> WorkerTask { co_return WorkerResult{}; };
         },
         {W::ServiceLoop, W::SharingLink, W::AdmissionRenewal, W::ManagementHost},
         "On your home network. Home access isn't needed here, and file sharing stays on.",
         {false, false, true}},
        {"Home host on the user-space gateway",
         [](AttachedRig& rig, fixture::DecisionHost& host) {
             rig.make_gateway();
             rig.context.home_runtime.host_admission = host.host->context;
             rig.context.home_runtime.pairing.emplace();
             // This callback is the host side's end notice. It writes to the rig's log, so its
             // place relative to the engine stop can be checked.
             rig.context.home_runtime.host_side.emplace(
                 HomeRuntimeHostSide{{{}, rt::mpsc::channel<pairing::PairingId>(1).second},
                                     [log = rig.log] { log->push_back("host end"); }});
             // The cast comes before the shift because 64 << 30 is 2^36, which does not fit a
             // 32-bit int. The result is dereferenced directly, so the budget has to be one that
             // new_home_budget accepts.
             rig.context.home_budget = *home_budget::new_home_budget(
                 home_budget::kGatewayPacketBuffers, home_budget::kGatewayFixedBytes, std::uint64_t{64} << 30);
             rig.context.host_reporting.emplace();
         },
         {W::HomeRuntimeHost, W::DeviceIngress, W::DnsBatcher, W::GeneralBatcher, W::ServiceLoop, W::PairingHost,
          W::HomeSession, W::HostReporting},
         "VPN host running",
         {true, true, false}},
        {"Home host with its Home directory and without pairing",
         [](AttachedRig& rig, fixture::DecisionHost& host) {
             rig.make_gateway();
             rig.context.home_runtime.host_admission = host.host->context;
             rig.context.home_budget = *home_budget::new_home_budget(
                 home_budget::kGatewayPacketBuffers, home_budget::kGatewayFixedBytes, std::uint64_t{64} << 30);
             rig.context.prepared.inbox = std::move(mesh::make_engine_inbox(rig.hub).inbox);
             // As with the management function, its presence selects the HomeDirectory worker and
             // its body is replaced by a script.
             rig.context.home_directory = [](HomeBudgetGuard, rt::CancellationToken) -> WorkerTask {
                 co_return WorkerResult{};
             };
         },
         {W::DeviceIngress, W::DnsBatcher, W::GeneralBatcher, W::ServiceLoop, W::HomeSession, W::HomeDirectory},
         "VPN host running",
         {true, true, false}},
        {"classic gateway",
         [](AttachedRig& rig, fixture::DecisionHost&) { rig.make_gateway(); },
         {W::DeviceIngress, W::DnsBatcher, W::GeneralBatcher, W::ServiceLoop},
         "VPN host running",
         {true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the rig and so destroyed after it, which keeps the admission host alive
        // for as long as the service may use its context.
        fixture::DecisionHost host;
        AttachedRig rig;
        c.setup(rig, host);
        // Read now because start() moves the context into the request, after which the rig's copy
        // no longer tells.
        const bool host_side = rig.context.home_runtime.host_side.has_value();
        auto task = rig.start();
        EXPECT_EQ(rig.workers->started, c.workers);
        const auto status = telemetry::read_status_snapshot(*rig.hub);
        EXPECT_EQ(status.phase, 2);
        EXPECT_EQ(status.status_text, c.status);
        // Stops the test before the dereferences below if the service loop was never started.
        ASSERT_TRUE(rig.workers->loop);
        EXPECT_EQ(rig.workers->loop->device, c.loop.device);
        EXPECT_EQ(rig.workers->loop->queue, c.loop.queue);
        EXPECT_EQ(rig.workers->loop->responses, c.loop.responses);
        rig.stop.cancel();
        rig.run_until_finished(task, 10s);
        EXPECT_EQ(rig.outcome(task), "ok");
        // With a Home runtime host side the end notice comes after the engine stop; otherwise the
        // engine is the last entry.
        EXPECT_EQ(rig.log->back(), host_side ? "host end" : "engine");
    }
}

// Each setup breaks one requirement of a start. The service must report it before it starts a
// worker or publishes a status, and still stop the engine it was handed.
TEST(AttachedServiceRoles, AStartThatCannotRunLeavesNoWorkerNoStatusAndNoEngine) {
    struct Case {
        const char* name;
        std::function<void(AttachedRig&, fixture::DecisionHost&)> setup;
        const char* error;
    };
    const Case cases[] = {
        {"gateway without a device",
         [](AttachedRig& rig, fixture::DecisionHost&) {
             rig.make_gateway();
             // Removes the device that make_gateway() has just installed; the gateway role itself
             // stays.
             rig.device = nullptr;
         },
         "service state error: Only Home clients can run without a packet device"},
        {"Home host on the TUN device",
         [](AttachedRig& rig, fixture::DecisionHost& host) {
             rig.make_gateway();
             rig.device = std::make_shared<RecordingDevice>(PacketDeviceKind::Tun, rig.log);
             rig.context.home_runtime.host_admission = host.host->context;
         },
         "service state error: Packet device does not support Home retirement"},
        {"host reporting without Home admission",
         [](AttachedRig& rig, fixture::DecisionHost&) {
             rig.make_gateway();
             rig.context.host_reporting.emplace();
         },
         "service state error: gateway admission is unavailable"},
        {"Home routes outside the current network environment",
         [](AttachedRig& rig, fixture::DecisionHost&) {
             rig.make_client(std::make_shared<RecordingDevice>(PacketDeviceKind::Tun, rig.log));
             // The client authorization from the fixture carries Home routes, which is what makes
             // this flag matter.
             rig.context.network_environment = false;
         },
         "configuration error: Home routes require the current OS network environment"},
        {"a device without a tunnel policy",
         [](AttachedRig& rig, fixture::DecisionHost&) {
             rig.make_gateway();
             rig.context.tunnel_policy = nullptr;
             // Needed besides the null policy, since request() would otherwise fill in a refusing
             // one for a rig with a device.
             rig.omit_tunnel_policy = true;
         },
         "configuration error: packet device has no local tunnel policy"},
        {"client without its gateway identity",
         [](AttachedRig& rig, fixture::DecisionHost&) {
             rig.make_client(nullptr);
             rig.context.settings.client_gateway_identity.reset();
         },
         "configuration error: client gateway identity is missing"},
        {"client without its Home authorization",
         [](AttachedRig& rig, fixture::DecisionHost&) {
             rig.make_client(nullptr);
             rig.context.home_runtime.client_authorization.reset();
         },
         "service state error: Home client authorization is unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::DecisionHost host;
        AttachedRig rig;
        c.setup(rig, host);
        auto task = rig.start();
        // No clock movement comes before this, so a check that waited for a timer would show up as
        // "still running".
        EXPECT_EQ(rig.outcome(task), c.error);
        EXPECT_TRUE(rig.workers->started.empty());
        // The exact list also rules out a device stop and any cancelling or retiring of the client
        // authorization, even in the cases that have one.
        EXPECT_EQ(*rig.log, std::vector<std::string>{"engine"});
        // Phase 0 with "Ready" is what a new hub reports, so the failed start has published
        // nothing of its own.
        const auto status = telemetry::read_status_snapshot(*rig.hub);
        EXPECT_EQ(status.phase, 0);
        EXPECT_EQ(status.status_text, "Ready");
    }
}

TEST(AttachedServiceRoles, TheSharingLinkEndsWithCode16OnlyWhenTheHostNoLongerAllowsTheDevice) {
    // Both errors are HomeRejected and differ in the refusal kind and the message, so telling 16
    // from 15 takes more than the error's type.
    const ServiceError access_denied{ServiceError::HomeRejected{
        errors::HomeAdmissionRefusal::from_bytes(static_cast<std::uint8_t>(errors::HomeRefusalKind::AccessDenied),
                                                 std::uint8_t{0}),
        "Korvane no longer allows this device on this home"}};
    const ServiceError busy{
        ServiceError::HomeRejected{errors::HomeAdmissionRefusal::from_bytes(
                                       static_cast<std::uint8_t>(errors::HomeRefusalKind::Busy), std::uint8_t{0}),
                                   "busy"}};
    struct Case {
        const char* name;
        std::optional<ServiceError> renewal_error;
        std::uint8_t code;
    };
    for (const Case& c : {Case{"access denied", access_denied, 16}, Case{"another refusal", busy, 15},
                          Case{"a stop", std::nullopt, 15}}) {
        SCOPED_TRACE(c.name);
        AttachedRig rig;
        rig.make_client(nullptr);
        // The test keeps its own reference to the cell, because the rest of the link configuration
        // moves into the service with the context.
        auto end = std::make_shared<sharing::link::SharingLinkEnd>();
        rig.context.sharing_link = sharing_link(end);
        if (c.renewal_error)
            rig.workers->scripts[VpnWorker::AdmissionRenewal] = Script{Behaviour::Fail, c.renewal_error};
        auto task = rig.start();
        // A failing renewal ends the service by itself. The case without an error needs the stop,
        // or it would run on until the 10 s limit.
        if (!c.renewal_error) rig.stop.cancel();
        rig.run_until_finished(task, 10s);
        // The returned text is deliberately not compared: this test is about the end code alone.
        rig.outcome(task);
        // Compared as a filled optional, so a cell in which no code was stored fails as well.
        EXPECT_EQ(end->load(), std::optional<std::uint8_t>(c.code));
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::attached::testing
