/*
 * Brings the service up in stages, local checks before network work, and the first failing stage
 * ends the start with its error. Configuration, identity and management are settled first, then
 * the role decides who may connect as a peer, and then the engine is run and awaited. The running
 * parts are gathered in one record that is handed to the admission step. A separate engine pointer
 * stays behind, because the start must still be able to stop the engine once the record has been
 * given away.
 */
#include "mesh_vpn/service/start/mesh_service_start.hpp"

#include <utility>

#include "mesh_vpn/config/app_config_checks.hpp"
#include "mesh_vpn/config/management_settings.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/service/management_identity.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/logger.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service {

namespace rt = platform::runtime;
using errors::ServiceError;
using platform::logging::field;

// Validates the section first and then compares it with the loaded key. A settings error keeps its
// own text, while a mismatch is answered with one fixed text.
std::expected<management::ManagementHostState, ServiceError> prepare_management(
    const config::VpnHostManagementConfig& section, const relay::crypto::IdentityKey& identity) {
    auto settings = config::validate_management_settings(section);
    if (!settings) return errors::config_error(std::move(settings.error()));
    auto matched = match_configured_identity(std::move(*settings), identity);
    if (!matched) return errors::config_error("management host_identity does not match the loaded host key");
    return std::move(*matched);
}

// Copies the identity's characters into a shared, immutable byte vector, or leaves the pointer
// null when none is configured. The view keeps no reference to `config`, so the caller may move it
// afterwards.
ServiceAdmissionView share_optional_bytes(const config::AppConfig& config,
                                          std::optional<home::HomeClientAuthorization> authorization) {
    std::shared_ptr<const std::vector<std::uint8_t>> identity_bytes;
    if (config.gateway_identity) {
        identity_bytes = std::make_shared<const std::vector<std::uint8_t>>(config.gateway_identity->begin(),
                                                                           config.gateway_identity->end());
    }
    // Gateway mode discards an authorization even if one was passed; in other modes it is handed
    // on as it came, empty or not.
    return ServiceAdmissionView{
        .gateway_identity = std::move(identity_bytes),
        .mode = config.mode,
        .home_authorization = config.mode == config::VpnMode::gateway ? std::nullopt : std::move(authorization),
    };
}

rt::Task<std::expected<PreparedMeshService, ServiceError>> start_mesh_service(MeshServiceRequest request) {
    if (auto valid = config::validate_gateway_config(request.config); !valid) {
        co_return std::unexpected(std::move(valid.error()));
    }
    // The hub is dereferenced without a check, so a request must carry one. `request` lives in the
    // coroutine's frame, which keeps the reference valid across the awaits.
    telemetry::StatusHub& hub = *request.status_hub;
    telemetry::set_connection_status(hub, telemetry::ConnectionPhase::Working, kLoadingIdentityText);
    auto loaded = identity::load_or_create_identity(request.identity_path);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    // Shared because both the engine and the finished record hold the key.
    auto identity = std::make_shared<const relay::crypto::IdentityKey>(std::move(*loaded));

    std::optional<management::ManagementHostState> management;
    // Done before the engine runs, so a section that names another host fails without any network
    // start.
    if (request.config.management) {
        auto prepared = prepare_management(*request.config.management, *identity);
        if (!prepared) co_return std::unexpected(std::move(prepared.error()));
        management = std::move(*prepared);
    }

    const std::string identity_text = identity->text();
    // Reached after the management check, so a key that the section rejects is not announced as
    // ready.
    KLOG_INFO(kServiceLogTarget, "VPN identity ready", field("identity", identity_text));
    telemetry::set_device_identity_text(hub, identity_text);

    std::shared_ptr<const relay::access_control::AccessControl> peer_access;
    admission::AdmissionContextPtr admission_host;
    if (request.gateway_role) {
        // A host the caller already started is used as it is; otherwise one is started here and
        // awaited, and its failure ends the start before the engine exists.
        admission_host = request.admission_host;
        if (!admission_host) {
            rt::Task<std::expected<admission::AdmissionContextPtr, ServiceError>> starting =
                admission::start_admission_host(request.config, request.clock ? request.clock : rt::system_clock());
            auto started = co_await std::move(starting);
            if (!started) co_return std::unexpected(std::move(started.error()));
            admission_host = std::move(*started);
        }
        peer_access = std::make_shared<const relay::access_control::AccessControl>(
            relay::access_control::default_access_control());
    } else {
        // A client's allow-list is built from this one identity, so without it there is no peer to
        // admit and the start stops here.
        if (!request.gateway_identity) co_return errors::config_error("client gateway identity is missing");
        peer_access = relay::access_control::single_identity_allow_list(*request.gateway_identity);
    }

    telemetry::set_connection_status(hub, telemetry::ConnectionPhase::Working, kConnectingSeedRelaysText);
    // In the gateway role requested routes are replaced by an empty list, even if the request
    // carries some. `identity` is copied, not moved, because the record needs it below.
    mesh::MeshEngineStart engine_start{
        .seed_relays = request.seed_relays,
        .identity = identity,
        .requested_routes =
            request.gateway_role ? std::vector<platform::records::IpNetwork>{} : request.requested_routes,
        .underlay_hook = request.underlay_hook,
        .peer_access = std::move(peer_access),
        .status_hub = request.status_hub,
        .startup = request.startup,
        .clock = request.clock,
    };
    rt::Task<std::expected<mesh::RunningMeshEngine, ServiceError>> engine_run =
        mesh::run_mesh_engine(std::move(engine_start));
    auto running = co_await std::move(engine_run);
    if (!running) co_return std::unexpected(std::move(running.error()));

    // The members from `config` onward are left empty for the admission step to fill.
    auto prepared = std::make_shared<PreparedMeshService>(PreparedMeshService{
        .engine = running->engine,
        .inbox = std::move(running->inbox),
        .identity = identity,
        .management = std::move(management),
        .admission_host = std::move(admission_host),
        .gateway_role = request.gateway_role,
        .gateway_identity = request.gateway_identity,
        .config = std::nullopt,
        .gateway_ipv6 = std::nullopt,
        .gateway_ipv4 = std::nullopt,
        .management_requests = std::nullopt,
        .admission_view = {},
    });
    // Copied out before the record is moved into the step: if the step fails, the record does not
    // come back, and this pointer is what the shutdown works on.
    std::shared_ptr<mesh::MeshEngine> engine = running->engine;
    // Without a step the record is returned with those members still empty, so a caller that
    // passes none must not expect a configuration or gateway addresses in it.
    if (!request.home_admission_step) co_return std::move(*prepared);
    rt::Task<std::expected<PreparedMeshService, ServiceError>> step = request.home_admission_step(std::move(prepared));
    auto admitted = co_await std::move(step);
    if (!admitted) {
        // The step's error is kept aside while the shutdown is awaited, so the caller gets the
        // admission's failure, and gets it after the shutdown has finished.
        ServiceError failed = std::move(admitted.error());
        rt::Task<void> stopped = mesh::shutdown_mesh_engine(std::move(engine));
        co_await std::move(stopped);
        co_return std::unexpected(std::move(failed));
    }
    co_return std::move(*admitted);
}

}  // namespace korvane::mesh_vpn::service
