#include "mesh_vpn/gateway/window_service/window_gateway_service.hpp"

#include <utility>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/gateway/window_service/home_directory_worker.hpp"
#include "mesh_vpn/home_runtime/host_context/host_network.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/pairing/activity_log/pairing_activity_log.hpp"
#include "mesh_vpn/pairing/host/mesh_link/mesh_pairing_link.hpp"
#include "mesh_vpn/service/classic/classic_admission.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::gateway::window_service {

namespace {

namespace rt = platform::runtime;
namespace ug = userspace_gateway;
using errors::ServiceError;

// What makes a started Home host serve its clients (see the header).
rt::Task<void> attach_home_host(WindowGatewayRun& run, const std::optional<HostReportContext>& report,
                                ug::UserspaceGatewayServiceRequest& request,
                                const service::PreparedMeshService& prepared) {
    const home_runtime::HomeRuntimePtr& runtime = run.home_runtime;
    auto reading = home_runtime::published_upstreams(runtime->dns_upstreams());
    auto upstreams = co_await std::move(reading);

    auto host = std::make_shared<admission::home_admission::HomeAdmissionHost>();
    host->context = prepared.admission_host;
    host->network = std::make_shared<admission::home_admission::HomeNetworkCheck>(
        run.inventory ? run.inventory : std::make_shared<home_runtime::SystemHomeNetworkInventory>());
    host->derive_policy = home_runtime::resolver_policy_derivation(std::move(upstreams));
    service::attached::AttachedServiceContext& context = request.context;
    // The directory reads the host's file-sharing setting on the status
    // hub, so a run without one has no directory, and its acceptances say
    // so. Nothing else sets that setting, and a host that runs its
    // directory shares: left unset it reads as off and every client would
    // be told "Turned off by your Home".
    if (run.hub) {
        context.home_directory = home_directory_worker(runtime->registry(), run.hub);
        telemetry::set_status_hub_runtime_flag(*run.hub, true);
    }
    request.home_admission = service::home::HomeAdmissionAnswerHandles{
        .host = std::move(host),
        .host_link = std::make_shared<home_runtime::HomeRuntimeHostLink>(runtime),
        .device = nullptr,
        .link = nullptr,
        .recent_activity = run.recent_activity ? run.recent_activity : std::make_shared<telemetry::RecentEventRing>(),
        .directory_available = context.home_directory.has_value()};

    auto installed = home_runtime::install_home_host_context(runtime, request.mesh.config,
                                                             pairing::host::mesh_pairing_link(prepared.engine));
    context.home_runtime.host_admission = prepared.admission_host;
    request.management_host_folder = runtime->binding_folder();
    context.home_runtime.pairing = service::loop::PairingHostShared{
        runtime->pairing_host(), installed.service_handle,
        std::make_shared<pairing::activity_log::PairingActivityLog>(prepared.admission_host->shared_clock()),
        service::classic::mesh_reply_send(prepared.engine)};
    context.home_runtime.host_side = service::attached::HomeRuntimeHostSide{
        home_runtime::HomeRuntimeTaskParts{home_runtime::EnrollmentRecords{runtime, prepared.admission_host},
                                           std::move(installed.enrollment_requests)},
        [runtime] { home_runtime::end_home_host_context(runtime); }};
    if (report) {
        context.host_reporting = host_reporting_config(*report, runtime->registry());
        context.host_report_answers = report->handles.answers;
    }
}

}  // namespace

ServiceError kernel_forwarding_not_built() {
    return ServiceError{
        ServiceError::KernelForwarding{errors::HostForwardingError{errors::HostForwardingError::UnsupportedBuild{}}}};
}

rt::Task<RunResult> run_window_gateway_service(WindowGatewayRun run) {
    auto identity = identity::load_or_create_identity(run.config.identity_path);
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    std::optional<config::KorvaneHostConfig> host_section = run.config.kor_vane;
    // Nothing is started only to be stopped again.
    if (run.config.host_forwarding == config::HostForwarding::kernel)
        co_return std::unexpected(kernel_forwarding_not_built());

    admission::AdmissionContextPtr admission_host;
    if (run.access_password) {
        auto admitting = admission::start_admission_host(run.config, rt::system_clock(), run.access_password);
        auto admitted = co_await std::move(admitting);
        if (!admitted) co_return std::unexpected(std::move(admitted.error()));
        admission_host = std::move(*admitted);
    }
    ug::UserspaceGatewayServiceRequest request = ug::userspace_gateway_request(
        ug::UserspaceGatewayRun{run.config, std::move(run.seed_relays), run.stop, run.hub, std::move(admission_host)});
    if (run.adjust_request) run.adjust_request(request);

    auto starting = ug::start_gateway_mesh(request);
    auto prepared = co_await std::move(starting);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));

    std::optional<HostReportContext> report;
    if (run.home_runtime && run.host_reporting && host_section)
        report = new_host_report_context(std::move(*host_section), std::move(*identity), *run.host_reporting);
    if (run.home_runtime && request.mesh.config.home_host) {
        auto attaching = attach_home_host(run, report, request, *prepared);
        co_await std::move(attaching);
    }
    auto running = run.run_gateway ? run.run_gateway(std::move(request), std::move(*prepared))
                                   : ug::run_userspace_gateway(std::move(request), std::move(*prepared));
    co_return co_await std::move(running);
}

}  // namespace korvane::mesh_vpn::gateway::window_service
