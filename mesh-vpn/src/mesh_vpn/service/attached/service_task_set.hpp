// The tasks a running VPN service consists of (its worker plan), decided
// from its role, its packet device and what its settings and runtime hold,
// before any of them starts. A runner starts the tasks in the set's order,
// publishes the status text once the tasks up to the Home directory task
// run, and then starts the rest (`start_service_task_set`);
// `run_attached_service` starts its workers by running its set this way,
// with the conditions `service_task_conditions` reads from its request.
//
//   task                      runs when
//   device ingress            the service has a packet device
//   batcher, class Dns        the service has a packet device
//   batcher, class General    the service has a packet device
//   service loop              always
//   pairing host dispatch     the runtime holds a gateway admission handle
//                             and the pairing host's shared state
//   Home session              the runtime holds a gateway admission handle
//   sharing link              Home sharing is configured
//   admission renewal         the service is a client
//   Home directory            a Home budget, the gateway admission handle,
//                             a device directory and the engine inbox's
//                             session channels
//   management                host management is configured
//   host reporting            host reporting is configured
//
// Every condition a start needs is checked here, first, so a start that
// cannot run starts no task, publishes no status and leaves the caller to
// shut the relay network down (the attached service checks its own
// device conditions, the network environment and the tunnel policy,
// before these, and the client's Home authorization and renewal after):
//
//   - a VPN host (a Home host or a classic gateway) without a packet device:
//     State "Only Home clients can run without a packet device";
//   - a service that admits Home peers (it holds a gateway admission
//     handle) with no packet device: State "VPN host service requires a
//     packet device"; on the TUN device, which cannot retire a Home session
//     (only the user-space gateway does): State "Packet device does not
//     support Home retirement" (a Home session that ended would otherwise
//     stop the whole service on its first idle client);
//   - a client whose settings name no gateway identity: Config "client
//     gateway identity is missing";
//   - host reporting without a gateway admission handle: State "gateway
//     admission is unavailable".
//
// A classic gateway (no gateway admission handle) on the TUN device retires
// no Home sessions and runs.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/service/attached/attached_service.hpp"
#include "mesh_vpn/service/attached/packet_device.hpp"
#include "mesh_vpn/service/loop/service_loop.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::attached {

// The tasks are the attached service's workers; the Home runtime's own
// host workers, which the runner starts with a Home budget, are not in
// the set.
using ServiceTask = VpnWorker;

// What the set is decided from.
struct ServiceTaskConditions {
    loop::ServiceRole role = loop::ServiceRole::Client;
    // None: the service runs without a packet device.
    std::optional<PacketDeviceKind> device;
    // The runtime holds the gateway admission handle (the service admits
    // peers).
    bool gateway_admission = false;
    // The Home runtime holds the pairing host's shared state.
    bool pairing = false;
    // The settings name the gateway identity a client talks to.
    bool gateway_identity = false;
    bool home_sharing = false;
    // The Home directory worker can run: a device directory, a Home
    // budget, the gateway admission handle and the engine inbox's session
    // channels.
    bool home_directory = false;
    bool management = false;
    bool host_reporting = false;
};

struct ServiceTaskSet {
    // In start order.
    std::vector<ServiceTask> tasks;
    // How many of `tasks` start before the status is published.
    std::size_t before_status = 0;
    std::string_view status_text;
};

// A Home host or a classic gateway.
bool is_vpn_host(loop::ServiceRole role);

// The set, or the first start condition it breaks (in the order above).
std::expected<ServiceTaskSet, ServiceError> plan_service_task_set(const ServiceTaskConditions& conditions);

// The task-set conditions of `context` on `device` (null: none). A Home
// host is a gateway role whose Home runtime holds the host admission
// context; a gateway role without one is a classic gateway.
ServiceTaskConditions service_task_conditions(const AttachedServiceContext& context,
                                              const AttachedPacketDevice* device);

// Where a runner starts each task of a set and publishes its status.
class ServiceTaskStarter {
public:
    virtual ~ServiceTaskStarter() = default;
    virtual std::expected<void, ServiceError> start_task(ServiceTask task) = 0;
    virtual void publish_status(std::string_view text) = 0;
};

// Starts the tasks of `set` in order, with the status published after the
// first `before_status`; the first task that fails to start ends it with
// its error (no later task starts, no status when it came before it).
std::expected<void, ServiceError> start_service_task_set(const ServiceTaskSet& set, ServiceTaskStarter& starter);

// The Home retirement of the TUN device and of no device (the default of
// `home::HomeAdmissionDevice`): always State "Packet device does not
// support Home retirement". Only the user-space gateway retires Home
// sessions.
platform::runtime::Task<std::expected<void, ServiceError>> refuse_home_retirement(
    mesh_vpn::admission::AdmissionEntryPtr retired);

}  // namespace korvane::mesh_vpn::service::attached
