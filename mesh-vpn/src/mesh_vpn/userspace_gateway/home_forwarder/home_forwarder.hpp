// The gateway's Home forwarders: one private user-space stack per admitted
// Home client, registered in the `HomeForwarderTable` under the 16-byte
// Home session identifier of the client's authorization.
//
// `prepare_gateway_home_admission` (the gateway's Home admission operation)
// reserves a Home stack in the budget, prepares the forwarder (its stack
// built from the reservation, its stack task with the four workers
// started, then registered) and commits it; a failed commit retires it.
// `retire_home_forwarder` (the gateway's Home retirement) removes the
// lease's forwarder when it still carries the lease's authorization,
// retires that authorization, cancels the forwarder and waits for its
// stack task; `retire_home_admission` does the same for an admission entry
// and also takes out a forwarder left from another authorization. A forwarder whose stack task stops by itself after
// the commit retires itself and its authorization, so the client readmits.
//
// The table's mutex is held only for lookups, inserts and removals, never
// across a wait; a forwarder's task slot is taken only after the table.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "mesh_vpn/admission/context/admission_table.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/home_runtime/stack_reservation.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/lease/home_forwarding_lease.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/stack/home_stack_task.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/stack/stack_port.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder {

using errors::ServiceError;
using stack::HomeEgressMessage;

inline constexpr std::size_t kHomeEgressQueueItems = 512;
inline constexpr std::string_view kStackIngressFailedText = "Home stack ingress failed";

using HomeForwarderKey = std::array<std::uint8_t, 16>;

// A randomly keyed hash of the forwarder key.
struct HomeForwarderKeyHash {
    HomeForwarderKeyHash();
    std::size_t operator()(const HomeForwarderKey& key) const noexcept;
    std::uint64_t seed;
};

// The task slot of a forwarder, shared with its stack task: the task's
// handle, whether the commit found it running, whether the task has
// stopped, and whether a retirement took it over.
struct HomeForwarderTaskSlot {
    std::mutex mutex;
    std::optional<platform::runtime::JoinHandle<void>> task;
    bool committed = false;
    bool stopped = false;
    bool retiring = false;
};

class HomeForwarder {
public:
    const std::shared_ptr<const HomeForwardingLease>& lease() const { return lease_; }
    const HomeAuthorization& authorization() const { return authorization_; }
    const platform::runtime::CancellationToken& token() const { return token_; }

    // Feeds one client packet into the stack, one delivery at a time and
    // without waiting for room: taken (true), or not taken (false) while
    // the stack's queue is full, so one slow client never holds up the
    // packets of the others; "Home stack ingress failed" when the stack
    // refuses it or has gone.
    platform::runtime::Task<std::expected<bool, ServiceError>> deliver_packet(std::vector<std::uint8_t> packet);
    // The same delivery when no other one is under way; none, with `packet`
    // left as it was, while another holds the forwarder's input.
    std::optional<std::expected<bool, ServiceError>> try_deliver_packet(std::vector<std::uint8_t>& packet);
    // Whether a failed delivery may be warned about now: at most once per
    // second per forwarder.
    bool ingress_warning_due(platform::runtime::Instant now);

    // Built by `prepare_home_forwarder` only.
    HomeForwarder(std::shared_ptr<const HomeForwardingLease> lease, HomeAuthorization authorization,
                  platform::runtime::CancellationToken token,
                  std::shared_ptr<home_runtime::HomeStackReservationGuard> guard,
                  std::shared_ptr<tcpip::stack::StackPort> stack_input, std::shared_ptr<HomeForwarderTaskSlot> slot)
        : lease_(std::move(lease)),
          authorization_(std::move(authorization)),
          token_(std::move(token)),
          guard_(std::move(guard)),
          stack_input_(std::move(stack_input)),
          slot_(std::move(slot)) {}

    const std::shared_ptr<HomeForwarderTaskSlot>& slot() const { return slot_; }

private:
    // One delivery, under the forwarder's input.
    std::expected<bool, ServiceError> deliver_held(std::vector<std::uint8_t>&& packet);
    std::shared_ptr<const HomeForwardingLease> lease_;
    HomeAuthorization authorization_;
    platform::runtime::CancellationToken token_;
    std::shared_ptr<home_runtime::HomeStackReservationGuard> guard_;
    platform::runtime::Semaphore input_mutex_{1};
    std::shared_ptr<tcpip::stack::StackPort> stack_input_;
    std::shared_ptr<HomeForwarderTaskSlot> slot_;
    std::mutex warning_mutex_;
    std::optional<platform::runtime::Instant> last_warning_;
};

using HomeForwarderPtr = std::shared_ptr<HomeForwarder>;

struct HomeForwarderTable {
    std::mutex mutex;
    std::unordered_map<HomeForwarderKey, HomeForwarderPtr, HomeForwarderKeyHash> forwarders;
};

// What the forwarders' workers are given beyond the stack: the Home UDP
// worker (empty: the real one) and strict Home DNS over TCP.
struct HomeForwarderServices {
    stack::HomeUdpWorker udp_worker;
    std::shared_ptr<tcp::HomeDnsTcpService> dns_tcp = tcp::strict_home_dns_tcp();
};

// The gateway's Home forwarding context.
class HomeForwarderRegistry {
public:
    HomeForwarderRegistry(std::uint16_t mtu, std::shared_ptr<home_budget::HomeBudget> budget,
                          platform::runtime::CancellationToken token, HomeForwarderServices services);

    const std::shared_ptr<home_budget::HomeBudget>& budget() const { return budget_; }
    const platform::runtime::CancellationToken& token() const { return token_; }
    std::uint16_t mtu() const { return mtu_; }
    const HomeForwarderServices& services() const { return services_; }
    const stack::HomeEgressQueue& egress_sender() const { return egress_sender_; }

    // The forwarder registered under `key`, if any.
    HomeForwarderPtr find(const HomeForwarderKey& key) const;
    std::size_t size() const;

    // The receiving end of the Home egress queue, for its one reader.
    struct EgressReceiver {
        explicit EgressReceiver(platform::runtime::mpsc::Receiver<HomeEgressMessage> r) : receiver(std::move(r)) {}
        platform::runtime::Semaphore mutex{1};
        platform::runtime::mpsc::Receiver<HomeEgressMessage> receiver;
    };
    const std::shared_ptr<EgressReceiver>& egress_receiver() const { return egress_receiver_; }
    const std::shared_ptr<HomeForwarderTable>& table() const { return table_; }

private:
    using EgressChannel = std::pair<stack::HomeEgressQueue, platform::runtime::mpsc::Receiver<HomeEgressMessage>>;
    HomeForwarderRegistry(std::uint16_t mtu, std::shared_ptr<home_budget::HomeBudget> budget,
                          platform::runtime::CancellationToken token, HomeForwarderServices services,
                          EgressChannel channel);

    std::shared_ptr<home_budget::HomeBudget> budget_;
    stack::HomeEgressQueue egress_sender_;
    platform::runtime::CancellationToken token_;
    std::shared_ptr<HomeForwarderTable> table_;
    std::shared_ptr<EgressReceiver> egress_receiver_;
    std::uint16_t mtu_;
    HomeForwarderServices services_;
};

std::shared_ptr<HomeForwarderRegistry> new_home_forwarder_registry(std::uint16_t mtu,
                                                                   std::shared_ptr<home_budget::HomeBudget> budget,
                                                                   platform::runtime::CancellationToken token,
                                                                   HomeForwarderServices services = {});

// One Home stack of the registry's budget at the registry's MTU.
std::expected<std::unique_ptr<home_runtime::HomeStackReservation>, ServiceError> reserve_home_stack(
    const HomeForwarderRegistry& registry);

platform::runtime::Task<std::expected<void, ServiceError>> prepare_gateway_home_admission(
    std::shared_ptr<HomeForwarderRegistry> registry, std::shared_ptr<const HomeForwardingLease> lease);

// Spawns the stack task on the calling runtime.
platform::runtime::Task<std::expected<void, ServiceError>> prepare_home_forwarder(
    const std::shared_ptr<HomeForwarderRegistry>& registry, const std::shared_ptr<const HomeForwardingLease>& lease,
    home_runtime::HomeStackReservation& reservation);

std::expected<void, ServiceError> commit_home_forwarder(const HomeForwarderRegistry& registry,
                                                        const HomeForwarderKey& key,
                                                        const HomeAuthorization& authorization);

platform::runtime::Task<std::expected<void, ServiceError>> retire_home_forwarder(
    const HomeForwarderRegistry& registry, const std::shared_ptr<const HomeForwardingLease>& lease);

inline constexpr std::string_view kHomeForwarderLogTarget = "mesh_vpn::userspace_gateway::home_forwarder";

// The gateway's retirement of an admission entry the Home session task
// hands over: as `retire_home_forwarder` for the entry's authorization,
// except that a forwarder registered under its session for another
// authorization is logged (WARN "Home retirement authorization changed"),
// removed and stopped as well, so a stale forwarder never outlives the
// entry and the task goes on. State "Home lease has no session" for an
// entry without a Home lease.
platform::runtime::Task<std::expected<void, ServiceError>> retire_home_admission(const HomeForwarderRegistry& registry,
                                                                                 admission::AdmissionEntryPtr entry);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder
