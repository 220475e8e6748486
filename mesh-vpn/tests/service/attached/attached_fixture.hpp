// The attached VPN service with test workers in its real worker set: each
// worker a scripted task on a manual clock, a packet device and stops that
// write what they do into one shared log, and a Home client authorization
// of the shape a host's acceptance gives. Header only.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/service/attached/attached_service.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/ip_values.hpp"

namespace korvane::mesh_vpn::service::attached::testing {

namespace rt = platform::runtime;
namespace authz = mesh_vpn::admission::home_authorization;
using namespace std::chrono_literals;

using Log = std::shared_ptr<std::vector<std::string>>;

// Flattens a result to a string that tests compare with a literal: success gives "ok", and an
// error made by state("lane broke") gives "service state error: lane broke".
inline std::string text_of(const std::expected<void, ServiceError>& result) {
    return result ? "ok" : errors::to_string(result.error());
}

inline ServiceError state(std::string text) {
    return ServiceError{ServiceError::State{std::move(text)}};
}

// How a test worker behaves.
enum class Behaviour {
    UntilStopped,  // ends with success once its token fires
    Succeed,       // ends at once with success
    Fail,          // ends at once with `error`
    Throw,         // throws `text` at once
    FailOnStop,    // ends with `error` once its token fires
    ThrowOnStop,   // throws `text` once its token fires
    IgnoreToken,   // waits for nothing it will ever get
    CrashOnAbort,  // as IgnoreToken, and throws `text` when aborted
    SlowStop,      // once its token fires, needs `stop_time` more
};

// A bare Behaviour converts to a Script, and the default one waits for its token. Fail and
// FailOnStop dereference `error` without a check, so they need one. `text` matters to the throwing
// behaviours and `stop_time` to SlowStop.
struct Script {
    Script(Behaviour b = Behaviour::UntilStopped, std::optional<ServiceError> e = std::nullopt, std::string t = {},
           rt::Duration stop = {})
        : behaviour(b), error(std::move(e)), text(std::move(t)), stop_time(stop) {}
    Behaviour behaviour;
    std::optional<ServiceError> error;
    std::string text;
    rt::Duration stop_time;
};

// Every parameter is taken by value, so the coroutine frame holds its own script, token and shared
// pointers and stays valid after the call that made it has returned.
inline WorkerTask run_script(Script script, rt::CancellationToken token, std::shared_ptr<rt::ManualClock> clock,
                             std::string name, Log log) {
    switch (script.behaviour) {
        case Behaviour::Succeed: co_return WorkerResult{};
        case Behaviour::Fail: co_return std::unexpected(*script.error);
        case Behaviour::Throw: throw std::runtime_error(script.text);
        // The Notify is local to this frame, so no one else can signal it. The worker ignores its
        // token and goes away when its task is aborted.
        case Behaviour::IgnoreToken: {
            rt::Notify never;
            co_await never.notified();
            co_return WorkerResult{};
        }
        // An abort surfaces as an exception out of the co_await. Catching it and throwing a
        // runtime_error in its place makes the task end as a crash with `text` instead of as a
        // plain cancellation.
        case Behaviour::CrashOnAbort: {
            bool aborted = false;
            try {
                rt::Notify never;
                co_await never.notified();
            } catch (...) {
                aborted = true;
            }
            if (aborted) throw std::runtime_error(script.text);
            co_return WorkerResult{};
        }
        // These four share the wait below and differ in what they do after their token has fired.
        case Behaviour::UntilStopped:
        case Behaviour::FailOnStop:
        case Behaviour::ThrowOnStop:
        case Behaviour::SlowStop: break;
    }
    co_await token.cancelled();
    if (script.behaviour == Behaviour::FailOnStop) co_return std::unexpected(*script.error);
    if (script.behaviour == Behaviour::ThrowOnStop) throw std::runtime_error(script.text);
    // The deadline is counted from the moment the token wakes the worker, on the manual clock, so
    // it passes when a test advances that clock. The log line comes after the sleep: a worker
    // aborted while sleeping leaves none, which lets a test count those that stopped by
    // themselves.
    if (script.behaviour == Behaviour::SlowStop) {
        co_await clock->sleep_until(clock->now() + script.stop_time);
        log->push_back(name + " stopped");
    }
    co_return WorkerResult{};
}

// What the service loop and the renewal were given.
struct LoopView {
    bool device = false;
    bool queue = false;
    bool responses = false;
};

// Stands in for the real worker bodies while the service's own set, supervision and teardown run
// unchanged. It records which workers were asked for, in order, and hands out scripted tasks.
class ScriptedWorkers final : public VpnWorkerStarts {
public:
    ScriptedWorkers(std::shared_ptr<rt::ManualClock> clock, Log log) : clock_(std::move(clock)), log_(std::move(log)) {}

    WorkerTask start(VpnWorker worker, WorkerInputs& inputs) override {
        started.push_back(worker);
        // The pointers are judged at the moment of the start and kept as plain flags, so a test
        // can read them after the inputs themselves are gone.
        if (worker == VpnWorker::ServiceLoop)
            loop = LoopView{inputs.device != nullptr, inputs.queue != nullptr, inputs.responses != nullptr};
        // find() leaves the map as the test filled it. A worker without an entry gets the default
        // script and runs until its token fires.
        const auto found = scripts.find(worker);
        return run_script(found == scripts.end() ? Script{} : found->second, inputs.worker_token, clock_,
                          std::string(to_string(worker)), log_);
    }

    // Unlike start(), this puts its tasks into the set itself. Two tasks are spawned but `started`
    // gains one entry, and `scripts` is not consulted, so an entry for HomeRuntimeHost has no
    // effect.
    void start_home_runtime_host(HomeRuntimeHostSide&, VpnWorkerSet& set, rt::CancellationToken token) override {
        started.push_back(VpnWorker::HomeRuntimeHost);
        for (int n = 0; n < 2; ++n)
            set.spawn(run_script(Script{}, token, clock_, "home runtime", log_));
    }

    // Looked up when a worker is started, so entries have to be in place before
    // AttachedRig::start().
    std::map<VpnWorker, Script> scripts;
    std::vector<VpnWorker> started;
    // Stays empty until the service loop is started; check it before dereferencing.
    std::optional<LoopView> loop;

private:
    std::shared_ptr<rt::ManualClock> clock_;
    Log log_;
};

// A tunnel policy that refuses every packet.
class RefusingPolicy final : public ingress::LocalTunnelPolicy {
public:
    rt::Task<std::expected<queue::Destination, ServiceError>> admit(const packets::ParsedTunnelPacket&,
                                                                    const ingress::PacketHandles&) override {
        co_return std::unexpected(state("refused"));
    }
};

// A packet device that writes its Home retirements and its stop into the
// log, and fails them when told.
class RecordingDevice final : public AttachedPacketDevice {
public:
    RecordingDevice(PacketDeviceKind kind, Log log) : kind_(kind), log_(std::move(log)) {}

    PacketDeviceKind kind() const override { return kind_; }
    // The device supplies no packets and no inbound side. That is enough here because the ingress
    // and loop workers that would use them are scripted.
    ingress::IngressDevice ingress_source(std::function<ingress::PacketHandles()>) override {
        return ingress::NoIngress{};
    }
    std::shared_ptr<loop::InboundPacketDevice> inbound_packets() override { return nullptr; }
    rt::Task<std::expected<void, ServiceError>> retire_home_admission(mesh_vpn::admission::AdmissionEntryPtr) override {
        log_->push_back("retire entry");
        // The log line is already written at this point, so a retirement that fails still shows
        // that it was attempted. The device stop below keeps the same order.
        if (retire_error) co_return std::unexpected(*retire_error);
        co_return std::expected<void, ServiceError>{};
    }
    rt::Task<std::expected<void, ServiceError>> shutdown_packet_device() override {
        log_->push_back("device stop");
        if (stop_error) co_return std::unexpected(*stop_error);
        co_return std::expected<void, ServiceError>{};
    }

    std::optional<ServiceError> retire_error;
    std::optional<ServiceError> stop_error;

private:
    PacketDeviceKind kind_;
    Log log_;
};

// The lambdas share the log by copying its pointer. The two that are coroutines read `log` through
// their closure, not from the coroutine frame, so the returned stops must outlive the tasks
// obtained from them.
inline AttachedServiceStops recording_stops(Log log) {
    AttachedServiceStops stops;
    stops.stop_engine = [log](std::shared_ptr<mesh::MeshEngine>) -> rt::Task<void> {
        log->push_back("engine");
        co_return;
    };
    stops.cancel_client_authorization = [log](const home::HomeClientAuthorization&) {
        log->push_back("cancel client");
    };
    stops.retire_client_authorization = [log](home::HomeClientAuthorization) -> rt::Task<void> {
        log->push_back("retire client");
        co_return;
    };
    return stops;
}

// A Home client authorization as a host's acceptance in Home-Internet mode
// gives it.
inline home::HomeClientAuthorization client_authorization(const std::shared_ptr<rt::Clock>& clock) {
    // The same session bytes go into the acceptance and into the lease record further down. Policy
    // generation 9 and DNS kind 2 are repeated there too; change such a value in both places to
    // keep the two descriptions in agreement.
    std::array<std::uint8_t, 16> session{};
    session.fill(0x11);
    std::array<std::uint8_t, 16> attempt{};
    attempt.fill(0x01);
    home_helper::HomeNetworkPolicy policy;
    policy.routes = std::make_shared<const std::vector<platform::records::IpNetwork>>(
        test_support::nets({"192.168.50.0/24", "10.77.0.1/32"}));
    policy.home_networks = test_support::nets({"192.168.50.0/24"});
    policy.virtual_dns_endpoints = test_support::ips({"10.77.0.1", "fd77:a4c1:5e29::1"});
    policy.policy_generation = 9;
    policy.mode = home_helper::HomePolicyMode::HomeInternet;
    policy.dns_kind = static_cast<home_helper::HomeDnsKind>(2);
    auto acceptance = std::make_shared<const vpn_messages::HomeAcceptance>(
        vpn_messages::HomeAcceptance{.tunnel_ipv4 = test_support::ip("10.77.0.5"),
                                     .tunnel_ipv6 = test_support::ip("fd77:a4c1:5e29::5"),
                                     .attempt_id = *mesh_vpn::home::require_home_attempt_id(attempt),
                                     .session_id = *mesh_vpn::home::require_home_session_id(session),
                                     .policy = std::move(policy),
                                     .host_name = std::nullopt,
                                     .directory_available = false,
                                     .dns_observation = std::nullopt,
                                     .home_internet = std::nullopt});
    authz::HomeLeaseRecord lease;
    lease.home_session_id = session;
    lease.policy_generation = 9;
    lease.dns_mode = 2;
    // The binding runs out one hour after the given clock's present time, far beyond the 20 s that
    // the longest test run is allowed, so expiry plays no part in these tests.
    authz::PeerSessionBinding binding{clock->now() + 1h, {7}};
    return home::HomeClientAuthorization{authz::create_active_home_authorization(clock, lease, binding),
                                         std::move(acceptance)};
}

// Serves both as the client's gateway identity and as the sharing link's host identity, so the two
// match.
inline constexpr const char* kHostIdentity = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";

// A sharing link configuration with queues nobody feeds and `end` as its
// end cell.
inline AttachedSharingLink sharing_link(std::shared_ptr<sharing::link::SharingLinkEnd> end) {
    // Each queue keeps the second half of a fresh channel, while the first half dies with the
    // temporary pair. `end` is shared with the caller, who can read the end code from it after the
    // service is gone.
    return AttachedSharingLink{
        .inputs =
            sharing::link::SharingLinkInputs{.host_identity = kHostIdentity,
                                             .sharing = nullptr,
                                             .mesh = nullptr,
                                             .home_frames = rt::mpsc::channel<mesh::EngineMessage>(1).second,
                                             .transfer_frames = rt::mpsc::channel<mesh::FileTransferFrame>(1).second,
                                             .directory_generation = nullptr,
                                             .end = std::move(end),
                                             .may_share = 0,
                                             .cancellation = {},
                                             .status_hub = nullptr,
                                             .clock = nullptr},
        .renewal_source = std::nullopt};
}

// One attached service on a current-thread runtime and a manual clock.
struct AttachedRig {
    // The hub and the workers are built from `clock` and `log`, which works because those members
    // are declared earlier. Keep that order when adding or moving members.
    AttachedRig() : hub(telemetry::new_status_hub(clock)), workers(std::make_shared<ScriptedWorkers>(clock, log)) {}

    // A Home client over `device` (none: without a device).
    void make_client(std::shared_ptr<AttachedPacketDevice> with_device) {
        context.settings.gateway_role = false;
        context.settings.client_gateway_identity = kHostIdentity;
        context.home_runtime.client_authorization = client_authorization(clock);
        device = std::move(with_device);
    }
    // A classic gateway (no Home runtime) over a gateway device.
    void make_gateway() {
        context.settings.gateway_role = true;
        device = std::make_shared<RecordingDevice>(PacketDeviceKind::UserspaceGateway, log);
    }

    // Moves `context` out, so call it once per rig and put everything a test wants in the context
    // there beforehand. The stop token, tracker, hub, device and workers are copied handles,
    // through which the test goes on steering and watching the service.
    AttachedServiceRequest request() {
        context.clock = clock;
        context.tracker = tracker;
        // A rig with a device gets a refusing policy unless the test supplied one or set
        // `omit_tunnel_policy`. Clearing `context.tunnel_policy` alone would therefore not produce
        // a missing policy.
        if (device && !context.tunnel_policy && !omit_tunnel_policy)
            context.tunnel_policy = std::make_shared<RefusingPolicy>();
        return AttachedServiceRequest{.context = std::move(context),
                                      .stop = stop,
                                      .hub = hub,
                                      .device = device,
                                      .workers = workers,
                                      .stops = recording_stops(log)};
    }

    // On return the service has gone as far as it can without the clock moving: its workers are
    // started and waiting, or it has already ended with an error.
    rt::JoinHandle<std::expected<void, ServiceError>> start() {
        auto task = runtime.spawn(run_attached_service(request()));
        runtime.run_until_idle();
        return task;
    }

    // Moves the clock on in 1 ms steps, running what wakes, until `task`
    // ends or `limit` has passed; the time it took.
    rt::Duration run_until_finished(rt::JoinHandle<std::expected<void, ServiceError>>& task, rt::Duration limit) {
        const rt::Instant begin = clock->now();
        runtime.run_until_idle();
        // Small steps make the measured time exact to the millisecond. A drain that aborts after 3
        // s is reported as exactly 3s, a service that needs no time gives 0, and one that never
        // ends gives `limit`.
        while (!task.is_finished() && clock->now() - begin < limit) {
            clock->advance(1ms);
            runtime.run_until_idle();
        }
        return clock->now() - begin;
    }

    // Does not move the clock, so a service still waiting for a timer is reported as "still
    // running" instead of blocking the test.
    std::string outcome(rt::JoinHandle<std::expected<void, ServiceError>>& task) {
        runtime.run_until_idle();
        if (!task.is_finished()) return "still running";
        auto joined = runtime.block_on(task.join());
        // The layers are peeled in turn: block_on may yield nothing and the join may report a
        // failed task. What remains is the service's own result.
        if (!joined || !*joined) return "service task failed";
        return text_of(**joined);
    }

    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    rt::Runtime runtime{rt::Runtime::current_thread("attached-test")};
    Log log = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<telemetry::StatusHub> hub;
    std::shared_ptr<ScriptedWorkers> workers;
    rt::TaskTracker tracker;
    rt::CancellationToken stop;
    std::shared_ptr<AttachedPacketDevice> device;
    bool omit_tunnel_policy = false;
    // Left in a moved-from state by request(), so a test reads what it needs from it before
    // start().
    AttachedServiceContext context;
};

}  // namespace korvane::mesh_vpn::service::attached::testing
