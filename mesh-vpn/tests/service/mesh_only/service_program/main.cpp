// korvane_mesh_only_run RELAY_ADDRESS HOST_IDENTITY: a Home client's
// mesh-only service (identity from a seed of 0x61 bytes, admitted to the
// host HOST_IDENTITY) on the relay at RELAY_ADDRESS, run until SIGINT or
// SIGTERM stops it through the shutdown signal watch. Logs to standard
// output (filter "mesh_vpn=debug,warn"); prints "ready <identity>" once the
// engine runs and the service started, and "service ended" with "ok" or
// the error. Exits 0 only when the service ended with success. A
// test-build program of the service tests (mesh_only_service_test.cpp).

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/service/attached/attached_service.hpp"
#include "mesh_vpn/service/mesh_only/mesh_only_service.hpp"
#include "mesh_vpn/service/run/shutdown_signal_watch.hpp"
#include "mesh_vpn/service/start/mesh_service_start.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/home_client_service.hpp"
#include "support/relay_engine.hpp"

namespace {

namespace rt = korvane::platform::runtime;
namespace service = korvane::mesh_vpn::service;
namespace test_support = korvane::test_support;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: korvane_mesh_only_run RELAY_ADDRESS HOST_IDENTITY\n";
        return 2;
    }
    korvane::platform::logging::install_stdout(
        {.default_filter = "mesh_vpn=debug,warn", .filter_variable = std::nullopt, .colour = false});
    rt::Runtime runtime(rt::Runtime::multi_thread(2, "mesh-vpn"));
    auto running = test_support::start_relay_engine(runtime, argv[1], test_support::kHomeClientSeed);
    if (!running) {
        std::cout << "service ended: " << korvane::mesh_vpn::errors::to_string(running.error()) << std::endl;
        return 1;
    }
    const std::string identity = running->engine->local_identity;
    auto request = test_support::home_client_request(std::move(*running), argv[2]);
    rt::CancellationToken stop = request.stop;
    auto ended = runtime.block_on([&]() -> rt::Task<std::expected<void, korvane::mesh_vpn::errors::ServiceError>> {
        auto watch = rt::spawn(service::run::run_shutdown_signal_watch(stop));
        auto serving = rt::spawn(service::mesh_only::run_mesh_only_service(std::move(request)));
        std::cout << "ready " << identity << std::endl;
        auto served = co_await serving.join();
        stop.cancel();
        (void)co_await watch.join();
        if (!served)
            co_return std::unexpected(korvane::mesh_vpn::errors::ServiceError{
                korvane::mesh_vpn::errors::ServiceError::State{"the service task failed"}});
        co_return std::move(*served);
    }());
    if (!ended || !*ended) {
        std::cout << "service ended: "
                  << (ended ? korvane::mesh_vpn::errors::to_string(ended->error()) : std::string("runtime failure"))
                  << std::endl;
        return 1;
    }
    std::cout << "service ended: ok" << std::endl;
    return 0;
}
