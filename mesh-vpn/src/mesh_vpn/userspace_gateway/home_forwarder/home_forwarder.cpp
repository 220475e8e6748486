/*
 * Runs one private user-space IP stack for an admitted client session, from budget reservation
 * through registration and commit to retirement. Client packets enter through a forwarder's
 * one-permit input into its stack port, while the stack workers send their output to the egress
 * queue that the registry creates. The table decides which forwarder owns a session, and the flags
 * in the task slot, shared by the forwarder and its stack task, decide which side retires it.
 * Preparation must come before the commit, and where both mutexes are held the table's is taken
 * first.
 */
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.hpp"

#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "mesh_vpn/mdns/home_exchange/home_mdns_exchange.hpp"
#include "platform/logging/logger.hpp"
#include "tcpip/stack/stack_builder.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder {

namespace {

namespace rt = platform::runtime;
using admission::home_authorization::HomeAuthorization;
using rt::Task;

ServiceError state_error(std::string text) {
    return ServiceError{ServiceError::State{std::move(text)}};
}
ServiceError security_error(std::string text) {
    return ServiceError{ServiceError::Security{std::move(text)}};
}

// The table is keyed by session identifier, so an entry found under the right key can still belong
// to another authorization; comparing identities tells them apart.
bool same_authorization(const HomeAuthorization& a, const HomeAuthorization& b) {
    return a.identity() == b.identity();
}

// The last step of a stack task that has stopped: unless a retirement
// or the gateway's stop cancelled it, or it never got committed (the commit
// then fails and the admission retires it), the forwarder leaves the table
// and the client's authorization is retired.
Task<void> retire_stopped_forwarder(std::weak_ptr<HomeForwarderTable> table, rt::CancellationToken gateway_token,
                                    std::shared_ptr<HomeForwarderTaskSlot> slot, HomeForwarderKey key,
                                    HomeAuthorization authorization) {
    // Becomes true when this task itself has to do the retirement.
    bool committed = false;
    {
        // One lock covers both the reading and the setting of the flags, so commit and stop cannot
        // miss each other. If the task stops first, the commit finds stopped set and fails; if the
        // commit came first, committed is seen here and retiring is claimed in the same step.
        std::lock_guard lock(slot->mutex);
        slot->stopped = true;
        committed = slot->committed && !slot->retiring;
        slot->retiring = slot->retiring || committed;
    }
    if (!committed || gateway_token.is_cancelled()) co_return;
    HomeForwarderPtr removed;
    // The table is held weakly, so a running stack task does not keep it alive. If it has gone
    // there is no entry to erase, but the authorization is still retired below.
    if (auto held = table.lock()) {
        std::lock_guard lock(held->mutex);
        auto found = held->forwarders.find(key);
        // By now the key may have been removed, or registered again for another forwarder.
        // Comparing slot pointers limits the removal to the forwarder this task belongs to.
        if (found != held->forwarders.end() && found->second->slot() == slot) {
            // Moved out before the erase, so the forwarder is not destroyed while the table's
            // mutex is held.
            removed = std::move(found->second);
            held->forwarders.erase(found);
        }
    }
    auto retired = admission::home_authorization::retire_home_authorization(authorization);
    co_await std::move(retired);
    // The forwarder goes with this task; its handle of the task detaches.
    if (removed) {
        // The task cannot join itself, so its handle is dropped instead. When nothing was removed,
        // another path took the forwarder out and the handle is left to that path.
        std::lock_guard lock(slot->mutex);
        slot->task.reset();
    }
}

// Cancels a forwarder and waits for its stack task; a crashed task is
// "Home forwarder join failed: {error}".
Task<std::expected<void, ServiceError>> stop_forwarder(const HomeForwarderPtr& forwarder) {
    using R = std::expected<void, ServiceError>;
    std::optional<rt::JoinHandle<void>> task;
    {
        // The retiring flag has to be set before the token is cancelled below: the stack task
        // reads it in its last step and then leaves the table and the authorization to the caller.
        std::lock_guard lock(forwarder->slot()->mutex);
        forwarder->slot()->retiring = true;
        task = std::move(forwarder->slot()->task);
        // Moving from an optional leaves it engaged, so this reset is what lets a second stop see
        // that the handle has been taken.
        forwarder->slot()->task.reset();
    }
    forwarder->token().cancel();
    // Without a handle there is nothing to wait for, and the stop succeeds at once, even if
    // another caller is still joining the task.
    if (!task) co_return R{};
    auto join = task->join();
    rt::JoinResult<void> joined = co_await std::move(join);
    // A join that fails for a reason other than a panic, such as cancellation, counts as a normal
    // stop.
    if (!joined && joined.error().is_panic())
        co_return R(std::unexpected(state_error("Home forwarder join failed: " + joined.error().message())));
    co_return R{};
}

}  // namespace

// The multiplication is done in 64 bits, so a 32-bit random draw also reaches the upper half of
// the seed; the second draw is then xored into the lower half.
HomeForwarderKeyHash::HomeForwarderKeyHash()
    : seed(std::random_device{}() * 0x9e3779b97f4a7c15ULL ^ std::random_device{}()) {}

std::size_t HomeForwarderKeyHash::operator()(const HomeForwarderKey& key) const noexcept {
    // FNV-1a over the seed's and the key's bytes.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // The seed goes in first, lowest byte first (i = 1 takes bits 8 to 15), so it affects the
    // mixing of all 16 key bytes that follow.
    for (int i = 0; i < 8; ++i) {
        hash ^= (seed >> (i * 8)) & 0xff;
        hash *= 0x100000001b3ULL;
    }
    for (const std::uint8_t byte : key) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return static_cast<std::size_t>(hash);
}

// Waits for the forwarder's single permit and keeps it until the coroutine ends, so deliver_held
// runs alone. A failed acquire is reported with the same text as a failing stack.
Task<std::expected<bool, ServiceError>> HomeForwarder::deliver_packet(std::vector<std::uint8_t> packet) {
    auto acquire = input_mutex_.acquire();
    auto permit = co_await std::move(acquire);
    if (!permit) co_return std::unexpected(state_error(std::string(kStackIngressFailedText)));
    co_return deliver_held(std::move(packet));
}

// An empty optional means that the input is busy and the caller still has its packet, for example
// to pass to deliver_packet. With any other result the caller must not rely on the contents of
// packet.
std::optional<std::expected<bool, ServiceError>> HomeForwarder::try_deliver_packet(std::vector<std::uint8_t>& packet) {
    auto permit = input_mutex_.try_acquire();
    if (!permit) {
        // A closed semaphore will not give out permits again, so it is an error, not the busy
        // result.
        if (permit.error() == rt::TryAcquireError::closed)
            return std::unexpected(state_error(std::string(kStackIngressFailedText)));
        return std::nullopt;
    }
    return deliver_held(std::move(packet));
}

// The caller must hold the input permit, because looking at the port's slot and filling it are
// separate steps. Example: A is waiting in the slot when B arrives. If the flush moves A on, B
// takes the slot and true is returned; if the flush is still pending, A stays, B is dropped and
// false is returned.
std::expected<bool, ServiceError> HomeForwarder::deliver_held(std::vector<std::uint8_t>&& packet) {
    using R = std::expected<bool, ServiceError>;
    const auto failed = [] { return R(std::unexpected(state_error(std::string(kStackIngressFailedText)))); };
    // An earlier packet still in the port's slot goes first; while the
    // stack's queue has no room for it, this one is dropped.
    if (!stack_input_->slot_empty()) {
        auto pushed = stack_input_->port_flush();
        if (!pushed) return failed();
        if (*pushed == tcpip::stack::FlushOutcome::Pending) return R(false);
    }
    // The slot is empty at this point, either from the start or after the flush above, so the new
    // packet does not displace an earlier one.
    if (!stack_input_->port_start_send(std::move(packet))) return failed();
    // Pending: the packet waits in the slot for the next delivery's push.
    if (!stack_input_->port_flush()) return failed();
    // True means that the port has taken the packet, which may still be waiting in the slot and
    // not yet be in the stack's queue.
    return R(true);
}

// The time is stored just when a warning is granted, so refused calls do not extend the quiet
// period: calls at 0 s, 0.6 s and 1.1 s give true, false and true.
bool HomeForwarder::ingress_warning_due(rt::Instant now) {
    std::lock_guard lock(warning_mutex_);
    if (last_warning_ && now - *last_warning_ < std::chrono::seconds(1)) return false;
    last_warning_ = now;
    return true;
}

// Creates the channel once and delegates, so that the private constructor can move the two ends of
// the same channel into separate members.
HomeForwarderRegistry::HomeForwarderRegistry(std::uint16_t mtu, std::shared_ptr<home_budget::HomeBudget> budget,
                                             rt::CancellationToken token, HomeForwarderServices services)
    : HomeForwarderRegistry(mtu, std::move(budget), std::move(token), std::move(services),
                            rt::mpsc::channel<HomeEgressMessage>(kHomeEgressQueueItems)) {}

HomeForwarderRegistry::HomeForwarderRegistry(std::uint16_t mtu, std::shared_ptr<home_budget::HomeBudget> budget,
                                             rt::CancellationToken token, HomeForwarderServices services,
                                             EgressChannel channel)
    : budget_(std::move(budget)),
      egress_sender_(std::move(channel.first)),
      token_(std::move(token)),
      table_(std::make_shared<HomeForwarderTable>()),
      egress_receiver_(std::make_shared<EgressReceiver>(std::move(channel.second))),
      mtu_(mtu),
      services_(std::move(services)) {}

// Returns a shared reference, so the forwarder stays valid after the lock is released, although it
// may be removed from the table or cancelled in the meantime. Null when the key is not registered.
HomeForwarderPtr HomeForwarderRegistry::find(const HomeForwarderKey& key) const {
    std::lock_guard lock(table_->mutex);
    auto found = table_->forwarders.find(key);
    return found == table_->forwarders.end() ? nullptr : found->second;
}

// Counts prepared forwarders that are not committed yet, since registration happens during
// preparation.
std::size_t HomeForwarderRegistry::size() const {
    std::lock_guard lock(table_->mutex);
    return table_->forwarders.size();
}

std::shared_ptr<HomeForwarderRegistry> new_home_forwarder_registry(std::uint16_t mtu,
                                                                   std::shared_ptr<home_budget::HomeBudget> budget,
                                                                   rt::CancellationToken token,
                                                                   HomeForwarderServices services) {
    return std::make_shared<HomeForwarderRegistry>(mtu, std::move(budget), std::move(token), std::move(services));
}

// The reservation is put on the heap so that its owner can drop it at a chosen moment, as
// prepare_gateway_home_admission does before the commit.
std::expected<std::unique_ptr<home_runtime::HomeStackReservation>, ServiceError> reserve_home_stack(
    const HomeForwarderRegistry& registry) {
    auto reserved = home_budget::reserve_home_stack(registry.budget(), registry.mtu());
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    return std::make_unique<home_runtime::HomeStackReservation>(std::move(*reserved));
}

// The lease is checked before the reservation is consumed. Failures before the spawn return
// directly, as no task is running yet; after it, the one failure left, a duplicate session, has to
// stop the started task first.
Task<std::expected<void, ServiceError>> prepare_home_forwarder(const std::shared_ptr<HomeForwarderRegistry>& registry,
                                                               const std::shared_ptr<const HomeForwardingLease>& lease,
                                                               home_runtime::HomeStackReservation& reservation) {
    using R = std::expected<void, ServiceError>;
    const std::optional<HomeAuthorization> authorization = lease->authorization_handle();
    if (!authorization) co_return R(std::unexpected(state_error("Home lease has no authorization")));
    const std::shared_ptr<const HomeForwardingSession> session = lease->session();
    if (!session) co_return R(std::unexpected(state_error("Home lease has no session")));
    const HomeForwarderKey key = authorization->home_session_id();
    if (!session->host_dns) co_return R(std::unexpected(state_error("Home lease has no host DNS policy")));
    if (!session->admitted) co_return R(std::unexpected(state_error("Home lease has no admitted policy")));
    const HomeHostDnsPolicy& host_dns = *session->host_dns;
    const HomeAdmittedPolicy& admitted = *session->admitted;
    // The authorized policy must be present and equal to the admitted one, and the host DNS kind
    // must match the admitted kind. Disagreement is a Security error, whereas the missing parts
    // above are State errors.
    if (!session->authorized_policy || *session->authorized_policy != admitted || host_dns.kind() != admitted.dns_kind)
        co_return R(std::unexpected(security_error("Home lease forwarding context is inconsistent")));

    // The guard that comes out of the reservation is handed to both the stack workers and the
    // forwarder, so it lives on after the caller drops the reservation.
    auto setup = home_runtime::consume_home_stack_reservation(reservation);
    if (!setup) co_return R(std::unexpected(std::move(setup.error())));

    // Kinds other than CurrentNetwork get a multicast DNS scope, stored on the authorization
    // before the workers start so that they can find it there. An authorization that refuses the
    // scope ends the preparation.
    if (host_dns.kind() != HomeDnsKind::CurrentNetwork) {
        if (!session->selected_interface)
            co_return R(std::unexpected(state_error("Home lease has no selected interface")));
        auto scope = mdns::build_home_mdns_scope(*session->selected_interface, session->approved_networks);
        if (auto installed = admission::home_authorization::set_home_mdns_scope(*authorization, std::move(scope));
            !installed)
            co_return R(std::unexpected(state_error("Home multicast DNS scope was initialized twice")));
    }

    const std::uint16_t mtu = setup->params.mtu;
    auto built = tcpip::stack::build_user_space_stack(std::move(setup->settings));
    if (!built)
        co_return R(std::unexpected(
            state_error("cannot create Home userspace IP stack: " + std::string(built.error().message()))));
    // These three parts are optional in the built stack and are dereferenced without a further
    // check when the worker inputs are filled in.
    if (!built->tcp_runner) co_return R(std::unexpected(state_error("Home TCP/IP stack runner is unavailable")));
    if (!built->udp_socket) co_return R(std::unexpected(state_error("Home UDP forwarding is unavailable")));
    if (!built->tcp_listener) co_return R(std::unexpected(state_error("Home TCP forwarding is unavailable")));

    auto port = std::make_shared<tcpip::stack::StackPort>(std::move(built->port));
    // A child token lets the gateway's cancellation reach this forwarder, while stop_forwarder can
    // cancel one client without touching the others.
    const rt::CancellationToken token = registry->token().child_token();
    auto slot = std::make_shared<HomeForwarderTaskSlot>();
    // The budget is shared by the whole registry; the device share is new for this forwarder.
    const tcp::HomeBudgetHandles budget{registry->budget(), home_budget::new_home_device_share()};

    // The values are positional and must follow the member order of the inputs. The port is shared
    // with the forwarder, which feeds it while the workers run the stack behind it. The closing
    // callback is the stack task's last step; it owns copies of the key, the slot and the
    // authorization, and retire_stopped_forwarder takes them by value, so its coroutine does not
    // refer back to the closure.
    stack::HomeStackWorkerInputs inputs{
        std::move(*built->tcp_runner),
        port,
        std::move(*built->tcp_listener),
        std::move(*built->udp_socket),
        *authorization,
        host_dns,
        admitted.virtual_dns_endpoints,
        stack::HomeTunnelAddresses{lease->tunnel_ipv6(), lease->tunnel_ipv4()},
        mtu,
        budget,
        registry->egress_sender(),
        token,
        setup->guard,
        lease,
        registry->services().dns_tcp,
        registry->services().udp_worker,
        [table = std::weak_ptr<HomeForwarderTable>(registry->table()), gateway = registry->token(), slot, key,
         held = *authorization]() { return retire_stopped_forwarder(table, gateway, slot, key, held); }};
    {
        // The new task may run on another thread at once. Holding the slot's mutex across the
        // spawn makes its last step wait until the handle has been stored.
        std::lock_guard lock(slot->mutex);
        slot->task.emplace(rt::Handle::current().spawn(stack::run_home_stack_workers(std::move(inputs))));
    }
    auto forwarder = std::make_shared<HomeForwarder>(lease, *authorization, token, setup->guard, port, slot);

    {
        // try_emplace leaves an already registered forwarder untouched. The block releases the
        // mutex before the wait below.
        std::lock_guard lock(registry->table()->mutex);
        auto [at, inserted] = registry->table()->forwarders.try_emplace(key, forwarder);
        if (inserted) co_return R{};
    }
    // The duplicate was neither registered nor committed, so stopping it affects neither the first
    // forwarder nor the authorization. The outcome of the stop is dropped in favour of the error
    // that caused it.
    auto stopped = stop_forwarder(forwarder);
    (void)co_await std::move(stopped);
    co_return R(std::unexpected(state_error("Home forwarder session was prepared twice")));
}

// A failed commit leaves the table as it is; removing the forwarder is up to the caller.
std::expected<void, ServiceError> commit_home_forwarder(const HomeForwarderRegistry& registry,
                                                        const HomeForwarderKey& key,
                                                        const HomeAuthorization& authorization) {
    std::lock_guard lock(registry.table()->mutex);
    auto found = registry.table()->forwarders.find(key);
    if (found == registry.table()->forwarders.end())
        return std::unexpected(state_error("prepared Home forwarder is missing"));
    // This reference points into the map and is valid while the table's mutex is held.
    const HomeForwarderPtr& forwarder = found->second;
    if (!same_authorization(forwarder->authorization(), authorization))
        return std::unexpected(security_error("prepared Home forwarder authorization changed"));
    HomeForwarderTaskSlot& slot = *forwarder->slot();
    std::lock_guard slot_lock(slot.mutex);
    // A missing handle means that a stop has taken the task over. The finished check catches a
    // task that ended without reaching its last step, and the stopped flag one that has passed
    // that step's decision but is still running.
    if (slot.task && !slot.task->is_finished() && !slot.stopped) {
        // From here on, a stack task that stops by itself retires its own forwarder and
        // authorization.
        slot.committed = true;
        return {};
    }
    return std::unexpected(state_error("prepared Home forwarder stopped before commit"));
}

namespace {

// Removes the forwarder registered under the authorization's session, then
// retires the authorization and stops the removed forwarder. A forwarder
// built for another authorization is left alone and fails the retirement,
// unless `replace_mismatch`: then it is logged, removed and stopped too.
Task<std::expected<void, ServiceError>> retire_forwarder_of(const HomeForwarderRegistry& registry,
                                                            HomeAuthorization authorization, bool replace_mismatch) {
    using R = std::expected<void, ServiceError>;
    const HomeForwarderKey key = authorization.home_session_id();
    HomeForwarderPtr removed;
    {
        std::lock_guard lock(registry.table()->mutex);
        auto found = registry.table()->forwarders.find(key);
        if (found != registry.table()->forwarders.end()) {
            // On a mismatch without replacement the function returns before anything is changed:
            // the entry stays and the given authorization is not retired.
            if (!same_authorization(found->second->authorization(), authorization)) {
                if (!replace_mismatch)
                    co_return R(std::unexpected(security_error("Home retirement authorization changed")));
                KLOG_WARN(kHomeForwarderLogTarget, "Home retirement authorization changed");
            }
            removed = std::move(found->second);
            registry.table()->forwarders.erase(found);
        }
    }
    // Runs even when no forwarder was registered. The entry has already left the table, so new
    // lookups miss it while the authorization is retired and the stack is stopped.
    auto retired = admission::home_authorization::retire_home_authorization(authorization);
    co_await std::move(retired);
    if (!removed) co_return R{};
    auto stopped = stop_forwarder(removed);
    R outcome = co_await std::move(stopped);
    removed.reset();
    co_return outcome;
}

}  // namespace

Task<std::expected<void, ServiceError>> retire_home_forwarder(const HomeForwarderRegistry& registry,
                                                              const std::shared_ptr<const HomeForwardingLease>& lease) {
    using R = std::expected<void, ServiceError>;
    const std::shared_ptr<const HomeForwardingSession> session = lease->session();
    if (!session) co_return R(std::unexpected(state_error("Home lease has no session")));
    if (!session->authorization) co_return R(std::unexpected(state_error("Home lease has no authorization")));
    auto retire = retire_forwarder_of(registry, *session->authorization, false);
    co_return co_await std::move(retire);
}

// The entry is taken by value, which keeps it alive across the waits. A null entry and one without
// a Home part give the same error.
Task<std::expected<void, ServiceError>> retire_home_admission(const HomeForwarderRegistry& registry,
                                                              admission::AdmissionEntryPtr entry) {
    using R = std::expected<void, ServiceError>;
    if (!entry || !entry->home()) co_return R(std::unexpected(state_error("Home lease has no session")));
    auto retire = retire_forwarder_of(registry, entry->home()->authorization, true);
    co_return co_await std::move(retire);
}

// The shared pointers are taken by value because the awaited steps borrow the registry, the lease
// and the reservation by reference from this frame.
Task<std::expected<void, ServiceError>> prepare_gateway_home_admission(
    std::shared_ptr<HomeForwarderRegistry> registry, std::shared_ptr<const HomeForwardingLease> lease) {
    using R = std::expected<void, ServiceError>;
    auto reserved = reserve_home_stack(*registry);
    if (!reserved) co_return R(std::unexpected(std::move(reserved.error())));
    std::unique_ptr<home_runtime::HomeStackReservation> reservation = std::move(*reserved);
    auto prepare = prepare_home_forwarder(registry, lease, *reservation);
    R prepared = co_await std::move(prepare);
    reservation.reset();
    // No retirement here: a failed preparation has registered nothing, and after a duplicate
    // session a retirement could remove the forwarder prepared earlier.
    if (!prepared) co_return prepared;
    const std::optional<HomeAuthorization> authorization = lease->authorization_handle();
    R committed = authorization ? commit_home_forwarder(*registry, authorization->home_session_id(), *authorization)
                                : R(std::unexpected(state_error("Home lease has no authorization")));
    if (committed) co_return committed;
    // The retirement's own result is dropped, so the caller learns why the commit failed.
    auto retire = retire_home_forwarder(*registry, lease);
    (void)co_await std::move(retire);
    co_return committed;
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder
