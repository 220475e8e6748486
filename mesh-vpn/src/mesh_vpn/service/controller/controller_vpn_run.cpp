/*
 * Drives one VPN run from the configured mode to its reported outcome. Control enters at
 * run_controller_vpn, which fills in missing steps, awaits either the Home host path or the Home
 * client path, and passes the result to end_run. Both paths borrow the inputs and steps from that
 * outer coroutine's frame, so they must finish before it does. Relay loading, preflight, gateway
 * and sessions go through the step functions, while the token in the inputs is what tells a
 * requested stop from a failure.
 */
#include "mesh_vpn/service/controller/controller_vpn_run.hpp"

#include <utility>

#include "mesh_vpn/config/app_config_checks.hpp"
#include "mesh_vpn/config/seed_relays.hpp"
#include "mesh_vpn/gateway/window_service/window_gateway_service.hpp"
#include "mesh_vpn/native_home/readmission/readmission_policy.hpp"
#include "mesh_vpn/service/controller/vpn_run_end.hpp"
#include "mesh_vpn/service/home/home_renewal.hpp"
#include "mesh_vpn/sharing/link/mesh_sharing.hpp"
#include "mesh_vpn/sharing/link/sharing_link.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::controller {

namespace {

namespace rt = platform::runtime;
namespace preflight = home_runtime::preflight;
namespace readmission = native_home::readmission;
namespace session = native_home::session;
using errors::ServiceError;
using telemetry::ConnectionPhase;

std::unexpected<ServiceError> failed(ServiceError error) {
    return std::unexpected(std::move(error));
}

// Replaces only the empty steps, so a caller may override one and keep the rest. It must run
// before either path starts, because calling an empty std::function throws and the client path
// dereferences the clock.
void fill_default_steps(ControllerVpnSteps& steps) {
    if (!steps.load_seed_relays) steps.load_seed_relays = [] { return config::load_seed_relays(); };
    if (!steps.preflight) steps.preflight = preflight::run_host_setup_preflight;
    if (!steps.run_gateway) steps.run_gateway = run_gateway_for_controller;
    if (!steps.run_session) steps.run_session = session::run_native_home_session;
    if (!steps.clock) steps.clock = rt::system_clock();
}

// Steps 1-10 of a Home host run; the gateway service's end is its end.
rt::Task<RunResult> run_home_host(ControllerVpnInputs& inputs, ControllerVpnSteps& steps) {
    if (!inputs.home_host_runtime)
        co_return failed(ServiceError{ServiceError::State{std::string(kNoHomeHostRuntimeText)}});
    telemetry::StatusHub& hub = *inputs.hub;
    telemetry::set_connection_status(hub, ConnectionPhase::Working, kLoadingRelayConfigurationText);
    auto seeds = steps.load_seed_relays();
    if (!seeds) co_return failed(std::move(seeds.error()));
    // The result is a separate configuration; the checks and the gateway below use it, not the one
    // in the inputs.
    auto applied = home_runtime::apply_host_directory_to_config(*inputs.home_host_runtime, inputs.config);
    if (!applied) co_return failed(std::move(applied.error()));
    if (auto valid = config::validate_gateway_config(*applied); !valid) co_return failed(std::move(valid.error()));
    if (applied->host_forwarding == config::HostForwarding::kernel)
        co_return failed(gateway::window_service::kernel_forwarding_not_built());
    if (!applied->home_host) co_return errors::config_error(std::string(preflight::kHomeNetworkNotConfiguredText));
    auto setup = preflight::prepare_home_host_setup(*applied, inputs.home_host_runtime, steps.preflight_environment);
    if (!setup) co_return failed(std::move(setup.error()));

    // The preflight receives a reference to the set-up, so the set-up stays in this frame and is
    // moved into the gateway run only after the race has been awaited.
    auto checking = steps.preflight(*setup, hub);
    auto raced = preflight::preflight_with_cancellation(inputs.token, std::move(checking));
    auto checked = co_await std::move(raced);
    // A stop before the gateway service starts ends the run as stopped,
    // also when the preflight finished in the same turn.
    if (!checked || inputs.token.is_cancelled()) co_return RunResult{};
    // Two layers are unpacked here: an empty outer value meant a stop and was handled above, while
    // an inner error is the preflight's own failure text, turned into a service error.
    if (!*checked) co_return failed(home::service_error_from_text(checked->error()));

    // From here the configuration, seeds and set-up belong to the gateway run; the locals are
    // moved from and must not be read again.
    ControllerGatewayRun run{std::move(*applied), std::move(*seeds),      std::move(*setup),    inputs.hub,
                             inputs.token,        inputs.access_password, inputs.host_reporting};
    auto running = steps.run_gateway(std::move(run));
    co_return co_await std::move(running);
}

// What attaches the window's sharing state to each Home session: the
// session's Home directory and file-transfer channels, taken for the Home
// host, feed its sharing link; the link may share when the Home host's
// acceptance offers the member directory.
session::AttachHomeSharing attach_window_sharing(std::shared_ptr<sharing::SharingState> state,
                                                 std::shared_ptr<telemetry::StatusHub> hub) {
    // The callback owns its own references to the sharing state and hub, so it does not depend on
    // the frame that built it. It copies them into each link and does not move them out, which
    // leaves the callback usable after a call.
    return [state = std::move(state),
            hub = std::move(hub)](attached::AttachedServiceContext& context) -> std::expected<void, ServiceError> {
        // An absent identity and an empty one are both refused, since the host string selects the
        // channels and addresses the sharing handle below.
        const std::string host = context.settings.client_gateway_identity.value_or(std::string());
        if (host.empty()) return std::unexpected(ServiceError{ServiceError::State{"Home sharing has no Home host"}});
        auto channels = mesh::take_session_channels(context.prepared.inbox, host);
        if (!channels)
            return std::unexpected(ServiceError{ServiceError::State{"Home sharing channels are already taken"}});
        const auto& client = context.home_runtime.client_authorization;
        // Sharing needs all three: a client authorization, an admission in it, and the directory
        // offered by that admission. If one is missing the link is still attached, but with
        // may_share at 0.
        const bool directory = client && client->admitted && client->admitted->directory_available;
        sharing::link::SharingLinkInputs inputs{
            .host_identity = host,
            .sharing = state,
            .mesh = sharing::link::mesh_sharing_handle(context.prepared.engine, {host, true}, context.clock),
            .home_frames = std::move(channels->home_directory),
            .transfer_frames = std::move(channels->file_transfer),
            .directory_generation = std::make_shared<std::atomic<std::uint64_t>>(0),
            .end = std::make_shared<sharing::link::SharingLinkEnd>(),
            .may_share = static_cast<std::uint8_t>(directory ? 1 : 0),
            .cancellation = {},
            .status_hub = hub,
            .clock = context.clock,
        };
        context.sharing_link = attached::AttachedSharingLink{std::move(inputs), std::nullopt};
        return {};
    };
}

// A Home client run: native Home sessions one after another, each with a
// fresh copy of the configuration, while the readmission policy readmits.
rt::Task<RunResult> run_home_client(ControllerVpnInputs& inputs, ControllerVpnSteps& steps) {
    // Seeds are loaded once for the whole run and copied into each request, so a failure to load
    // them ends the run without a session or a readmission wait.
    auto seeds = steps.load_seed_relays();
    if (!seeds) co_return failed(std::move(seeds.error()));
    rt::Clock& clock = *steps.clock;
    auto mark = std::make_shared<session::EstablishedMark>();
    // The policy lives outside the loop so that whatever it keeps between delays carries over from
    // one session to the next.
    readmission::ReadmissionPolicy policy;
    for (;;) {
        session::NativeHomeSessionRequest request;
        request.config = inputs.config;
        request.helper = steps.helper;
        request.seed_relays = *seeds;
        request.cancellation = inputs.token;
        request.status_hub = inputs.hub;
        request.established = mark;
        request.clock = steps.clock;
        // Visibility is read again for each session, so a change made during the previous one
        // reaches the next request.
        if (inputs.sharing) {
            request.sharing = home::HomeSharingState{
                .directory_revision = 0, .hidden = inputs.sharing->current_visibility() == sharing::kHidden};
            request.attach_sharing = attach_window_sharing(inputs.sharing, inputs.hub);
        }
        auto running = steps.run_session(std::move(request));
        RunResult ended = co_await std::move(running);
        // Measured as soon as the session ends, so the time spent waiting below is not counted.
        // The result picks the backoff class for the next delay.
        const auto elapsed = session::take_session_elapsed(*mark, clock.now());
        // A clean end finishes the run. After a stop the session's error is passed on as it is,
        // and report_vpn_run_end then logs it as a warning and shows the run as stopped.
        if (ended || inputs.token.is_cancelled()) co_return ended;
        const auto wait = policy.next_delay(ended.error(), readmission::readmission_backoff_class(elapsed));
        // No delay means the policy does not readmit after this error, so the error becomes the
        // outcome of the run.
        if (!wait) co_return ended;
        readmission::log_readmission(ended.error(), *wait);
        telemetry::set_connection_status(*inputs.hub, ConnectionPhase::Working, readmission::kRestoringHomeText);
        auto stop = inputs.token.cancelled();
        auto sleep = clock.sleep(*wait);
        // The stop is the first argument, so index 0 below means that it won. The token is tested
        // as well, which covers a stop that arrives just as the sleep completes.
        auto raced = rt::select(std::move(stop), std::move(sleep));
        auto woke = co_await std::move(raced);
        // A stop during the wait ends the run as stopped; the session's
        // error is dropped.
        if (woke.index() == 0 || inputs.token.is_cancelled()) co_return RunResult{};
    }
}

// The end of every run: the sharing state refreshed, then the outcome
// reported and the run slot emptied under the slot's lock.
void end_run(const ControllerVpnInputs& inputs, const RunResult& result) {
    if (inputs.sharing) sharing::sharing_state_refresh_service(*inputs.sharing);
    if (!inputs.controller) {
        report_vpn_run_end(*inputs.hub, inputs.token.is_cancelled(), result);
        return;
    }
    // app_stop_vpn takes the same mutex. A stop therefore either comes first, and its stopping
    // status is replaced by the final one here, or comes later and finds the slot empty. Without
    // the shared lock, the stopping status could be written after the final report and remain on
    // display.
    std::lock_guard lock(inputs.controller->mutex);
    report_vpn_run_end(*inputs.hub, inputs.token.is_cancelled(), result);
    inputs.controller->run.reset();
}

}  // namespace

rt::Task<RunResult> run_gateway_for_controller(ControllerGatewayRun run) {
    gateway::window_service::WindowGatewayRun gateway;
    gateway.config = std::move(run.config);
    gateway.seed_relays = std::move(run.seed_relays);
    gateway.stop = run.token;
    gateway.hub = std::move(run.hub);
    // The runtime is copied, not moved, so the rest of the set-up stays intact in this coroutine's
    // parameter until the service has ended.
    gateway.home_runtime = run.setup.runtime;
    gateway.host_reporting = std::move(run.host_reporting);
    gateway.access_password = std::move(run.access_password);
    auto running = gateway::window_service::run_window_gateway_service(std::move(gateway));
    co_return co_await std::move(running);
}

// Inputs and steps are taken by value so that the coroutine frame owns them across suspensions;
// the inner runs hold plain references to them. Any mode other than gateway takes the client path.
rt::Task<void> run_controller_vpn(ControllerVpnInputs inputs, ControllerVpnSteps steps) {
    fill_default_steps(steps);
    RunResult result;
    if (inputs.config.mode == config::VpnMode::gateway) {
        auto running = run_home_host(inputs, steps);
        result = co_await std::move(running);
    } else {
        auto running = run_home_client(inputs, steps);
        result = co_await std::move(running);
    }
    end_run(inputs, result);
}

}  // namespace korvane::mesh_vpn::service::controller
