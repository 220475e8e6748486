/*
 * Assembles the classic gateway from its parts and runs it as one coroutine. The tunnel device,
 * the admission host and the mesh side are made in turn, each failure returning its error at once,
 * and their results are then joined in a single attached service request. The same admission host
 * serves the mesh side, the classic loop and the tunnel policy, so all of them work from one set
 * of leases. The shutdown token covers both the start and the running service.
 */
#include "mesh_vpn/service/headless/classic_gateway_service.hpp"

#include <utility>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/config/app_config_checks.hpp"
#include "mesh_vpn/helper_client/helper_session.hpp"
#include "mesh_vpn/service/attached/attached_service.hpp"
#include "mesh_vpn/service/classic/classic_admission.hpp"
#include "mesh_vpn/service/run/tun_service.hpp"
#include "mesh_vpn/service/start/home_admission_step.hpp"
#include "mesh_vpn/service/start/mesh_service_start.hpp"
#include "mesh_vpn/tun/home_tunnel.hpp"
#include "mesh_vpn/tun/tunnel_values.hpp"
#include "mesh_vpn/userspace_gateway/device/gateway_tunnel_policy.hpp"
#include "platform/runtime/runtime.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::headless {

namespace {

namespace rt = platform::runtime;
using errors::ServiceError;
using Outcome = std::expected<void, ServiceError>;

// The gateway's own interface, with the tunnel's first host of each family.
rt::Task<std::expected<tun::TunPacketDevice, ServiceError>> open_gateway_tunnel(const config::AppConfig& config) {
    // Creating the interface is blocking work, so it runs off the coroutine's thread. The name and
    // MTU are captured by copy, which keeps the job independent of the configuration's lifetime.
    auto job = rt::spawn_blocking([name = config.interface_name, mtu = config.mtu] {
        return tun::create_home_tunnel(name, mtu, asio::ip::make_address(tun::kVirtualDnsV6),
                                       asio::ip::make_address(tun::kVirtualDnsV4));
    });
    auto joining = job.join();
    auto joined = co_await std::move(joining);
    // The outer result tells whether the job itself completed, the inner one whether the interface
    // was created. They are tested in this order because the inner value exists only when the
    // outer one succeeded.
    if (!joined) co_return std::unexpected(ServiceError{ServiceError::State{std::string(kTunnelJobFailedText)}});
    if (!*joined) co_return std::unexpected(std::move(joined->error()));
    tun::HomeTunnelDevice made = std::move(**joined);
    co_return helper_client::attach_home_tunnel_fd(std::move(made.device), std::move(made.interface_name),
                                                   made.interface_index);
}

}  // namespace

rt::Task<Outcome> run_classic_gateway(HeadlessGatewayRun run) {
    config::AppConfig& config = run.config;
    if (auto valid = config::validate_gateway_config(config); !valid)
        co_return std::unexpected(std::move(valid.error()));
    auto opening = open_gateway_tunnel(config);
    auto tunnel = co_await std::move(opening);
    if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));

    const std::shared_ptr<rt::Clock> clock = rt::system_clock();
    auto admitting = mesh_vpn::admission::start_admission_host(config, clock);
    auto admission = co_await std::move(admitting);
    if (!admission) co_return std::unexpected(std::move(admission.error()));

    MeshServiceRequest mesh;
    // A copy, since the MTU is read from the configuration again after the mesh request has been
    // moved away.
    mesh.config = config;
    mesh.identity_path = config.identity_path;
    mesh.gateway_role = true;
    mesh.admission_host = *admission;
    mesh.seed_relays = std::move(run.seed_relays);
    mesh.status_hub = run.hub;
    mesh.startup = run.shutdown;
    mesh.clock = clock;
    mesh.home_admission_step = home_admission_step(HomeAdmissionStepInputs{.config = config,
                                                                           .sharing = std::nullopt,
                                                                           .status_hub = run.hub,
                                                                           .startup = run.shutdown,
                                                                           .clock = clock,
                                                                           .link = nullptr});
    auto starting = start_mesh_service(std::move(mesh));
    auto prepared = co_await std::move(starting);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));

    attached::AttachedServiceRequest request;
    attached::AttachedServiceContext& context = request.context;
    context.settings = attached::AttachedServiceSettings{std::nullopt, config.mtu, true};
    // The reply sender takes the engine from the prepared service, so this must come before that
    // service is moved into the context below.
    context.loop.classic = classic::ClassicGateway{*admission, classic::mesh_reply_send(prepared->engine), run.hub};
    context.tunnel_policy = userspace_gateway::gateway_host_tunnel_policy(*admission);
    context.prepared = std::move(*prepared);
    context.clock = clock;
    request.stop = run.shutdown;
    request.hub = run.hub;
    // Ownership of the device passes to the service here; until then the local holds it, and an
    // early return releases it.
    auto running = run::run_tun_service(std::move(request), std::move(*tunnel));
    co_return co_await std::move(running);
}

}  // namespace korvane::mesh_vpn::service::headless
