/*
 * Builds the network state of a Home connection step by step and takes it down again. Building
 * stops at the first failure and leaves finished steps in place, while undoing carries on past
 * failures and works from the parts the caller holds. The steps share the tunnel's interface
 * index, the two leases and the lifetime's journal, so the caller must hand the same objects to
 * apply_home_network and undo_home_network. open_home_policy_lifetime has to succeed before either
 * journal-backed step runs. Blocking work is spawned as a job and awaited, which keeps the steps
 * strictly in sequence.
 */
#include "mesh_vpn/native_home/linux/routes/home_network.hpp"

#include <fcntl.h>

#include <cerrno>

#include "mesh_vpn/native_home/linux/dns_recovery.hpp"
#include "mesh_vpn/native_home/linux/system_failure.hpp"
#include "mesh_vpn/native_home/linux/tunnel_link.hpp"
#include "mesh_vpn/route/installer/route_installer.hpp"
#include "mesh_vpn/route/installer/system_route.hpp"
#include "platform/logging/logger.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::native_home::linux::routes {
namespace {

using errors::ServiceError;
using platform::io::OwnedFd;
using platform::records::IpAddress;
using platform::records::IpNetwork;
using platform::runtime::Task;

constexpr std::string_view kLogTarget = "mesh_vpn::native_home::linux";

std::string text_of(const ServiceError& error) {
    return errors::to_string(error);
}

// Keeps the earliest failure and drops a later one without a trace, so a caller that wants the
// later one known must log it itself. A success leaves `first` as it was.
void keep_first(std::optional<ServiceError>& first, Result result) {
    if (!result && !first) first = std::move(result.error());
}

}  // namespace

// The two reads run one after the other, so the snapshot does not show a single instant. The DNS
// servers are read only after the inventory succeeded, and a failure of either read gives no
// snapshot at all.
Task<std::expected<HomePolicySnapshot, ServiceError>> collect_home_network_snapshot(
    std::optional<std::uint32_t> left_out, resolver::ResolverTool tool) {
    auto job1 = platform::runtime::spawn_blocking([left_out] { return take_network_inventory(left_out); });
    auto inventory = co_await join_step(job1, kInventoryWorkerFailedText);
    if (!inventory) co_return std::unexpected(std::move(inventory.error()));
    auto listing = resolver::read_dns_server_inventory(left_out, std::move(tool));
    auto servers = co_await std::move(listing);
    if (!servers) co_return std::unexpected(std::move(servers.error()));
    co_return HomePolicySnapshot{std::move(*inventory), std::move(*servers)};
}

// Copies everything, so the result stays valid after the snapshot changes. The routes and
// addresses go through iterators because `assign` then works whatever container type each side
// uses.
home_helper::CurrentNetworkInventory current_network_of(const HomePolicySnapshot& snapshot,
                                                        const std::vector<IpAddress>& relays) {
    home_helper::CurrentNetworkInventory current;
    current.routes.assign(snapshot.inventory.routes.begin(), snapshot.inventory.routes.end());
    current.dns_servers = snapshot.dns_servers;
    current.protected_relay_endpoints = relays;
    current.protected_transport_endpoints.assign(snapshot.inventory.addresses.begin(),
                                                 snapshot.inventory.addresses.end());
    return current;
}

// The journal is opened first because the guardian is started on it. A lifetime is returned only
// when both exist, which is why other code here dereferences `journal` without a check. If the
// guardian does not start, the half-filled lifetime is dropped together with its journal.
std::expected<std::shared_ptr<HomePolicyLifetime>, ServiceError> open_home_policy_lifetime(
    const std::filesystem::path& folder, const std::string& guardian_program) {
    auto journal = open_policy_journal(folder);
    if (!journal) return std::unexpected(std::move(journal.error()));
    auto lifetime = std::make_shared<HomePolicyLifetime>();
    lifetime->journal = std::make_shared<PolicyJournal>(std::move(*journal));
    // Only a named program is given the guardian flag here; with an empty name
    // spawn_route_guardian chooses what to start.
    auto guardian = guardian_program.empty() ? spawn_route_guardian(*lifetime->journal)
                                             : spawn_route_guardian_program(*lifetime->journal, guardian_program,
                                                                            {std::string(kRouteGuardianFlag)});
    if (!guardian) return std::unexpected(std::move(guardian.error()));
    lifetime->guardian = std::move(*guardian);
    return lifetime;
}

// A policy without DNS endpoints makes apply_home_network skip the link DNS step, which leaves
// `watch.link_dns` empty and so skips the later check of what systemd-resolved kept.
bool has_home_dns(const home_helper::HomeNetworkPolicy& policy) {
    return !policy.virtual_dns_endpoints.empty();
}

// Both parameters are references used after suspension points, so the caller must keep them alive
// until the task ends. On failure nothing is undone here: the caller runs undo_home_network on its
// parts.
Task<std::expected<HomeNetworkWatch, ServiceError>> apply_home_network(const HomeNetworkRequest& request,
                                                                       const HomeNetworkTools& tools) {
    const bool internet = request.policy.mode == home_helper::HomePolicyMode::HomeInternet;
    const std::uint32_t index = request.interface_index;
    // Stays empty for Home internet and for a policy without a route list; the lease then gets
    // only the relays and the index to work with.
    std::vector<IpNetwork> home_routes;
    if (!internet && request.policy.routes) home_routes = *request.policy.routes;

    // 1. Routes (each recorded in the journal before it is added).
    tools.observe("routes");
    // The closure takes a shared pointer and copies instead of a reference to `request`, so the
    // job on the pool thread depends on nothing the coroutine owns. The jobs below follow the same
    // pattern.
    auto job2 =
        platform::runtime::spawn_blocking([lease = request.route_lease, index, home_routes, relays = request.relays] {
            return route::activate_route_lease(*lease, index, home_routes, relays);
        });
    // A job that could not run is reported as a Route error here, where the other steps use the
    // default State error.
    auto routed = co_await join_step(job2, kRouteWorkerFailedText, JobFailure::Route);
    if (!routed) co_return std::unexpected(std::move(routed.error()));

    // 2. Policy routing, Home internet only.
    if (internet) {
        tools.observe("policy routing");
        // The set drops duplicates, so a relay listed twice is excluded once.
        const std::set<IpAddress> exclusions(request.relays.begin(), request.relays.end());
        auto job3 = platform::runtime::spawn_blocking(
            [lease = request.policy_routing, journal = request.lifetime->journal, index, exclusions] {
                return install_policy_routes_worker(*lease, journal, index, exclusions);
            });
        auto installed = co_await join_step(job3, kPolicyRoutingWorkerFailedText);
        if (!installed) co_return std::unexpected(std::move(installed.error()));
        {
            // The lease's state is shared with pool jobs, hence the lock, which is released before
            // the next suspension. Only the descriptor's number is stored: the lifetime still owns
            // it, so the number is valid only as long as the lifetime is.
            const std::scoped_lock guard(request.policy_routing->mutex);
            if (request.policy_routing->state)
                request.policy_routing->state->guardian_pidfd = request.lifetime->guardian.pidfd.get();
        }
    }

    HomeNetworkWatch watch;
    // 3. Link DNS.
    if (has_home_dns(request.policy)) {
        tools.observe("link DNS");
        // The journal learns of the DNS change before it is made. A crash in between then leaves a
        // record of a change that never happened, not a change that no record mentions.
        auto job4 = platform::runtime::spawn_blocking(
            [journal = request.lifetime->journal, index] { return record_link_dns(*journal, index); });
        auto recorded = co_await join_step(job4, kJournalWorkerFailedText);
        if (!recorded) co_return std::unexpected(std::move(recorded.error()));
        auto applying = resolver::apply_link_dns_policy(index, request.policy.virtual_dns_endpoints, tools.resolvectl);
        auto applied = co_await std::move(applying);
        if (!applied) co_return std::unexpected(std::move(applied.error()));
        watch.link_dns = std::move(*applied);
    }
    // 4. and 5. The watchers.
    auto changes = open_route_change_socket();
    // The watchers are opened before the snapshot is taken, so a change that arrives while the
    // network is being read is already being listened for.
    if (!changes) co_return std::unexpected(std::move(changes.error()));
    watch.changes.emplace(std::move(*changes));
    auto starting = resolver::monitor_resolver(tools.monitor);
    auto monitor = co_await std::move(starting);
    if (!monitor) co_return std::unexpected(std::move(monitor.error()));
    watch.resolver = std::move(*monitor);
    // 6. What systemd-resolved kept.
    if (watch.link_dns) {
        // Runs only when DNS was applied above, since the policy returned by that step is what
        // gets compared.
        auto verifying = resolver::verify_resolved_policy(*watch.link_dns, tools.resolvectl);
        auto kept = co_await std::move(verifying);
        if (!kept) co_return std::unexpected(std::move(kept.error()));
    }
    // 7. and 8. The network without the tunnel, and the policy against it.
    auto collecting = collect_home_network_snapshot(index, tools.resolvectl);
    // The tunnel's own index is left out, so the policy is not judged against the routes and DNS
    // it has just installed.
    auto snapshot = co_await std::move(collecting);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    watch.snapshot = std::move(*snapshot);
    // The check uses the copy stored in the watch, so the state that passed is the very one the
    // monitor is given to compare with later.
    if (auto fits = home_helper::check_routes_against_current_network(
            request.policy, current_network_of(watch.snapshot, request.relays));
        !fits)
        co_return std::unexpected(std::move(fits.error()));
    // 9. The routing.
    if (internet) {
        // Home internet is verified through its policy routing lease, Home-only by looking for the
        // admitted routes in the system's list.
        auto job5 = platform::runtime::spawn_blocking(
            [lease = request.policy_routing] { return verify_policy_routes_worker(*lease); });
        auto verified = co_await join_step(job5, kPolicyRoutingWorkerFailedText);
        if (!verified) co_return std::unexpected(std::move(verified.error()));
    } else {
        auto job6 =
            platform::runtime::spawn_blocking([home_routes, index] { return verify_home_routes(home_routes, index); });
        auto verified = co_await join_step(job6, kRouteVerificationWorkerFailedText);
        if (!verified) co_return std::unexpected(std::move(verified.error()));
    }
    // 10. The guardian's descriptor.
    auto job7 = platform::runtime::spawn_blocking(
        [lifetime = request.lifetime] { return watch_guardian_descriptor(*lifetime); });
    auto guardian = co_await join_step(job7, kPolicyRoutingWorkerFailedText);
    if (!guardian) co_return std::unexpected(std::move(guardian.error()));
    watch.guardian = std::move(*guardian);
    co_return watch;
}

Result verify_home_routes(const std::vector<IpNetwork>& home_routes, std::uint32_t interface_index) {
    // Policy rules decide which table a lookup uses, so the list of routes means something only
    // after the rules have been checked.
    if (auto rules = check_policy_routing_preflight(); !rules) return rules;
    auto listed = route::installer::list_system_routes();
    if (!listed) return route_failure(text_of(listed.error()));
    // A list of exactly kMaxRouteEntries is still examined; one entry more is treated as a changed
    // network.
    if (listed->size() > kMaxRouteEntries) return err_current_network_changed();
    home_helper::RouteSet through_tunnel;
    for (const auto& route : *listed) {
        if (route.if_index != interface_index) continue;
        // A length the family cannot have is skipped before the prefix is normalised: for IPv4, 32
        // is kept and 33 ignored.
        const unsigned longest = route.destination.is_v4() ? 32 : 128;
        if (route.prefix_length > longest) continue;
        through_tunnel.insert(home_helper::canonical_prefix(IpNetwork{route.destination, route.prefix_length}));
    }
    for (const auto& admitted : home_routes) {
        const auto prefix = home_helper::canonical_prefix(admitted);
        if (prefix.prefix_length == 0) {
            for (const auto& half : route::installer::expand_full_tunnel_route(prefix))
                if (!through_tunnel.contains(half)) return err_current_network_changed();
        } else if (!through_tunnel.contains(prefix)) {
            return err_current_network_changed();
        }
    }
    return {};
}

// A guardian without a process descriptor gives an empty optional, which is a success. The
// duplicate has its own lifetime, so the watch can go on using it after the guardian's own
// descriptor is closed.
std::expected<std::optional<OwnedFd>, ServiceError> watch_guardian_descriptor(const HomePolicyLifetime& lifetime) {
    if (!lifetime.guardian.pidfd) return std::optional<OwnedFd>{};
    OwnedFd duplicate(::fcntl(lifetime.guardian.pidfd.get(), F_DUPFD_CLOEXEC, 0));
    if (!duplicate) return io_failure(errno);
    return std::optional<OwnedFd>(std::move(duplicate));
}

// Each step runs only when its part is present, so a half-built connection can be passed. `first`
// becomes the result and also decides whether the journal's record may go.
Task<Result> undo_home_network(HomeConnectionParts& parts, const HomeNetworkTools& tools, UndoKind kind) {
    const bool rollback = kind == UndoKind::Rollback;
    std::optional<ServiceError> first;
    // Read up front because the tunnel part is reset further down. The 0 stands for no tunnel and
    // never reaches delete_link, which runs only when there is one.
    const std::uint32_t index = parts.tunnel ? parts.tunnel->interface_index : 0;

    // 1. Link DNS, when there is a DNS guard.
    if (parts.dns_guard) {
        auto reverting = resolver::revert_link_dns(index, tools.resolvectl);
        auto reverted = co_await std::move(reverting);
        if (!reverted) {
            // Both kinds log the failure, but only a teardown makes it the result.
            if (rollback) {
                KLOG_ERROR(kLogTarget, "Home DNS setup rollback failed; removing the owned tunnel",
                           platform::logging::field("cleanup", text_of(reverted.error())));
            } else {
                KLOG_ERROR(kLogTarget, "Home DNS cleanup failed; removing the owned tunnel",
                           platform::logging::field("error", text_of(reverted.error())));
                keep_first(first, std::move(reverted));
            }
        }
    }
    // 2. and 3. Policy routing, then the route lease (which is left to its
    // own end when the policy job could not run).
    std::optional<ServiceError> routing;
    // The job is joined directly, not through join_step, to tell a worker that never ran from one
    // that ran and failed. After a failed worker the route lease is still released; after one that
    // never ran it is not.
    bool policy_job_ran = true;
    if (parts.policy_routing) {
        auto job = platform::runtime::spawn_blocking(
            [lease = parts.policy_routing] { return remove_policy_routes_worker(*lease); });
        auto joined = co_await job.join();
        if (!joined) {
            policy_job_ran = false;
            routing = ServiceError{
                ServiceError::State{std::string(kPolicyRoutingWorkerFailedText) + joined.error().message()}};
        } else if (!*joined) {
            routing = std::move(joined->error());
        }
    }
    if (parts.route_lease && policy_job_ran) {
        auto release_job = platform::runtime::spawn_blocking(
            [lease = parts.route_lease] { return route::release_route_lease(*lease); });
        auto released = co_await join_step(release_job, kRouteWorkerFailedText, JobFailure::Route);
        // A policy routing failure comes first and is not replaced by one from the route lease.
        if (!released && !routing) routing = std::move(released.error());
    }
    if (routing) {
        if (rollback) {
            KLOG_ERROR(kLogTarget, "Home policy activation rollback failed",
                       platform::logging::field("cleanup", text_of(*routing)));
        }
        if (!first) first = std::move(*routing);
    }
    // 4. The DNS guard's socket: closing it removes the table.
    parts.dns_guard.reset();
    // 5. The tunnel: deleted by index (the caller may hold a descriptor of
    // it), then the service's descriptor closed.
    if (parts.tunnel) {
        // delete_link accepts a link that is already gone, so a tunnel that vanished on its own
        // does not fail the undo.
        auto removal_job = platform::runtime::spawn_blocking([index] { return delete_link(index); });
        auto removed = co_await join_step(removal_job, kTunnelRemovalWorkerFailedText);
        if (!removed) {
            KLOG_ERROR(kLogTarget, "Home tunnel removal failed",
                       platform::logging::field("error", text_of(removed.error())));
            if (!first) first = std::move(removed.error());
        }
        parts.tunnel.reset();
    }
    // The record goes when everything is undone; the guardian is finished
    // either way (it undoes a kept record once more when it ends).
    if (parts.lifetime) {
        const bool undone = !first;
        // The record must be removed before the guardian is finished, because the guardian acts on
        // a record it still finds. The guardian is finished even when the removal failed, and the
        // removal's error is then the one returned.
        auto job10 = platform::runtime::spawn_blocking([lifetime = parts.lifetime, undone]() -> Result {
            Result removed;
            if (undone) removed = remove_policy_journal(*lifetime->journal);
            auto finished = finish_route_guardian(lifetime->guardian);
            if (!removed) return removed;
            return finished;
        });
        auto finished = co_await join_step(job10, kJournalWorkerFailedText);
        if (!finished) {
            KLOG_ERROR(kLogTarget, "Home policy recovery journal cleanup failed",
                       platform::logging::field("error", text_of(finished.error())));
            // In a rollback a journal or guardian failure is only logged; in a teardown it becomes
            // the result if nothing failed earlier.
            if (!first && !rollback) first = std::move(finished.error());
        }
    }
    if (first) co_return std::unexpected(std::move(*first));
    co_return Result{};
}

// The monitor is cancelled and awaited before anything is undone, so it is no longer watching the
// network while the undo changes it. A monitor that ended abnormally is logged and does not hold
// up the undo.
Task<Result> tear_down_home_connection(ActiveHomeConnection& connection, const HomeNetworkTools& tools) {
    connection.monitor_cancel.cancel();
    if (connection.monitor && !connection.monitor->is_finished()) {
        auto ended = co_await connection.monitor->join();
        if (!ended) {
            KLOG_ERROR(kLogTarget, "Home network monitor ended abnormally",
                       platform::logging::field("error", ended.error().message()));
        }
    }
    co_return co_await undo_home_network(connection.parts, tools, UndoKind::Teardown);
}

}  // namespace korvane::mesh_vpn::native_home::linux::routes
