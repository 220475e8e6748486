#include "mesh_vpn/native_home/session/native_home_session.hpp"

#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/native_home/session/home_client_tunnel.hpp"
#include "mesh_vpn/native_home/session/home_environment.hpp"
#include "mesh_vpn/service/mesh_only/mesh_only_service.hpp"
#include "mesh_vpn/service/run/native_home_stop.hpp"
#include "mesh_vpn/service/run/tun_service.hpp"
#include "mesh_vpn/service/start/home_admission_step.hpp"
#include "mesh_vpn/service/start/mesh_service_start.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/random_select.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::native_home::session {

namespace {

namespace rt = platform::runtime;
using helper_client::HelperSession;
using helper_client::HelperSessionHandle;
using home_helper::protocol::HelperReply;
using home_helper::protocol::HelperRequest;
using platform::logging::field;

using Result = std::expected<void, ServiceError>;

ServiceError config_error(std::string_view text) {
    return ServiceError{ServiceError::Config{std::string(text)}};
}

// Ends the helper connection without asking for anything more.
void drop_helper_session(HelperSession& session) {
    session.connection.abort();
}

// One call of the underlay hook: the permitted relays handed to the helper
// session while it exists.
rt::Task<std::expected<void, std::string>> add_relays_through(std::weak_ptr<helper_client::HelperSessionShared> weak,
                                                              std::vector<asio::ip::udp::endpoint> endpoints) {
    HelperSessionHandle handle = weak.lock();
    if (!handle) co_return std::unexpected(std::string(helper_client::kHelperEndedText));
    std::vector<platform::records::SocketAddress> relays;
    relays.reserve(endpoints.size());
    for (const auto& endpoint : endpoints)
        relays.push_back(platform::records::SocketAddress{endpoint.address(), endpoint.port()});
    auto adding = helper_client::add_helper_relays(std::move(handle), std::move(relays));
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(errors::to_string(added.error()));
    co_return std::expected<void, std::string>{};
}

// The engine's underlay hook: every relay address the relay client permits
// is kept out of the tunnel by the helper session (recorded before
// activation, sent as AddRelays after it). The hook holds the session
// weakly, so the engine does not keep the helper connection open.
std::shared_ptr<const mesh::UnderlayHook> helper_underlay_hook(const HelperSessionHandle& handle) {
    std::weak_ptr<helper_client::HelperSessionShared> weak = handle;
    return std::make_shared<const mesh::UnderlayHook>([weak](std::vector<asio::ip::udp::endpoint> endpoints) {
        return add_relays_through(weak, std::move(endpoints));
    });
}

struct Started {
    std::shared_ptr<mesh::MeshEngine> engine;
    std::optional<service::home::HomeClientAuthorization> authorization;
};

rt::Task<void> stop_started(const Started& started) {
    rt::Task<void> stopping = service::run::stop_native_home_session(started.authorization, started.engine);
    co_await std::move(stopping);
}

rt::Task<void> stop_and_clean_up(const Started& started, HelperSession helper) {
    rt::Task<void> stopping = stop_started(started);
    co_await std::move(stopping);
    rt::Task<void> cleaning = confirm_native_home_cleanup(std::move(helper));
    co_await std::move(cleaning);
}

// Whether the policy's routes overlap a network of `environment` while the
// policy is not in Home-internet mode; every other outcome of the route
// check is left to the helper service's own checks.
bool runs_without_home_routes(const home_helper::HomeNetworkPolicy& policy,
                              const std::optional<HomeEnvironment>& environment) {
    if (!environment || policy.mode == home_helper::HomePolicyMode::HomeInternet) return false;
    auto checked = home_helper::check_routes_against_current_network(policy, current_network_inventory(*environment));
    return !checked && checked.error().is<ServiceError::HomeRouteOverlap>();
}

// The relays the Activate carries: those the helper session recorded, then
// the connected relays' addresses, each once, loopback left out.
std::vector<platform::records::IpAddress> activation_relays(const helper_client::HelperRelayState& recorded,
                                                            const mesh::MeshEngine& engine) {
    std::vector<platform::records::IpAddress> relays(recorded.known.begin(), recorded.known.end());
    std::set<platform::records::IpAddress> seen(recorded.known.begin(), recorded.known.end());
    for (const auto& endpoint : list_connected_relay_endpoints(engine)) {
        if (endpoint.address.is_loopback() || !seen.insert(endpoint.address).second) continue;
        relays.push_back(endpoint.address);
    }
    return relays;
}

void mark_established(const NativeHomeSessionRequest& request, rt::Instant now) {
    if (request.established) mark_session_established(*request.established, now);
}

struct Activation {
    tun::TunPacketDevice tunnel;
};

using CallResult = std::expected<helper_client::HelperAnswer, ServiceError>;

// Activate under the relay lock, the descriptor check, the attach and the
// cancellation check; the caller stops and cleans up on failure.
rt::Task<std::expected<Activation, ServiceError>> activate_home_policy(
    HelperSession& helper, const service::attached::AttachedServiceContext& context,
    const vpn_messages::HomeAcceptance& lease, const rt::CancellationToken& cancellation) {
    const HelperSessionHandle shared = helper.shared;
    auto permit = co_await shared->relay_lock.acquire();
    if (!permit) co_return std::unexpected(helper_client::helper_connection_closed_error(shared->state));
    std::vector<platform::records::IpAddress> relays = activation_relays(shared->relays, *context.prepared.engine);
    home_helper::protocol::HomeActivation activation{
        .relays = relays,
        .policy = lease.policy,
        .tunnel_ipv4 = lease.tunnel_ipv4,
        .tunnel_ipv6 = lease.tunnel_ipv6,
        .mtu = context.settings.mtu,
    };
    HelperRequest request{HelperRequest::Activate{std::move(activation)}};
    // The call runs as a task of its own, so a stop can go on waiting for
    // its answer for a while.
    auto call = rt::spawn(helper_client::call_helper_service(shared, std::move(request)));
    std::optional<rt::JoinResult<CallResult>> joined;
    {
        auto raced = co_await rt::select(call.join(), cancellation.cancelled());
        if (raced.index() == 0) joined = std::move(std::get<0>(raced));
    }
    if (!joined) {
        auto late = co_await rt::timeout(*shared->clock, kStopActivateAnswerLimit, call.join());
        if (late) joined = std::move(*late);
    }
    if (!joined) {
        call.abort();
        drop_helper_session(helper);
        co_return std::unexpected(ServiceError{ServiceError::State{std::string(kCancelledDuringSetupText)}});
    }
    if (!*joined) {
        co_return std::unexpected(
            ServiceError{ServiceError::State{"Home activation failed: " + joined->error().message()}});
    }
    CallResult answer = std::move(**joined);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const auto* activated = std::get_if<HelperReply::Activated>(&answer->reply.kind);
    if (activated == nullptr) co_return std::unexpected(helper_client::unexpected_helper_answer(answer->reply));
    shared->relays.known.insert(relays.begin(), relays.end());
    shared->relays.activated = true;
    permit = {};

    if (!answer->record.descriptor) {
        co_return std::unexpected(ServiceError{ServiceError::Protocol{std::string(kTunnelNotHandedOverText)}});
    }
    auto attached = helper_client::attach_home_tunnel_fd(std::move(answer->record.descriptor),
                                                         activated->interface_name, activated->interface_index);
    if (!attached) co_return std::unexpected(std::move(attached.error()));
    if (cancellation.is_cancelled()) {
        co_return std::unexpected(ServiceError{ServiceError::State{std::string(kCancelledDuringSetupText)}});
    }
    co_return Activation{std::move(*attached)};
}

// The run over the TUN device beside the wait for the helper to end the
// Home connection, then Release.
rt::Task<Result> run_over_tunnel(const NativeHomeSessionRequest& request, HelperSession helper,
                                 service::attached::AttachedServiceContext context, tun::TunPacketDevice tunnel,
                                 const std::shared_ptr<telemetry::StatusHub>& hub, rt::Instant now,
                                 rt::CancellationToken child) {
    context.network_environment = context.home_runtime.client_authorization.has_value();
    mark_established(request, now);
    telemetry::set_home_session_text(*hub, tunnel.interface_name);

    service::attached::AttachedServiceRequest run{
        .context = std::move(context), .stop = child, .hub = hub, .device = nullptr, .workers = nullptr, .stops = {}};
    rt::Task<Result> service = service::run::run_tun_service(std::move(run), std::move(tunnel));
    auto waiting =
        helper_client::wait_helper_state_change(helper, std::move(service), child, [](const ServiceError& e) {
            KLOG_WARN(kSessionLogTarget, kPacketServiceStoppedText, field("shutdown", errors::to_string(e)));
        });
    Result outcome = co_await std::move(waiting);

    // A tunnel the helper removed when it ended the Home connection ends the
    // session with the helper's reason, whichever the service saw first.
    auto releasing = helper_client::release_after_packet_service(std::move(helper), std::move(outcome));
    Result ended = co_await std::move(releasing);
    co_return ended;
}

// Release first, then the service without a packet device beside the
// environment watch.
rt::Task<Result> run_without_home_routes(const NativeHomeSessionRequest& request, HelperSession helper,
                                         const Started& started, service::attached::AttachedServiceContext context,
                                         InspectedHomeEnvironment inspected,
                                         const std::shared_ptr<telemetry::StatusHub>& hub, rt::Instant now) {
    auto releasing = helper_client::release_helper_session(std::move(helper));
    Result released = co_await std::move(releasing);
    if (!released) {
        rt::Task<void> stopping = stop_started(started);
        co_await std::move(stopping);
        co_return released;
    }

    KLOG_INFO(kSessionLogTarget, kRunningWithoutRoutesText);
    telemetry::set_home_routes_suspended(*hub, true);
    mark_established(request, now);
    const rt::CancellationToken child = request.cancellation.child_token();

    service::attached::AttachedServiceRequest run{
        .context = std::move(context), .stop = child, .hub = hub, .device = nullptr, .workers = nullptr, .stops = {}};
    using Ended = rt::JoinResult<Result>;
    const auto service_result = [](Ended joined) -> Result {
        if (!joined) {
            return std::unexpected(
                ServiceError{ServiceError::State{"Home mesh-only service failed: " + joined.error().message()}});
        }
        return std::move(*joined);
    };
    auto service = rt::spawn(service::mesh_only::run_mesh_only_service(std::move(run)));
    rt::Task<Ended> joining = service.join();
    rt::Task<std::expected<HomeEnvironmentChange, ServiceError>> watching =
        watch_home_environment(inspected.monitor, std::move(inspected.environment), request.resolver);
    auto racing = rt::random_select(std::move(joining), std::move(watching));
    auto first = co_await std::move(racing);

    Result outcome;
    if (first.index() == 0) {
        outcome = service_result(std::move(std::get<0>(first)));
    } else {
        std::expected<HomeEnvironmentChange, ServiceError> watched = std::move(std::get<1>(first));
        child.cancel();
        Ended joined = co_await service.join();
        Result stopped = service_result(std::move(joined));
        if (!stopped)
            KLOG_WARN(kSessionLogTarget, kMeshOnlyStoppedText, field("shutdown", errors::to_string(stopped.error())));
        if (watched || watched.error().is<ServiceError::HomeReadmissionRequired>()) {
            outcome = std::unexpected(ServiceError{ServiceError::HomeReadmissionRequired{}});
        } else {
            outcome = std::unexpected(std::move(watched.error()));
        }
    }
    telemetry::set_home_routes_suspended(*hub, false);
    co_return outcome;
}

}  // namespace

void mark_session_established(EstablishedMark& mark, rt::Instant now) {
    std::lock_guard guard(mark.lock);
    if (!mark.established) mark.established = now;
}

std::optional<rt::Duration> take_session_elapsed(EstablishedMark& mark, rt::Instant now) {
    std::optional<rt::Instant> established;
    {
        std::lock_guard guard(mark.lock);
        established = std::exchange(mark.established, std::nullopt);
    }
    if (!established) return std::nullopt;
    return now - *established;
}

rt::Task<void> confirm_native_home_cleanup(HelperSession session) {
    auto releasing = helper_client::release_helper_session(std::move(session));
    Result released = co_await std::move(releasing);
    if (!released) {
        KLOG_WARN(kSessionLogTarget, kCleanupUnconfirmedText, field("error", errors::to_string(released.error())));
    }
}

rt::Task<Result> run_native_home_session(NativeHomeSessionRequest request) {
    const config::AppConfig& config = request.config;
    if (config.mode != config::VpnMode::client || !config.home_client)
        co_return std::unexpected(config_error(kRequiresHomeClientText));
    const std::shared_ptr<rt::Clock> clock = request.clock ? request.clock : rt::system_clock();
    const std::shared_ptr<telemetry::StatusHub> hub =
        request.status_hub ? request.status_hub : telemetry::new_status_hub();

    // Contacting the helper.
    telemetry::set_connection_status(*hub, std::uint8_t{1}, kContactingHelperText);
    auto opening = helper_client::open_helper_session(request.helper, clock);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    HelperSession helper = std::move(*opened);
    {
        HelperRequest prepare{HelperRequest::Prepare{}};
        auto calling = helper_client::call_helper_service(helper, std::move(prepare));
        auto answer = co_await std::move(calling);
        if (!answer || !answer->reply.is<HelperReply::Prepared>()) {
            ServiceError error = answer ? helper_client::unexpected_helper_answer(answer->reply) : answer.error();
            drop_helper_session(helper);
            co_return std::unexpected(std::move(error));
        }
        // The tunnel comes with Activated; a descriptor here is closed with
        // the answer.
    }

    // Starting the engine and obtaining the Home admission.
    service::HomeAdmissionStepInputs admission{
        .config = config,
        .sharing = request.sharing,
        .status_hub = hub,
        .startup = request.cancellation,
        .clock = clock,
        .link = nullptr,
    };
    service::MeshServiceRequest mesh{
        .config = config,
        .identity_path = config.identity_path,
        .gateway_role = false,
        .admission_host = nullptr,
        .gateway_identity = config.gateway_identity,
        .requested_routes = config.routes,
        .seed_relays = request.seed_relays,
        .underlay_hook = helper_underlay_hook(helper.shared),
        .status_hub = hub,
        .startup = request.cancellation,
        .clock = clock,
        .home_admission_step = service::home_admission_step(std::move(admission)),
    };
    auto starting = service::start_mesh_service(std::move(mesh));
    auto prepared = co_await std::move(starting);
    if (!prepared) {
        rt::Task<void> cleaning = confirm_native_home_cleanup(std::move(helper));
        co_await std::move(cleaning);
        co_return std::unexpected(std::move(prepared.error()));
    }
    const Started started{prepared->engine, prepared->admission_view.home_authorization};

    service::attached::AttachedServiceContext context;
    context.settings = service::attached::AttachedServiceSettings{config.gateway_identity, config.mtu, false};
    context.home_runtime.client_authorization = started.authorization;
    context.home_runtime.client_access_password = config.home_access_password;
    context.clock = clock;
    context.prepared = std::move(*prepared);
    if (request.sharing && request.attach_sharing) {
        auto attached = request.attach_sharing(context);
        if (!attached) {
            rt::Task<void> stopping = stop_and_clean_up(started, std::move(helper));
            co_await std::move(stopping);
            co_return std::unexpected(std::move(attached.error()));
        }
    }
    if (!started.authorization || !started.authorization->admitted) {
        rt::Task<void> stopping = stop_and_clean_up(started, std::move(helper));
        co_await std::move(stopping);
        co_return std::unexpected(ServiceError{ServiceError::Security{std::string(kNoHomeAdmissionText)}});
    }
    const std::shared_ptr<const vpn_messages::HomeAcceptance> lease = started.authorization->admitted;

    // Inspecting the current network and choosing the path.
    auto inspecting = inspect_home_environment(started.engine, request.resolver);
    auto inspected = co_await std::move(inspecting);
    std::optional<HomeEnvironment> environment;
    if (inspected) {
        environment = inspected->environment;
    } else {
        KLOG_WARN(kSessionLogTarget, kInspectionSkippedText, field("error", errors::to_string(inspected.error())));
    }
    if (runs_without_home_routes(lease->policy, environment)) {
        auto running = run_without_home_routes(request, std::move(helper), started, std::move(context),
                                               std::move(*inspected), hub, clock->now());
        Result outcome = co_await std::move(running);
        co_return outcome;
    }

    // Activating.
    telemetry::set_connection_status(*hub, std::uint8_t{1}, kApplyingPolicyText);
    auto activating = activate_home_policy(helper, context, *lease, request.cancellation);
    auto activation = co_await std::move(activating);
    // The service's own token: the helper ending the Home connection stops
    // the service, and the delivery's writes, through it.
    const rt::CancellationToken child = request.cancellation.child_token();
    if (activation) {
        auto supplied = supply_home_client_tunnel(context, activation->tunnel, hub, child);
        if (!supplied) activation = std::unexpected(std::move(supplied.error()));
    }
    if (!activation) {
        rt::Task<void> stopping = stop_and_clean_up(started, std::move(helper));
        co_await std::move(stopping);
        co_return std::unexpected(std::move(activation.error()));
    }
    auto running = run_over_tunnel(request, std::move(helper), std::move(context), std::move(activation->tunnel), hub,
                                   clock->now(), child);
    Result outcome = co_await std::move(running);
    co_return outcome;
}

}  // namespace korvane::mesh_vpn::native_home::session
