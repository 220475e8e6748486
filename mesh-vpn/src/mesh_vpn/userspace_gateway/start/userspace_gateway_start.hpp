// The start of a VPN host's service with the user-space gateway as its
// packet device, so the host needs no kernel tunnel. Two steps, which the
// window's Home host start shares:
//
// - `start_gateway_mesh`: the mode check first ("userspace gateway service
//   requires VPN host mode" for a client, before anything is started), the
//   host admission context, the relay network side, and the tunnel
//   addresses it gives this host, which must be exactly 10.77.0.1 and
//   fd77:a4c1:5e29::1 ("userspace gateway received invalid tunnel
//   addresses", the relay network stopped first).
// - `run_userspace_gateway`: status phase 1 "Starting userspace VPN host",
//   then `prepare_userspace_gateway` (the TCP connection ceiling from the
//   host's memory, the DNS servers, the Home budget, the Home forwarding
//   context, the IPv6 egress watch, one user-space stack for every client,
//   its four tasks and the shared record), then the attached VPN service
//   with the gateway as its packet device. Any failure before the service
//   runs stops the relay network first.
//
// `start_userspace_gateway_service` runs both; the service's readmission
// loop calls it and owns the shutdown token. `userspace_gateway_request`
// is the one place its request is made from a VPN host's run: the headless
// classic gateway and the window's Home host both start it that way.
//
// A configuration without Home sections makes a classic gateway: no Home
// host admission, and the service loop answers the classic clients'
// connection requests (`ServiceLoopAdapters::classic` over the host
// admission context and the relay network's engine); their packets go into
// the shared stack, whose TCP and UDP sides carry them to the host's
// networks. A Home host gets the same adapter for its reply: it refuses
// classic clients, asking them to pair, rather than leave them unanswered. The gateway's own token is a
// child of it: the stack task, the multicast-DNS bridge, the TCP capacity
// task, the UDP task and the IPv6 watch stop with it, and it is cancelled
// when the service ends. The end of the stack's TCP runner or of the UDP
// side ends the run with its error, so the readmission loop starts a new
// gateway; nothing is reused between starts.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/admission/context/admission_table.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_budget/forwarding_memory.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/management/host/management_config.hpp"
#include "mesh_vpn/service/attached/attached_service.hpp"
#include "mesh_vpn/service/home/home_admission_answer.hpp"
#include "mesh_vpn/service/start/mesh_service_start.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "mesh_vpn/userspace_gateway/stack_pumps/userspace_gateway.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/stack/stack_settings.hpp"

namespace korvane::mesh_vpn::userspace_gateway {

inline constexpr std::string_view kStartingGatewayText = "Starting userspace VPN host";
inline constexpr std::string_view kRequiresHostModeText = "userspace gateway service requires VPN host mode";
inline constexpr std::string_view kInvalidTunnelAddressesText = "userspace gateway received invalid tunnel addresses";
inline constexpr std::string_view kStackBuildFailedText = "cannot create userspace IP stack: ";
inline constexpr std::string_view kRunnerMissingText = "userspace TCP/IP stack runner is unavailable";
inline constexpr std::string_view kUdpMissingText = "userspace UDP forwarding is unavailable";
inline constexpr std::string_view kListenerMissingText = "userspace TCP forwarding is unavailable";
inline constexpr std::string_view kUdpStoppedText = "userspace UDP forwarding stopped";

// What the gateway reads of its host; tests give fixtures in their place.
struct UserspaceGatewayHost {
    std::function<std::expected<home_budget::ForwardingMemory, ServiceError>()> memory;
    std::function<std::expected<std::vector<platform::records::IpAddress>, ServiceError>(
        std::span<const platform::records::IpAddress>)>
        dns_servers;
    std::function<bool()> ipv6_probe;
    std::shared_ptr<platform::runtime::Clock> clock;
};
// The machine's own: its memory, /etc/resolv.conf, its IPv6 route.
UserspaceGatewayHost system_gateway_host();

struct UserspaceGatewayInputs {
    std::uint16_t mtu = 1500;
    std::vector<platform::records::IpAddress> dns_overrides;
    // The host admission context the TCP and UDP flows ask.
    admission::AdmissionContextPtr admission;
    // The caller's; the gateway runs under a child of it.
    platform::runtime::CancellationToken shutdown;
    std::shared_ptr<telemetry::StatusHub> hub;
    UserspaceGatewayHost host;
};

struct PreparedUserspaceGateway {
    UserspaceGatewayPtr gateway;
    // Its token is the gateway's.
    std::shared_ptr<GatewayRunEnd> run_end;
    std::shared_ptr<home_budget::HomeBudget> budget;
    home_budget::ForwardingMemory memory;
    std::vector<platform::records::IpAddress> dns_servers;
    std::shared_ptr<std::atomic<bool>> ipv6_egress;
    tcpip::stack::StackSettings stack_settings;
};

// Everything of the gateway up to the service run: spawns the stack task,
// the multicast-DNS bridge, the TCP capacity task and the UDP task on the
// calling runtime (none is spawned when an earlier step fails).
platform::runtime::Task<std::expected<PreparedUserspaceGateway, ServiceError>> prepare_userspace_gateway(
    UserspaceGatewayInputs inputs);

struct UserspaceGatewayServiceRequest {
    // The common start; its configuration is the service's (mode, mtu,
    // dns_servers are read here). Gateway role and admission host are set
    // by the start.
    service::MeshServiceRequest mesh;
    // The service's adapters (admission answers, workers the caller runs);
    // settings, prepared start, device and Home budget are filled in here,
    // and, when unset, the tunnel policy (the gateway host's,
    // `gateway_host_tunnel_policy`), the classic admission handling and,
    // with `home_admission` given, the Home admission answer. The gateway device runs the gateway's own
    // packet loop, so the context's Home batch delivery is not used.
    service::attached::AttachedServiceContext context;
    platform::runtime::CancellationToken shutdown;
    std::shared_ptr<telemetry::StatusHub> hub;
    UserspaceGatewayHost host = system_gateway_host();
    // The relay network's start and stop; the real ones unless a test
    // gives its own.
    std::function<platform::runtime::Task<std::expected<service::PreparedMeshService, ServiceError>>(
        service::MeshServiceRequest)>
        start_mesh;
    std::function<platform::runtime::Task<void>(std::shared_ptr<mesh::MeshEngine>)> stop_mesh;
    std::function<platform::runtime::Task<std::expected<void, ServiceError>>(service::attached::AttachedServiceRequest)>
        run_service;
    // The gateway's Home admission operation for an accepted entry (its
    // forwarder prepared in the gateway's registry); unset, the gateway's
    // own: `prepare_gateway_entry_admission` with the host's Home policy.
    std::function<platform::runtime::Task<std::expected<void, ServiceError>>(
        std::shared_ptr<home_forwarder::HomeForwarderRegistry>, admission::AdmissionEntryPtr)>
        prepare_home_admission;
    // The folder of the host policy ("host.toml") that the management host
    // reads again before it trusts an update.
    std::filesystem::path management_host_folder{management::kHostPolicyFolder};
    // What a Home host's admission workers share (the admission host, its
    // account link, the recent-activity ring, ...). Given, the service
    // answers Home admissions with them (`home_admission_answer_over` on
    // the relay network's engine), the gateway device in their device's
    // place and, when their link is unset, the engine's answer link.
    std::optional<service::home::HomeAdmissionAnswerHandles> home_admission;
};

// What a VPN host's run starts the gateway service from.
struct UserspaceGatewayRun {
    // Checked by the caller as far as its role needs; the relay network's
    // start checks it again.
    config::AppConfig config;
    std::vector<std::string> seed_relays;
    // The run's: its cancellation stops the relay network's startup and
    // the service.
    platform::runtime::CancellationToken shutdown;
    std::shared_ptr<telemetry::StatusHub> hub;
    // Started by the caller (a Home host with its access password); none:
    // the start makes it from the configuration (a classic gateway's
    // password, from its password file).
    admission::AdmissionContextPtr admission_host;
};

// The request over `run`: the relay network side with the configuration's
// identity file, the seed relays, the status hub, its startup ending with
// the shutdown token, and the admission step that gives the gateway role
// its tunnel addresses; the machine's own host readings and relay network.
UserspaceGatewayServiceRequest userspace_gateway_request(UserspaceGatewayRun run);

// The gateway's Home admission operation for an admitted entry: its
// forwarding lease (`admitted_home_forwarding_lease`, with the host Home
// policy the admission context holds now) prepared and committed in
// `registry` by `prepare_gateway_home_admission`.
platform::runtime::Task<std::expected<void, ServiceError>> prepare_gateway_entry_admission(
    std::shared_ptr<home_forwarder::HomeForwarderRegistry> registry, admission::AdmissionContextPtr admission,
    admission::AdmissionEntryPtr entry);

platform::runtime::Task<std::expected<service::PreparedMeshService, ServiceError>> start_gateway_mesh(
    UserspaceGatewayServiceRequest& request);

platform::runtime::Task<std::expected<void, ServiceError>> run_userspace_gateway(UserspaceGatewayServiceRequest request,
                                                                                 service::PreparedMeshService prepared);

platform::runtime::Task<std::expected<void, ServiceError>> start_userspace_gateway_service(
    UserspaceGatewayServiceRequest request);

}  // namespace korvane::mesh_vpn::userspace_gateway
