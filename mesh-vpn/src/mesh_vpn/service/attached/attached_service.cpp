#include "mesh_vpn/service/attached/attached_service.hpp"

#include <string>
#include <utility>
#include <vector>

#include "mesh_vpn/admission/home_admission/lifecycle.hpp"
#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/service/attached/service_task_set.hpp"
#include "mesh_vpn/service/batching/batch_sender.hpp"
#include "mesh_vpn/service/home/home_session.hpp"
#include "mesh_vpn/service/home/live_endpoint.hpp"
#include "mesh_vpn/service/loop/home_client_answers.hpp"
#include "mesh_vpn/service/renewal/admission_renewal.hpp"
#include "mesh_vpn/service/renewal/home_client_renewal.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::attached {

namespace rt = platform::runtime;
using Result = std::expected<void, ServiceError>;

namespace {

// Free buffers the device ingress and the batchers share.
constexpr std::size_t kPayloadBuffersKept = 1024;

ServiceError state_error(std::string_view text) {
    return ServiceError{ServiceError::State{std::string(text)}};
}

ServiceError config_error(std::string_view text) {
    return ServiceError{ServiceError::Config{std::string(text)}};
}

AttachedServiceStops with_real_stops(AttachedServiceStops stops) {
    if (!stops.stop_engine) {
        stops.stop_engine = [](std::shared_ptr<mesh::MeshEngine> engine) -> rt::Task<void> {
            if (engine) {
                auto stopping = mesh::shutdown_mesh_engine(std::move(engine));
                co_await std::move(stopping);
            }
        };
    }
    if (!stops.cancel_client_authorization) {
        stops.cancel_client_authorization = [](const home::HomeClientAuthorization& client) {
            mesh_vpn::admission::home_authorization::cancel_home_authorization(client.authorization);
        };
    }
    if (!stops.retire_client_authorization) {
        stops.retire_client_authorization = [](home::HomeClientAuthorization client) -> rt::Task<void> {
            auto retiring = mesh_vpn::admission::home_authorization::retire_home_authorization(client.authorization);
            co_await std::move(retiring);
        };
    }
    return stops;
}

loop::ServiceRole service_role(const AttachedServiceContext& context) {
    if (!context.settings.gateway_role) return loop::ServiceRole::Client;
    if (context.home_runtime.host_admission) return loop::ServiceRole::HomeHost;
    return loop::ServiceRole::ClassicGateway;
}

template <class T>
WorkerTask worker_end_of(rt::Task<std::expected<T, ServiceError>> task) {
    auto ended = co_await std::move(task);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    co_return WorkerResult{};
}

WorkerTask pairing_host_worker(loop::PairingHostShared pairing, rt::CancellationToken token) {
    auto pushing = pairing::host::run_pairing_status_pusher(pairing.host, pairing.link, std::move(token));
    co_await std::move(pushing);
    co_return WorkerResult{};
}

WorkerTask parked_worker(rt::CancellationToken token) {
    co_await token.cancelled();
    co_return WorkerResult{};
}

// The Home client authorization pair the device ingress files packets
// under: the authorization's view and its Home session identifier.
std::function<ingress::PacketHandles()> client_packet_handles(
    const std::optional<home::HomeClientAuthorization>& client) {
    if (!client) return {};
    return [authorization = client->authorization]() {
        return ingress::PacketHandles{
            queue::QueueAuthorization{authorization.view_handle(), authorization.home_session_id()}, nullptr};
    };
}

// The first admission entry the device cannot retire ends the walk.
rt::Task<Result> retire_host_admissions(mesh_vpn::admission::AdmissionContext& context, AttachedPacketDevice& device) {
    namespace lifecycle = mesh_vpn::admission::home_admission;
    lifecycle::end_all_home_leases(context);
    const std::vector<mesh_vpn::admission::AdmissionEntryPtr> waiting = lifecycle::run_admission_maintenance(context);
    for (const mesh_vpn::admission::AdmissionEntryPtr& entry : waiting) {
        auto retire = device.retire_home_admission(entry);
        Result retired = co_await std::move(retire);
        if (!retired) co_return retired;
        lifecycle::finish_home_retirement(context, entry);
    }
    co_return Result{};
}

}  // namespace

std::string_view to_string(VpnWorker worker) {
    switch (worker) {
        case VpnWorker::HomeRuntimeHost: return "home_runtime_host";
        case VpnWorker::DeviceIngress: return "device_ingress";
        case VpnWorker::DnsBatcher: return "dns_batcher";
        case VpnWorker::GeneralBatcher: return "general_batcher";
        case VpnWorker::ServiceLoop: return "service_loop";
        case VpnWorker::PairingHost: return "pairing_host";
        case VpnWorker::HomeSession: return "home_session";
        case VpnWorker::SharingLink: return "sharing_link";
        case VpnWorker::AdmissionRenewal: return "admission_renewal";
        case VpnWorker::HomeDirectory: return "home_directory";
        case VpnWorker::ManagementHost: return "management_host";
        case VpnWorker::HostReporting: return "host_reporting";
    }
    return "unknown";
}

std::expected<home::HomeClientAuthorization, ServiceError> require_home_client_authorization(
    const std::optional<home::HomeClientAuthorization>& authorization) {
    if (!authorization) return std::unexpected(state_error(kClientAuthorizationUnavailableText));
    return *authorization;
}

WorkerTask VpnWorkerStarts::start(VpnWorker worker, WorkerInputs& inputs) {
    AttachedServiceContext& context = inputs.context;
    const std::shared_ptr<mesh::MeshEngine>& engine = context.prepared.engine;
    switch (worker) {
        case VpnWorker::DeviceIngress: {
            ingress::DeviceIngress ingress{
                .device =
                    inputs.device->device->ingress_source(client_packet_handles(inputs.device->client_authorization)),
                .policy = context.tunnel_policy,
                .queue = inputs.queue,
                .shutdown = inputs.worker_token,
                .status_hub = inputs.hub,
                .mtu = context.settings.mtu,
                .payloads = inputs.payloads,
                .clock = inputs.clock,
            };
            return ingress::run_device_ingress(std::move(ingress));
        }
        case VpnWorker::DnsBatcher:
        case VpnWorker::GeneralBatcher: {
            const queue::QueueClass queue_class =
                worker == VpnWorker::DnsBatcher ? queue::QueueClass::Dns : queue::QueueClass::General;
            return worker_end_of(batching::run_vpn_batcher(inputs.queue, batching::circuit_only_batch_send(engine),
                                                           inputs.worker_token, inputs.hub, queue_class,
                                                           inputs.payloads));
        }
        case VpnWorker::ServiceLoop: {
            ServiceLoopAdapters& adapters = context.loop;
            loop::ServiceLoopContext loop_context;
            loop_context.shutdown = inputs.worker_token;
            loop_context.inbox = &context.prepared.inbox;
            loop_context.role = service_role(context);
            loop_context.hub = inputs.hub;
            loop_context.mtu = context.settings.mtu;
            loop_context.gateway_admission = context.home_runtime.host_admission ? context.home_runtime.host_admission
                                                                                 : context.prepared.admission_host;
            loop_context.classic = adapters.classic;
            loop_context.gateway_identity = context.settings.client_gateway_identity.value_or(std::string());
            loop_context.live_endpoint = adapters.live_endpoint;
            if (!loop_context.live_endpoint && engine) {
                loop_context.live_endpoint = [engine](const mesh::EngineMessage& message) {
                    return home::require_live_home_endpoint(*engine, message.sender, message.delivery.session);
                };
            }
            loop_context.home_admission = adapters.home_admission;
            loop_context.presence = adapters.presence;
            if (!loop_context.presence && loop_context.role == loop::ServiceRole::HomeHost)
                loop_context.presence = loop::presence_answer_over(context.home_runtime.host_admission);
            if (context.home_runtime.pairing) {
                loop_context.pairing = loop::pairing_host_task(*context.home_runtime.pairing);
                loop_context.pairing_activity = context.home_runtime.pairing->activity;
            }
            loop_context.home_client = adapters.home_client;
            // A Home client takes over its host's answers to its renewals.
            if (!loop_context.home_client && context.home_runtime.client_authorization && engine) {
                loop_context.home_client = std::make_shared<loop::RenewalAnswers>(
                    engine, renewal::engine_renewal_mesh(engine), inputs.hub,
                    [client = context.home_runtime.client_authorization] { return client; });
            }
            loop_context.admission_responses = inputs.responses;
            loop_context.home_batches = adapters.home_batches;
            if (inputs.device) return inputs.device->device->run_packet_loop(std::move(loop_context));
            return loop::run_service_loop_task(std::move(loop_context));
        }
        case VpnWorker::PairingHost: return pairing_host_worker(*context.home_runtime.pairing, inputs.worker_token);
        case VpnWorker::HomeSession:
            return home::run_home_session(inputs.device->device, context.home_runtime.host_admission,
                                          inputs.worker_token);
        case VpnWorker::SharingLink: {
            sharing::link::SharingLinkInputs link = std::move(context.sharing_link->inputs);
            link.cancellation = inputs.worker_token;
            if (!link.status_hub) link.status_hub = inputs.hub;
            return sharing::link::sharing_link_task(std::move(link));
        }
        case VpnWorker::AdmissionRenewal: {
            renewal::AdmissionRenewalInputs renewal{
                .host_identity = context.settings.client_gateway_identity.value_or(std::string()),
                .request = std::move(*inputs.renewal),
                .mesh = renewal::engine_renewal_mesh(engine),
                .admission_responses = std::move(*inputs.response_receiver),
                .cancellation = inputs.worker_token,
                .status_hub = inputs.hub,
                .clock = inputs.clock,
            };
            inputs.renewal.reset();
            inputs.response_receiver.reset();
            return renewal::run_admission_renewal(std::move(renewal));
        }
        case VpnWorker::HomeDirectory: {
            HomeBudgetGuard guard = std::move(*inputs.budget_guard);
            inputs.budget_guard.reset();
            return (*context.home_directory)(std::move(guard), inputs.worker_token);
        }
        case VpnWorker::ManagementHost: return (*context.management)(inputs.worker_token);
        case VpnWorker::HostReporting: {
            auto answers = context.host_report_answers
                               ? std::move(context.host_report_answers)
                               : std::make_shared<mesh::host_reporting::DeviceReportAnswerSender>(
                                     mesh::host_reporting::device_report_answer_channel().first);
            return mesh::host_reporting::run_host_reporting(std::move(*context.host_reporting),
                                                            context.home_runtime.host_admission, inputs.worker_token,
                                                            inputs.hub, std::move(answers));
        }
        case VpnWorker::HomeRuntimeHost: break;
    }
    return parked_worker(inputs.worker_token);
}

void VpnWorkerStarts::start_home_runtime_host(HomeRuntimeHostSide& host_side, VpnWorkerSet& set,
                                              rt::CancellationToken token) {
    home_runtime::start_home_runtime_tasks(std::move(host_side.parts), set.tasks(), std::move(token));
}

namespace {

// What the start checks before anything runs; a failure stops the engine.
struct StartPlan {
    ServiceTaskSet tasks;
    std::optional<renewal::RenewalRequest> renewal;
    std::shared_ptr<queue::VpnOutboundQueue> queue;
};

// The device's own conditions first, then the worker plan's, then the
// client's Home authorization and renewal, and last the outbound queue.
std::expected<StartPlan, ServiceError> plan_start(AttachedServiceContext& context, const AttachedPacketDevice* device,
                                                  const std::shared_ptr<rt::Clock>& clock) {
    StartPlan plan;
    AttachedHomeRuntime& home_runtime = context.home_runtime;
    if (device) {
        if (home_runtime.client_authorization && !context.network_environment)
            return std::unexpected(config_error(kHomeRoutesNeedEnvironmentText));
        if (!context.tunnel_policy) return std::unexpected(config_error(kTunnelPolicyMissingText));
    }
    auto tasks = plan_service_task_set(service_task_conditions(context, device));
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    plan.tasks = std::move(*tasks);
    if (!context.settings.gateway_role) {
        auto client = require_home_client_authorization(home_runtime.client_authorization);
        if (!client) return std::unexpected(std::move(client.error()));
        std::optional<renewal::RenewalSharingSource> sharing;
        renewal::DirectoryRevisionSource directory_revision = [] { return std::uint64_t{0}; };
        if (context.sharing_link) {
            sharing = context.sharing_link->renewal_source;
            if (auto generation = context.sharing_link->inputs.directory_generation) {
                directory_revision = [generation] { return generation->load(); };
            }
        }
        auto home = std::make_shared<renewal::HomeClientRenewal>(std::move(*client), std::move(directory_revision),
                                                                 home_runtime.client_access_password);
        auto started = renewal::start_admission_renewal(std::move(home), std::move(sharing));
        if (!started) return std::unexpected(std::move(started.error()));
        plan.renewal = std::move(*started);
    }
    if (device) {
        auto made = queue::new_vpn_outbound_queue(context.settings.mtu, clock);
        if (!made) return std::unexpected(std::move(made.error()));
        plan.queue = std::move(*made);
    }
    return plan;
}

// Starts each planned worker into the set and publishes the status.
class WorkerSetStarter final : public ServiceTaskStarter {
public:
    WorkerSetStarter(VpnWorkerStarts& workers, WorkerInputs& inputs, VpnWorkerSet& set,
                     std::shared_ptr<telemetry::StatusHub> hub)
        : workers_(workers), inputs_(inputs), set_(set), hub_(std::move(hub)) {}

    std::expected<void, ServiceError> start_task(ServiceTask task) override {
        set_.spawn(workers_.start(task, inputs_));
        return {};
    }
    void publish_status(std::string_view text) override {
        if (hub_) telemetry::set_connection_status(*hub_, telemetry::ConnectionPhase::Connected, text);
    }

private:
    VpnWorkerStarts& workers_;
    WorkerInputs& inputs_;
    VpnWorkerSet& set_;
    std::shared_ptr<telemetry::StatusHub> hub_;
};

}  // namespace

rt::Task<std::expected<void, ServiceError>> run_attached_service(AttachedServiceRequest request) {
    AttachedServiceContext& context = request.context;
    AttachedServiceStops stops = with_real_stops(std::move(request.stops));
    std::shared_ptr<VpnWorkerStarts> workers =
        request.workers ? std::move(request.workers) : std::make_shared<VpnWorkerStarts>();
    std::shared_ptr<rt::Clock> clock = context.clock ? context.clock : rt::system_clock();
    std::shared_ptr<telemetry::StatusHub> hub = request.hub;
    AttachedHomeRuntime& home_runtime = context.home_runtime;

    auto planned = plan_start(context, request.device.get(), clock);
    if (!planned) {
        auto stopping = stops.stop_engine(context.prepared.engine);
        co_await std::move(stopping);
        co_return std::unexpected(std::move(planned.error()));
    }
    StartPlan plan = std::move(*planned);

    // The Home directory and file-transfer receivers, taken without a peer
    // text so that the session peer slot stays unset.
    std::optional<HomeBudgetGuard> budget_guard;
    if (context.home_budget && home_runtime.host_admission) {
        if (auto channels = mesh::take_session_channels(context.prepared.inbox, std::nullopt)) {
            budget_guard = HomeBudgetGuard{context.home_budget, home_runtime.host_admission, context.prepared.engine,
                                           std::move(*channels)};
        }
    }

    std::optional<home::HomeClientAuthorization> client_authorization = home_runtime.client_authorization;
    std::shared_ptr<AttachedDevice> device;
    if (request.device) device = std::make_shared<AttachedDevice>(AttachedDevice{request.device, client_authorization});

    rt::CancellationToken worker_token = request.stop.child_token();
    auto [response_sender, response_receiver] = rt::watch::channel<std::uint64_t>(0);
    std::shared_ptr<rt::watch::Sender<std::uint64_t>> responses;
    if (!context.settings.gateway_role)
        responses = std::make_shared<rt::watch::Sender<std::uint64_t>>(std::move(response_sender));
    else {
        // Closes the channel: a host's loop answers no admission of its own.
        [[maybe_unused]] auto closed = std::move(response_sender);
    }

    std::shared_ptr<sharing::link::SharingLinkEnd> sharing_end;
    if (context.sharing_link) sharing_end = context.sharing_link->inputs.end;

    VpnWorkerSet set(context.tracker ? *context.tracker : rt::TaskTracker());
    WorkerInputs inputs{
        .context = context,
        .worker_token = worker_token,
        .hub = hub,
        .clock = clock,
        .device = device,
        .queue = plan.queue,
        .payloads = nullptr,
        .responses = responses,
        .response_receiver = std::nullopt,
        .renewal = std::move(plan.renewal),
        .budget_guard = std::move(budget_guard),
    };
    if (device) inputs.payloads = std::make_shared<ingress::PayloadPool>(context.settings.mtu, kPayloadBuffersKept);
    if (!context.settings.gateway_role) inputs.response_receiver = response_receiver;

    // The Home runtime's own host workers are not in the plan: they run
    // first, whenever a Home host has its Home budget.
    const bool host_side_prepared = context.home_budget && home_runtime.host_admission && home_runtime.host_side;
    if (host_side_prepared) workers->start_home_runtime_host(*home_runtime.host_side, set, worker_token);
    WorkerSetStarter starter(*workers, inputs, set, hub);
    Result outcome = start_service_task_set(plan.tasks, starter);
    if (outcome) {
        auto supervising = supervise_vpn_workers(set, request.stop);
        outcome = co_await std::move(supervising);
    }

    if (sharing_end) sharing::link::sharing_link_record_end(*sharing_end, outcome);
    worker_token.cancel();
    if (client_authorization) stops.cancel_client_authorization(*client_authorization);

    auto draining = drain_vpn_workers(set, *clock);
    co_await std::move(draining);

    if (client_authorization) {
        auto retiring = stops.retire_client_authorization(*client_authorization);
        co_await std::move(retiring);
    }
    Result admissions_retired;
    if (home_runtime.host_admission && device) {
        auto retiring = retire_host_admissions(*home_runtime.host_admission, *device->device);
        admissions_retired = co_await std::move(retiring);
    }
    Result device_stopped;
    if (device) {
        auto stopping = device->device->shutdown_packet_device();
        device_stopped = co_await std::move(stopping);
    }
    auto stopping = stops.stop_engine(context.prepared.engine);
    co_await std::move(stopping);

    if (host_side_prepared && home_runtime.host_side->end) home_runtime.host_side->end();
    if (!admissions_retired) co_return admissions_retired;
    if (!device_stopped) co_return device_stopped;
    co_return outcome;
}

}  // namespace korvane::mesh_vpn::service::attached
