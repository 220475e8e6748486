#include "mesh_vpn/service/headless/home_readmission_service.hpp"

#include <chrono>
#include <utility>

#include "mesh_vpn/config/seed_relays.hpp"
#include "mesh_vpn/native_home/readmission/readmission_policy.hpp"
#include "mesh_vpn/service/run/shutdown_signal_watch.hpp"
#include "mesh_vpn/userspace_gateway/start/userspace_gateway_start.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::headless {

namespace {

namespace rt = platform::runtime;
namespace logging = platform::logging;
using Result = std::expected<void, ServiceError>;

constexpr std::string_view kServiceTarget = "mesh_vpn::service";

// The run's own stop: when the run ends, however it ends, the token is
// cancelled and the signal watch aborted, so neither outlives it.
struct StopOnExit {
    rt::CancellationToken shutdown;
    rt::JoinHandle<void> watch;
    ~StopOnExit() {
        shutdown.cancel();
        watch.abort();
    }
};

std::expected<std::vector<std::string>, ServiceError> seed_relays(const HeadlessServiceParts& parts) {
    return parts.seed_relays ? parts.seed_relays() : config::load_seed_relays();
}

rt::Task<Result> run_gateway(config::AppConfig config, HeadlessServiceParts& parts, rt::CancellationToken shutdown,
                             std::shared_ptr<telemetry::StatusHub> hub) {
    telemetry::set_connection_status(*hub, telemetry::ConnectionPhase::Working, kLoadingRelaysText);
    auto seeds = seed_relays(parts);
    if (!seeds) co_return std::unexpected(std::move(seeds.error()));
    HeadlessGatewayRun run{std::move(config), std::move(*seeds), std::move(shutdown), std::move(hub)};
    rt::Task<Result> service = parts.run_gateway(std::move(run));
    Result ended = co_await std::move(service);
    co_return ended;
}

// Native Home sessions one after another, each with a fresh copy of the
// configuration, for as long as the readmission policy gives a wait.
rt::Task<Result> run_home_client(config::AppConfig config, HeadlessServiceParts& parts, rt::CancellationToken shutdown,
                                 std::shared_ptr<telemetry::StatusHub> hub) {
    namespace readmission = native_home::readmission;
    namespace session = native_home::session;
    auto seeds = seed_relays(parts);
    if (!seeds) co_return std::unexpected(std::move(seeds.error()));
    auto established = std::make_shared<session::EstablishedMark>();
    readmission::ReadmissionPolicy policy;
    for (;;) {
        session::NativeHomeSessionRequest request;
        request.config = config;
        request.helper = parts.helper;
        request.seed_relays = *seeds;
        request.cancellation = shutdown;
        request.status_hub = hub;
        request.established = established;
        request.clock = parts.clock;
        rt::Task<Result> running = parts.run_session(std::move(request));
        Result ended = co_await std::move(running);
        const auto elapsed = session::take_session_elapsed(*established, parts.clock->now());
        if (ended || shutdown.is_cancelled()) co_return ended;

        const auto delay = policy.next_delay(ended.error(), readmission::readmission_backoff_class(elapsed));
        if (!delay) co_return ended;
        readmission::log_readmission(ended.error(), *delay);
        telemetry::set_connection_status(*hub, telemetry::ConnectionPhase::Working, readmission::kRestoringHomeText);
        // A stop that came with the end of the wait wins.
        rt::Task<void> stopped = shutdown.cancelled();
        rt::Task<void> waited = parts.clock->sleep(*delay);
        auto first = rt::select(std::move(stopped), std::move(waited));
        const auto woken = co_await std::move(first);
        if (woken.index() == 0 || shutdown.is_cancelled()) co_return Result{};
    }
}

}  // namespace

rt::Task<Result> run_headless_gateway(HeadlessGatewayRun run) {
    // No admission host of the caller's: the start makes it from the
    // configuration, with the gateway password of its password file.
    userspace_gateway::UserspaceGatewayRun gateway{std::move(run.config), std::move(run.seed_relays),
                                                   std::move(run.shutdown), std::move(run.hub), nullptr};
    return userspace_gateway::start_userspace_gateway_service(
        userspace_gateway::userspace_gateway_request(std::move(gateway)));
}

std::expected<void, ServiceError> check_headless_config(const config::AppConfig& config) {
    if (config.mode == config::VpnMode::gateway && (config.home_client || config.home_host || config.kor_vane))
        return errors::config_error(std::string(kHostsRunInApplicationText));
    return {};
}

rt::Task<Result> readmit_home_service(config::AppConfig config, HeadlessServiceParts parts) {
    if (auto refused = check_headless_config(config); !refused) co_return std::unexpected(std::move(refused.error()));
    if (!parts.clock) parts.clock = rt::system_clock();
    if (!parts.run_session) parts.run_session = native_home::session::run_native_home_session;
    if (!parts.run_gateway) parts.run_gateway = run_headless_gateway;

    auto hub = telemetry::new_status_hub(parts.clock);
    rt::CancellationToken shutdown;
    StopOnExit stop{shutdown, rt::spawn(run::run_shutdown_signal_watch(shutdown))};

    Result result;
    if (config.mode == config::VpnMode::gateway) {
        rt::Task<Result> gateway = run_gateway(std::move(config), parts, shutdown, hub);
        result = co_await std::move(gateway);
    } else {
        rt::Task<Result> client = run_home_client(std::move(config), parts, shutdown, hub);
        result = co_await std::move(client);
    }
    if (!result && shutdown.is_cancelled()) {
        KLOG_DEBUG(kServiceTarget, kEndedAfterStopText, logging::field("error", errors::to_string(result.error())));
        result = {};
    }

    shutdown.cancel();
    stop.watch.abort();
    const telemetry::StatusSnapshot snapshot = telemetry::read_status_snapshot(*hub);
    KLOG_INFO(kServiceTarget, kVpnStoppedText, logging::field("sent", snapshot.packets_sent),
              logging::field("received", snapshot.packets_received),
              logging::field("dropped", snapshot.packets_dropped));
    co_return result;
}

}  // namespace korvane::mesh_vpn::service::headless
