#include "mesh_vpn/main/program_services.hpp"

#include "mesh_vpn/config/app_config_checks.hpp"
#include "mesh_vpn/config/seed_relays.hpp"
#include "mesh_vpn/helper_client/service_status.hpp"
#include "mesh_vpn/main/program_logging.hpp"
#include "mesh_vpn/service/headless/classic_gateway_service.hpp"
#include "mesh_vpn/service/run/shutdown_signal_watch.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::entry {

namespace {

namespace rt = platform::runtime;

platform::runtime::Task<ServiceResult> run_headless(config::AppConfig config) {
    if (config.mode == config::VpnMode::gateway && !config::is_classic_gateway(config))
        co_return errors::config_error("Korvane hosts run in the korvane-host application");
    if (config.mode == config::VpnMode::client)
        co_return errors::config_error("Native Home requires a Home client profile");
    auto hub = telemetry::new_status_hub();
    rt::CancellationToken token;
    auto watch = rt::spawn(service::run::run_shutdown_signal_watch(token));
    ServiceResult result;
    auto seeds = config::load_seed_relays();
    if (!seeds) {
        result = std::unexpected(std::move(seeds.error()));
    } else {
        auto running = service::headless::run_classic_gateway(
            service::headless::HeadlessGatewayRun{std::move(config), std::move(*seeds), token, hub});
        result = co_await std::move(running);
    }
    const bool stopped = token.is_cancelled();
    token.cancel();
    watch.abort();
    const auto snapshot = telemetry::read_status_snapshot(*hub);
    KLOG_INFO("mesh_vpn::service", "VPN stopped", platform::logging::field("sent", snapshot.packets_sent),
              platform::logging::field("received", snapshot.packets_received),
              platform::logging::field("dropped", snapshot.packets_dropped));
    if (stopped) co_return ServiceResult{};
    co_return result;
}

}  // namespace

EntryServices program_services(WindowProgram run_window_program) {
    EntryServices services;
    services.query_service_status = helper_client::query_service_status;
    services.install_logging = install_program_logging;
    services.log_fatal = log_termination;
    services.run_window_program = std::move(run_window_program);
    services.run_headless_service = run_headless;
    return services;
}

}  // namespace korvane::mesh_vpn::entry
