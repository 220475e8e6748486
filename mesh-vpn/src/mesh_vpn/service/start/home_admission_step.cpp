/*
 * Completes the prepared record over an engine that is already running. The management queue comes
 * out first; a client then waits for its admission and takes routes and gateway addresses from the
 * lease, while gateway mode keeps the tunnel's defaults. The results move into the record at the
 * end, so a failure on the way returns with its configuration and admission view still unset.
 */
#include "mesh_vpn/service/start/home_admission_step.hpp"

#include <utility>

#include "mesh_vpn/service/admission/mesh_admission_services.hpp"
#include "mesh_vpn/service/renewal/admission_renewal.hpp"
#include "mesh_vpn/tun/tunnel_values.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service {

namespace {

namespace rt = platform::runtime;
using platform::records::IpAddress;

struct GatewayAddresses {
    IpAddress ipv6;
    IpAddress ipv4;
};

GatewayAddresses tunnel_gateway() {
    return {asio::ip::make_address(tun::kVirtualDnsV6), asio::ip::make_address(tun::kVirtualDnsV4)};
}

// The lease's virtual DNS endpoints where it names them, else the tunnel's
// gateway, which every lease shares.
GatewayAddresses lease_gateway(const vpn_messages::HomeAcceptance& acceptance) {
    GatewayAddresses addresses = tunnel_gateway();
    for (const auto& endpoint : acceptance.policy.virtual_dns_endpoints)
        (endpoint.is_v6() ? addresses.ipv6 : addresses.ipv4) = endpoint;
    return addresses;
}

}  // namespace

rt::Task<std::expected<PreparedMeshService, ServiceError>> run_home_admission_step(
    HomeAdmissionStepInputs inputs, std::shared_ptr<PreparedMeshService> prepared) {
    // The reference holds across the await because the coroutine's frame owns `prepared` until it
    // ends.
    PreparedMeshService& record = *prepared;
    if (record.management) {
        auto taken = take_management_requests(record.engine, record.inbox, record.management->settings);
        if (!taken) co_return std::unexpected(home::service_error_from_text(management::to_string(taken.error())));
        record.management_requests = std::move(*taken);
    }

    config::AppConfig& config = inputs.config;
    std::optional<home::HomeClientAuthorization> authorization;
    GatewayAddresses gateway = tunnel_gateway();
    if (config.mode != config::VpnMode::gateway) {
        // Resolved once, so that the default link and the admission run on the same clock.
        std::shared_ptr<rt::Clock> clock = inputs.clock ? inputs.clock : rt::system_clock();
        std::shared_ptr<home::HomeAdmissionLink> link =
            inputs.link
                ? inputs.link
                : home::engine_admission_link(record.engine, config.gateway_identity.value_or(std::string()), clock);
        // `config` and `inbox` go in as pointers into this coroutine's frame and the record, so
        // neither may be moved before the admission has been awaited.
        home::HomeAdmissionInputs admission{
            .config = &config,
            .link = std::move(link),
            .inbox = &record.inbox,
            .sharing = inputs.sharing,
            .status_hub = inputs.status_hub,
            .startup = inputs.startup,
            .clock = std::move(clock),
        };
        rt::Task<std::expected<home::HomeClientAuthorization, ServiceError>> requesting =
            home::request_home_admission(std::move(admission));
        auto admitted = co_await std::move(requesting);
        if (!admitted) co_return std::unexpected(std::move(admitted.error()));
        // Routes and gateway are read from the lease before the authorization is moved away.
        config.routes = home::lease_home_networks(*admitted->admitted);
        gateway = lease_gateway(*admitted->admitted);
        authorization = std::move(*admitted);
    }

    if (record.engine) admission::reset_host_route_state(*renewal::engine_renewal_mesh(record.engine));

    // Reads the identity and mode from `config`, so it must come before `config` is moved into the
    // record.
    record.admission_view = share_optional_bytes(config, std::move(authorization));
    record.gateway_ipv6 = gateway.ipv6;
    record.gateway_ipv4 = gateway.ipv4;
    record.config = std::move(config);
    co_return std::move(record);
}

HomeAdmissionStep home_admission_step(HomeAdmissionStepInputs inputs) {
    auto shared = std::make_shared<const HomeAdmissionStepInputs>(std::move(inputs));
    // The step takes its inputs by value, so each run works on its own copy and its route changes
    // never reach the shared one.
    return [shared](std::shared_ptr<PreparedMeshService> prepared) {
        return run_home_admission_step(*shared, std::move(prepared));
    };
}

}  // namespace korvane::mesh_vpn::service
