/*
 * Starts a user-space gateway on a host and runs its service to the end. Control goes from the
 * mesh start, which also makes sure there is an admission host, to the build of the stack, the
 * queues and the background tasks, and then to the attached service, which reaches the gateway
 * through the device put together here. Tasks and service share one token: a vital task that ends
 * early records its error and cancels it, and the service's own end cancels it too. A failure
 * between the engine's start and the service's run stops the engine before the error is returned.
 */
#include "mesh_vpn/userspace_gateway/start/userspace_gateway_start.hpp"

#include <string>
#include <utility>

#include "mesh_vpn/gateway/dns_upstreams.hpp"
#include "mesh_vpn/gateway/egress/gateway_capacity.hpp"
#include "mesh_vpn/gateway/egress/ipv6_egress_watch.hpp"
#include "mesh_vpn/gateway/tcp/context_admission.hpp"
#include "mesh_vpn/gateway/tcp/tcp_capacity.hpp"
#include "mesh_vpn/gateway/udp/gateway_udp.hpp"
#include "mesh_vpn/mdns/bridge/mdns_bridge.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/service/attached/management_host_worker.hpp"
#include "mesh_vpn/service/attached/packet_device.hpp"
#include "mesh_vpn/service/classic/classic_admission.hpp"
#include "mesh_vpn/service/loop/home_admission_answer_over.hpp"
#include "mesh_vpn/service/loop/home_batch_delivery.hpp"
#include "mesh_vpn/service/start/home_admission_step.hpp"
#include "mesh_vpn/userspace_gateway/device/gateway_device_read.hpp"
#include "mesh_vpn/userspace_gateway/device/gateway_tunnel_policy.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/lease/admitted_lease.hpp"
#include "mesh_vpn/userspace_gateway/packet_loop.hpp"
#include "mesh_vpn/userspace_gateway/stack_pumps/stack_pumps.hpp"
#include "platform/runtime/runtime.hpp"
#include "tcpip/stack/stack_builder.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::userspace_gateway {

namespace rt = platform::runtime;
using platform::records::IpAddress;
using rt::Task;

namespace {

ServiceError state_error(std::string text) {
    return ServiceError{ServiceError::State{std::move(text)}};
}

// The UDP side ending before the gateway does ends the gateway run: no
// client could send a datagram or get an answer any more.
Task<void> run_udp_side(Task<void> udp, rt::CancellationToken token, std::shared_ptr<GatewayRunEnd> run_end) {
    co_await std::move(udp);
    // An end after the token has fired is the ordinary stop and is not recorded; otherwise a plain
    // shutdown would come back to the caller as an error.
    if (!token.is_cancelled()) run_end->end(state_error(std::string(kUdpStoppedText)));
}

bool tunnel_addresses_valid(const service::PreparedMeshService& prepared) {
    static const IpAddress kIpv4 = asio::ip::make_address("10.77.0.1");
    static const IpAddress kIpv6 = asio::ip::make_address("fd77:a4c1:5e29::1");
    return prepared.gateway_ipv4 == kIpv4 && prepared.gateway_ipv6 == kIpv6;
}

// A stop hook in the request replaces the engine's own shutdown and is called even with a null
// engine; without a hook, a null engine means there is nothing to stop.
Task<void> stop_engine(UserspaceGatewayServiceRequest& request, std::shared_ptr<mesh::MeshEngine> engine) {
    if (request.stop_mesh) {
        auto stopping = request.stop_mesh(std::move(engine));
        co_await std::move(stopping);
        co_return;
    }
    if (!engine) co_return;
    auto stopping = mesh::shutdown_mesh_engine(std::move(engine));
    co_await std::move(stopping);
}

}  // namespace

// Nothing is measured or probed here. The callables run when the preparation or the IPv6 watch
// calls them, so a caller can still replace one before the start.
UserspaceGatewayHost system_gateway_host() {
    UserspaceGatewayHost host;
    host.memory = [] { return home_budget::measure_forwarding_memory(); };
    host.dns_servers = [](std::span<const IpAddress> overrides) { return gateway::load_system_dns_servers(overrides); };
    host.ipv6_probe = [] { return gateway::probe_ipv6_egress(); };
    host.clock = rt::system_clock();
    return host;
}

// The steps that can fail come before the first spawn in this function, so an early return leaves
// none of the tasks spawned below running. From the IPv6 watch onwards there is no error return.
Task<std::expected<PreparedUserspaceGateway, ServiceError>> prepare_userspace_gateway(UserspaceGatewayInputs inputs) {
    using Result = std::expected<PreparedUserspaceGateway, ServiceError>;
    const std::uint16_t mtu = inputs.mtu;
    auto memory = inputs.host.memory();
    if (!memory) co_return std::unexpected(std::move(memory.error()));
    auto servers = inputs.host.dns_servers(inputs.dns_overrides);
    if (!servers) co_return std::unexpected(std::move(servers.error()));
    // The budget is worked out from the memory just measured, so the measurement has to come
    // first.
    auto budget = home_budget::new_home_budget(home_budget::kGatewayPacketBuffers, home_budget::kGatewayFixedBytes,
                                               memory->memory_bytes);
    if (!budget) co_return std::unexpected(std::move(budget.error()));

    // A child token lets the gateway end by itself: the caller's shutdown reaches it, while
    // cancelling it for a stopped stack or UDP side leaves the caller's token untouched, so a new
    // start remains possible.
    const rt::CancellationToken token = inputs.shutdown.child_token();
    auto run_end = std::make_shared<GatewayRunEnd>(token);
    auto registry = home_forwarder::new_home_forwarder_registry(mtu, *budget, token);
    const tcpip::stack::StackSettings settings =
        gateway::egress::gateway_stack_settings(mtu, memory->tcp_connection_limit);
    auto built = tcpip::stack::build_user_space_stack(settings);
    if (!built) co_return std::unexpected(state_error(std::string(kStackBuildFailedText) + built.error().message()));
    // The runner, the UDP socket and the listener are optional parts of the build and are
    // dereferenced without a check further down, so a stack lacking one of them is turned away
    // here.
    if (!built->tcp_runner) co_return std::unexpected(state_error(std::string(kRunnerMissingText)));
    if (!built->udp_socket) co_return std::unexpected(state_error(std::string(kUdpMissingText)));
    if (!built->tcp_listener) co_return std::unexpected(state_error(std::string(kListenerMissingText)));

    // The watch probes once here and again every 10 s until the token fires.
    gateway::egress::Ipv6EgressWatch ipv6 =
        gateway::egress::start_ipv6_egress_watch(token, inputs.host.clock, inputs.host.ipv6_probe);
    // Shared ownership, because both the ingress and the egress door of the record keep this port.
    auto port = std::make_shared<tcpip::stack::StackPort>(std::move(built->port));
    // The ends are crossed: the record keeps the query sender and the reply receiver, the bridge
    // the other two. Each queue holds 512 packets; with 512 queries unread, the next send waits
    // for room.
    auto [queries_tx, queries_rx] = rt::mpsc::channel<GatewayPacket>(kMdnsQueuePackets);
    auto [replies_tx, replies_rx] = rt::mpsc::channel<GatewayPacket>(kMdnsQueuePackets);

    const gateway::tcp::GatewayAdmissionPtr admission = gateway::tcp::context_gateway_admission(inputs.admission);
    rt::spawn(run_userspace_stack(std::move(*built->tcp_runner), token, run_end));
    // The bridge is given no run end. When it closes its reply queue, the egress pump drops that
    // source and the gateway goes on without it.
    rt::spawn(mdns::run_mdns_bridge(std::move(queries_rx), std::move(replies_tx), token, mtu, inputs.host.clock));
    // The server list is copied here and again for UDP, and moved only into the result at the end.
    // The TCP limit is the same measured value the stack settings were built from.
    gateway::tcp::TcpCapacitySettings capacity{memory->tcp_connection_limit, memory->memory_bytes, *servers};
    rt::spawn(gateway::tcp::manage_tcp_capacity(std::move(*built->tcp_listener), std::move(capacity), admission, token,
                                                inputs.host.clock));
    gateway::udp::GatewayUdpSettings udp;
    udp.dns_servers = *servers;
    udp.ipv6_egress = ipv6.available;
    udp.mtu = mtu;
    udp.clock = inputs.host.clock;
    auto udp_task = gateway::udp::run_gateway_udp(std::move(*built->udp_socket), std::move(udp), admission, token);
    // Wrapped so that an early end of the UDP side is recorded in the same run end the TCP runner
    // uses; whichever of the two ends first supplies the error.
    rt::spawn(run_udp_side(std::move(udp_task), token, run_end));

    PreparedUserspaceGateway prepared;
    prepared.gateway = std::make_shared<UserspaceGateway>(std::move(queries_tx), std::move(registry), token,
                                                          std::move(port), std::move(replies_rx));
    // The spawned tasks hold their own references to this record, so moving the local one leaves
    // theirs valid.
    prepared.run_end = std::move(run_end);
    prepared.budget = std::move(*budget);
    prepared.memory = *memory;
    prepared.dns_servers = std::move(*servers);
    prepared.ipv6_egress = ipv6.available;
    prepared.stack_settings = settings;
    co_return Result(std::move(prepared));
}

// Takes the request by reference and writes the admission host and the gateway role back into it,
// so the caller must keep it alive until this task ends and can go on using it afterwards.
Task<std::expected<service::PreparedMeshService, ServiceError>> start_gateway_mesh(
    UserspaceGatewayServiceRequest& request) {
    config::AppConfig& config = request.mesh.config;
    // Client mode is refused before an admission host or the mesh is started, so there is nothing
    // to undo.
    if (config.mode == config::VpnMode::client)
        co_return std::unexpected(state_error(std::string(kRequiresHostModeText)));
    // An admission host supplied by the caller is kept; only a missing one is started from the
    // configuration, with the system clock when the request brings none.
    if (!request.mesh.admission_host) {
        std::shared_ptr<rt::Clock> clock = request.mesh.clock ? request.mesh.clock : rt::system_clock();
        auto admitting = admission::start_admission_host(config, std::move(clock));
        auto admission = co_await std::move(admitting);
        if (!admission) co_return std::unexpected(std::move(admission.error()));
        request.mesh.admission_host = std::move(*admission);
    }
    request.mesh.gateway_role = true;
    // Copied after the role and the admission host are set, so the mesh start sees both. It is not
    // moved, because run_userspace_gateway still reads the configuration from the request.
    service::MeshServiceRequest mesh = request.mesh;
    auto starting =
        request.start_mesh ? request.start_mesh(std::move(mesh)) : service::start_mesh_service(std::move(mesh));
    auto prepared = co_await std::move(starting);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // The addresses are known only from the prepared service, when its engine may already be
    // running, so a mismatch has to stop the engine before the error goes back.
    if (!tunnel_addresses_valid(*prepared)) {
        auto stopping = stop_engine(request, prepared->engine);
        co_await std::move(stopping);
        co_return std::unexpected(state_error(std::string(kInvalidTunnelAddressesText)));
    }
    co_return std::move(*prepared);
}

Task<std::expected<void, ServiceError>> run_userspace_gateway(UserspaceGatewayServiceRequest request,
                                                              service::PreparedMeshService prepared) {
    // Refers into the request, which this coroutine owns. The request's mesh part is not moved
    // from below, so the reference holds to the end.
    const config::AppConfig& config = request.mesh.config;
    if (request.hub) telemetry::set_connection_status(*request.hub, std::uint8_t{1}, kStartingGatewayText);
    UserspaceGatewayInputs inputs{config.mtu,       config.dns_servers, prepared.admission_host,
                                  request.shutdown, request.hub,        request.host};
    auto preparing = prepare_userspace_gateway(std::move(inputs));
    auto gateway = co_await std::move(preparing);
    // The mesh was started before this function was called, so a gateway that cannot be prepared
    // must not leave the engine behind.
    if (!gateway) {
        auto stopping = stop_engine(request, prepared.engine);
        co_await std::move(stopping);
        co_return std::unexpected(std::move(gateway.error()));
    }

    // The settings and the Home budget are replaced whatever the caller set; host admission,
    // classic handling, tunnel policy and management are filled in only where the caller left them
    // empty.
    service::attached::AttachedServiceContext& context = request.context;
    context.settings = service::attached::AttachedServiceSettings{std::nullopt, config.mtu, true};
    context.home_budget = gateway->budget;
    // A host with Home sections answers Home peers; without them it is a
    // classic gateway, whose clients' batches take the classic path.
    if (!context.home_runtime.host_admission && config.home_host)
        context.home_runtime.host_admission = prepared.admission_host;
    // A classic gateway admits its clients in the service loop with it; a
    // Home host answers their requests with the refusal that asks for a
    // pairing through its reply.
    if (!context.loop.classic)
        context.loop.classic = service::classic::ClassicGateway{
            prepared.admission_host, service::classic::mesh_reply_send(prepared.engine), request.hub};
    // The same token the background tasks watch, so the service given it below stops together with
    // them.
    const rt::CancellationToken token = gateway->run_end->token();
    if (!context.tunnel_policy) context.tunnel_policy = gateway_host_tunnel_policy(prepared.admission_host);

    GatewayDeviceReadLimits limits{kDevicePacketBuffer, config.mtu, request.hub};
    auto source = gateway_packet_source(gateway->gateway, limits);
    service::attached::UserspaceGatewayDevice::Parts parts;
    // Set before the prepare callables are made, since both of them copy this pointer when they
    // are created.
    parts.registry = gateway->gateway->home_forwarders;
    // The callable captures the source itself, so an ingress device made by a later call reads
    // from the same gateway.
    parts.ingress = [source] {
        return service::ingress::IngressDevice(service::ingress::GatewaySourceIngress{source});
    };
    parts.targets = gateway->gateway;
    parts.bind = service::loop::engine_home_batch_binder(prepared.engine);
    // A caller's hook takes the place of the default preparation and receives the same registry.
    // Both callables capture what they need by value, so they stay usable after the locals here
    // have been moved away.
    if (request.prepare_home_admission) {
        parts.prepare = [prepare = request.prepare_home_admission, registry = parts.registry](
                            admission::AdmissionEntryPtr entry) { return prepare(registry, std::move(entry)); };
    } else {
        parts.prepare = [registry = parts.registry,
                         admission = prepared.admission_host](admission::AdmissionEntryPtr entry) {
            return prepare_gateway_entry_admission(registry, admission, std::move(entry));
        };
    }
    auto device = std::make_shared<service::attached::UserspaceGatewayDevice>(std::move(parts));
    if (request.home_admission) {
        // The answer handles need the finished device, which is why they are completed only now. A
        // link given by the caller is kept, and a missing one is made from the engine.
        service::home::HomeAdmissionAnswerHandles handles = std::move(*request.home_admission);
        handles.device = device;
        if (!handles.link) handles.link = service::home::engine_home_answer_link(prepared.engine);
        context.loop.home_admission = service::loop::home_admission_answer_over(prepared.engine, std::move(handles));
    }
    // A host with management configured answers its administrators.
    if (!context.management)
        context.management = service::management_host_worker(prepared, request.management_host_folder);
    // The last use of the prepared service: the engine and the admission host were taken from it
    // above, and reading it after this move would find it emptied.
    context.prepared = std::move(prepared);

    service::attached::AttachedServiceRequest run;
    // Moves the context out of the request, so the reference to it must not be used from here on.
    run.context = std::move(context);
    // A recorded fatal end cancels this token and so stops the service; the caller's shutdown
    // arrives through it as well.
    run.stop = token;
    run.hub = request.hub;
    run.device = std::move(device);
    auto running = request.run_service ? request.run_service(std::move(run))
                                       : service::attached::run_attached_service(std::move(run));
    auto ended = co_await std::move(running);
    // Whatever ended the service, the gateway's tasks end with it.
    token.cancel();
    // A recorded end outranks the service's own result. If the UDP side stops first, its error is
    // kept and the token cancelled; the service may then end with success, yet the caller gets the
    // UDP error. When the service ends first, the tasks see a cancelled token and record nothing,
    // so its own result is returned.
    if (auto failed = gateway->run_end->error()) co_return std::unexpected(std::move(*failed));
    co_return ended;
}

// The order of the moves matters: the configuration, the hub and the shutdown token are each read
// in several places, and each is moved only at its last use.
UserspaceGatewayServiceRequest userspace_gateway_request(UserspaceGatewayRun run) {
    UserspaceGatewayServiceRequest request;
    request.mesh.home_admission_step =
        service::home_admission_step(service::HomeAdmissionStepInputs{.config = run.config,
                                                                      .sharing = std::nullopt,
                                                                      .status_hub = run.hub,
                                                                      .startup = run.shutdown,
                                                                      .clock = nullptr,
                                                                      .link = nullptr});
    // Read before the next line moves the configuration away.
    request.mesh.identity_path = run.config.identity_path;
    request.mesh.config = std::move(run.config);
    request.mesh.admission_host = std::move(run.admission_host);
    request.mesh.seed_relays = std::move(run.seed_relays);
    request.mesh.status_hub = run.hub;
    request.mesh.startup = run.shutdown;
    request.shutdown = std::move(run.shutdown);
    request.hub = std::move(run.hub);
    return request;
}

Task<std::expected<void, ServiceError>> prepare_gateway_entry_admission(
    std::shared_ptr<home_forwarder::HomeForwarderRegistry> registry, admission::AdmissionContextPtr admission,
    admission::AdmissionEntryPtr entry) {
    // Stays empty without an admission context, and the lease is then worked out with no host
    // policy.
    std::optional<home::HostHomePolicy> host_policy;
    if (admission) host_policy = admission->home_host_policy();
    // A null entry does not return early: it gets a lease with default addresses and a null last
    // argument, and the preparation below decides the outcome for it as for any other lease.
    auto lease = entry ? home_forwarder::admitted_home_forwarding_lease(*entry, host_policy)
                       : std::make_shared<const home_forwarder::HomeForwardingLease>(
                             tcpip::ip_wire::Ipv4Address{}, tcpip::ip_wire::Ipv6Address{}, nullptr);
    auto preparing = home_forwarder::prepare_gateway_home_admission(std::move(registry), std::move(lease));
    co_return co_await std::move(preparing);
}

// The request is first lent to the mesh start, which completes it, and only then moved into the
// run. When the mesh start fails, its error is passed on and no gateway is built.
Task<std::expected<void, ServiceError>> start_userspace_gateway_service(UserspaceGatewayServiceRequest request) {
    auto starting = start_gateway_mesh(request);
    auto prepared = co_await std::move(starting);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    auto running = run_userspace_gateway(std::move(request), std::move(*prepared));
    co_return co_await std::move(running);
}

}  // namespace korvane::mesh_vpn::userspace_gateway
