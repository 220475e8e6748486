/*
 * Takes one Home connection from recovery of an earlier run's leftovers to a running, watched
 * state. Preflight takes a snapshot of the network, and activation goes on only while the network
 * still equals it. The journal is opened before the system is changed, so later steps can be
 * recorded and undone. What activation makes is gathered in one state object, and a failure from
 * the tunnel step on passes through `roll_back` before its error is returned. On success a spawned
 * monitor takes over, where cancellation races three watchers and the first to finish decides the
 * result.
 */
#include "mesh_vpn/native_home/linux/activation/home_activation.hpp"

#include <system_error>

#include "mesh_vpn/native_home/linux/dns_recovery.hpp"
#include "mesh_vpn/native_home/linux/firewall/dns_firewall.hpp"
#include "mesh_vpn/native_home/linux/route_guardian.hpp"
#include "mesh_vpn/native_home/linux/system_failure.hpp"
#include "mesh_vpn/native_home/linux/tunnel_link.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/readable.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::native_home::linux::activation {
namespace {

using errors::ServiceError;
using platform::io::OwnedFd;
using platform::records::IpAddress;
using platform::runtime::CancellationToken;
using platform::runtime::Task;
using routes::JobFailure;
using routes::join_step;
using routes::Result;

constexpr std::string_view kLogTarget = "mesh_vpn::native_home::linux::policy_guardian";

// Completes once `fd` is readable (a process descriptor: once the process
// ended), as a poll confirms; `fd` stays open.
Task<Result> wait_readable(int fd) {
    auto ended = co_await platform::runtime::wait_until_readable(fd);
    if (!ended) co_return io_failure(ended.error().value());
    co_return Result{};
}

// Stands in for a watcher that has nothing to watch. The token is local and nothing else holds it,
// so this branch cannot win the monitor's `select`; returning at once instead would end the
// monitor as a success.
Task<Result> never_ends() {
    const CancellationToken never;
    co_await never.cancelled();
    co_return Result{};
}

// The one monitor branch that ends in success, which tells a requested stop apart from a change
// under the connection.
Task<Result> until_cancelled(CancellationToken cancel) {
    co_await cancel.cancelled();
    co_return Result{};
}

// Branch 1: every change notification re-checks the network and the
// routing; a change of the local addresses ends it.
Task<Result> watch_network_changes(HomePolicyMonitor& monitor) {
    const bool internet = monitor.policy.mode == home_helper::HomePolicyMode::HomeInternet;
    std::vector<platform::records::IpNetwork> home_routes;
    if (!internet && monitor.policy.routes) home_routes = *monitor.policy.routes;
    for (;;) {
        if (auto changed = co_await wait_for_route_change(*monitor.watch.changes); !changed) co_return changed;
        // The tunnel is up by now, so its index is passed; preflight and activation pass nullopt
        // because they take their snapshots before the tunnel is made.
        auto collecting = routes::collect_home_network_snapshot(monitor.interface_index, monitor.tools.resolvectl);
        auto snapshot = co_await std::move(collecting);
        if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
        if (auto fits = home_helper::check_routes_against_current_network(
                monitor.policy, routes::current_network_of(*snapshot, monitor.relays));
            !fits)
            co_return fits;
        Result routing;
        if (internet) {
            // The job holds its own reference to the lease, and the one below its own copy of the
            // routes, so neither reads `monitor` from a pool thread.
            auto job1 = platform::runtime::spawn_blocking(
                [lease = monitor.policy_routing] { return verify_policy_routes_worker(*lease); });
            routing = co_await join_step(job1, routes::kPolicyRoutingWorkerFailedText);
        } else {
            auto job2 = platform::runtime::spawn_blocking([home_routes, index = monitor.interface_index] {
                return routes::verify_home_routes(home_routes, index);
            });
            routing = co_await join_step(job2, routes::kRouteVerificationWorkerFailedText);
        }
        if (!routing) co_return routing;
        // Compared last, so a policy conflict or a lost route is reported with its own error
        // first. Only addresses count here: a routing change that passed the checks above leaves
        // the loop running, while a new DHCP address ends it even if the routes are intact.
        if (snapshot->inventory.addresses != monitor.watch.snapshot.inventory.addresses)
            co_return err_current_network_changed();
    }
}

// Branch 2: the guardian's end.
Task<Result> watch_guardian(HomePolicyMonitor& monitor) {
    if (!monitor.watch.guardian) co_return co_await never_ends();
    auto ended = co_await wait_readable(monitor.watch.guardian->get());
    // A failed wait says nothing about the process, so its end is logged only after a successful
    // one. The logging must come before the reset below, because it reads the end from the same
    // descriptor.
    if (ended) {
        // An exit status of 0 means the guardian saw its socket end, a signal
        // that something outside killed it.
        KLOG_WARN(kLogTarget, "Home route lifetime guardian ended while its connection ran",
                  platform::logging::field("end", route_guardian_end_text(monitor.watch.guardian->get())));
    }
    monitor.watch.guardian.reset();
    if (!ended) co_return ended;
    co_return route_failure(kGuardianStoppedText);
}

// Branch 3: anything systemd-resolved's watch reports, or its end.
Task<Result> read_resolver(const resolver::ResolverMonitor& resolver) {
    // What the events say does not matter: whatever arrives is treated as a changed network, so
    // this ends in an error even when the read succeeds.
    auto events = co_await resolver::read_resolver_events(resolver);
    if (!events) co_return std::unexpected(std::move(events.error()));
    co_return err_current_network_changed();
}
Task<Result> resolver_exit(int exit) {
    auto ended = co_await wait_readable(exit);
    if (!ended) co_return ended;
    co_return err_current_network_changed();
}
Task<Result> watch_resolver(HomePolicyMonitor& monitor) {
    auto& resolver = monitor.watch.resolver;
    // Both branches borrow from `monitor`, which outlives this select. Each alternative of the
    // variant is a `Result`, so one generic visitor can flatten it.
    auto ended = co_await platform::runtime::select(read_resolver(resolver), resolver_exit(resolver.exit.get()));
    co_return std::visit([](auto& result) { return std::move(result); }, ended);
}

// The stub resolver check of the preflight.
Task<Result> check_stub_resolver(std::filesystem::path resolv_conf) {
    // `canonical` touches the file system, hence the blocking pool, and follows every symbolic
    // link. A resolv.conf linked to /run/systemd/resolve/stub-resolv.conf passes; one linked to
    // /run/systemd/resolve/resolv.conf, or a plain file in /etc, is refused.
    auto job = platform::runtime::spawn_blocking([resolv_conf] {
        std::error_code error;
        auto canonical = std::filesystem::canonical(resolv_conf, error);
        return std::pair{std::move(canonical), error};
    });
    auto joined = co_await job.join();
    if (!joined) {
        co_return std::unexpected(ServiceError{ServiceError::Io{errors::IoError::invalid("background task failed")}});
    }
    const auto& [canonical, error] = *joined;
    // Looked at before the path: after a failure the path is empty and would be reported as the
    // wrong resolver.
    if (error)
        co_return errors::config_error(std::string(kStubResolverUnreadableText) +
                                       errors::to_string(errors::IoError{error, {}}));
    if (canonical != kStubResolvConf) co_return errors::config_error(std::string(kStubResolverRequiredText));
    co_return Result{};
}

// Undoes what an activation made and gives its error.
Task<std::expected<std::unique_ptr<HomeActivationState>, ServiceError>> roll_back(routes::HomeConnectionParts& parts,
                                                                                  const routes::HomeNetworkTools& tools,
                                                                                  ServiceError error) {
    // The result of the undo is dropped, so the caller sees the failure that caused the rollback.
    // `parts` belongs to the activation's state, which must stay alive until this has been
    // awaited.
    static_cast<void>(co_await routes::undo_home_network(parts, tools, routes::UndoKind::Rollback));
    co_return std::unexpected(std::move(error));
}

}  // namespace

Task<std::expected<HomePreflightResult, ServiceError>> preflight_home_policy(std::string tunnel_name,
                                                                             std::filesystem::path journal_folder,
                                                                             const routes::HomeNetworkTools& tools) {
    // The order matters: tunnel, recorded policy and policy routing are dealt with before the
    // snapshot below, so leftovers are not taken for part of the current network. The jobs copy
    // the name, the folder and the recovery steps instead of borrowing them.
    auto job3 = platform::runtime::spawn_blocking([tunnel_name] { return remove_stale_tunnel(tunnel_name); });
    auto stale = co_await join_step(job3, "Home tunnel recovery failed: ");
    if (!stale) co_return std::unexpected(std::move(stale.error()));
    auto job4 = platform::runtime::spawn_blocking(
        [journal_folder, steps = tools.recovery] { return recover_policy_journal(journal_folder, steps); });
    auto recovered = co_await join_step(job4, "Home route recovery failed: ");
    if (!recovered) co_return std::unexpected(std::move(recovered.error()));
    auto job5 = platform::runtime::spawn_blocking(
        [journal_folder, steps = tools.recovery] { return recover_and_check_policy_routing(journal_folder, steps); });
    auto checked = co_await join_step(job5, "Home policy routing preflight failed: ");
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto collecting = routes::collect_home_network_snapshot(std::nullopt, tools.resolvectl);
    auto snapshot = co_await std::move(collecting);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    auto checking = check_stub_resolver(tools.resolv_conf);
    if (auto stub = co_await std::move(checking); !stub) co_return std::unexpected(std::move(stub.error()));
    // A trial of what activation needs later. The subscription is not part of the result and is
    // dropped when this coroutine ends; it shows that systemd-resolved can be watched, so a
    // refusal comes up before anything is set up. The server list below is likewise read only to
    // learn that it can be read.
    auto subscribing = resolver::monitor_resolver(tools.monitor);
    auto subscription = co_await std::move(subscribing);
    if (!subscription)
        co_return errors::config_error(std::string(kResolverWatchRequiredText) +
                                       errors::to_string(subscription.error()));
    auto listing = resolver::read_dns_server_inventory(std::nullopt, tools.resolvectl);
    auto servers = co_await std::move(listing);
    if (!servers) co_return std::unexpected(std::move(servers.error()));
    co_return HomePreflightResult{std::move(journal_folder), std::move(*snapshot)};
}

Task<std::expected<std::unique_ptr<HomeActivationState>, ServiceError>> activate_home_policy(
    HomePreflightResult preflight, home_helper::protocol::HomeActivation activation, std::string tunnel_name,
    const routes::HomeNetworkTools& tools) {
    const auto& policy = activation.policy;
    // 1. and 2. The network is still the one the preflight saw, and the
    // policy fits it.
    auto collecting = routes::collect_home_network_snapshot(std::nullopt, tools.resolvectl);
    auto fresh = co_await std::move(collecting);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    // The whole snapshot is compared, unlike in the monitor's loop, which compares addresses only.
    // Up to the journal step nothing has been made, so these early returns need no rollback.
    if (*fresh != preflight.snapshot) co_return err_current_network_changed();
    if (auto fits = home_helper::check_routes_against_current_network(
            policy, routes::current_network_of(*fresh, activation.relays));
        !fits)
        co_return std::unexpected(std::move(fits.error()));
    // 4. The tunnel's name is free.
    auto job6 = platform::runtime::spawn_blocking([tunnel_name] { return ensure_tunnel_name_free(tunnel_name); });
    // Checked before the journal opens, so a taken name is refused with no journal or guardian to
    // undo.
    auto free = co_await join_step(job6, "Home tunnel recovery failed: ");
    if (!free) co_return std::unexpected(std::move(free.error()));

    // 3. The journal and guardian come before the first change, then this
    // activation's leases that record into the journal.
    auto job7 =
        platform::runtime::spawn_blocking([folder = preflight.journal_folder, program = tools.guardian_program] {
            return routes::open_home_policy_lifetime(folder, program);
        });
    auto lifetime = co_await join_step(job7, routes::kJournalWorkerFailedText);
    if (!lifetime) co_return std::unexpected(std::move(lifetime.error()));
    auto state = std::make_unique<HomeActivationState>();
    state->policy = policy;
    auto& parts = state->connection.parts;
    parts.lifetime = std::move(*lifetime);
    parts.route_lease = std::make_shared<route::RouteLease>(parts.lifetime->journal);
    parts.policy_routing = std::make_shared<NativeRouteLease>();

    // 5. The tunnel, recorded by name first.
    tools.observe("tunnel");
    // Recording and creating share one job, in this order: if the process dies between the two,
    // the journal names a tunnel that may not exist, whereas the reverse order could leave a
    // tunnel that no record mentions. If recording fails, nothing is created.
    auto tunnel_job =
        platform::runtime::spawn_blocking([journal = parts.lifetime->journal, tunnel_name,
                                           activation]() -> std::expected<tun::HomeTunnelDevice, ServiceError> {
            if (auto recorded = record_tunnel(*journal, tunnel_name); !recorded)
                return std::unexpected(std::move(recorded.error()));
            return tun::create_home_tunnel(tunnel_name, activation.mtu, activation.tunnel_ipv6, activation.tunnel_ipv4);
        });
    auto tunnel = co_await join_step(tunnel_job, "Home tunnel creation failed: ");
    if (!tunnel) {
        auto undo = roll_back(parts, tools, std::move(tunnel.error()));
        co_return co_await std::move(undo);
    }
    parts.tunnel.emplace(std::move(*tunnel));
    const std::uint32_t index = parts.tunnel->interface_index;

    // 6. The DNS guard, unless the connection keeps the current network's DNS.
    if (policy.dns_kind != home_helper::HomeDnsKind::CurrentNetwork) {
        tools.observe("DNS guard");
        // Mark first, then install, as for the tunnel. The guard goes in before routes and link
        // DNS, so when those change, DNS that would leave the machine other than through the
        // tunnel to the policy's servers is already dropped.
        auto guard_job = platform::runtime::spawn_blocking(
            [journal = parts.lifetime->journal, index,
             servers = policy.virtual_dns_endpoints]() -> std::expected<OwnedFd, ServiceError> {
                if (auto recorded = record_dns_guard(*journal, index); !recorded)
                    return std::unexpected(std::move(recorded.error()));
                return firewall::install_dns_firewall(index, servers);
            });
        auto guard = co_await join_step(guard_job, "Home DNS guard worker failed: ");
        if (!guard) {
            auto undo = roll_back(parts, tools, std::move(guard.error()));
            co_return co_await std::move(undo);
        }
        // The table is tied to this socket, so closing the descriptor takes the rules away.
        parts.dns_guard.emplace(std::move(*guard));
    }

    // 7. Routes, policy routing and link DNS.
    routes::HomeNetworkRequest request{
        policy,        activation.relays, index, parts.tunnel->interface_name, parts.route_lease, parts.policy_routing,
        parts.lifetime};
    auto watch = co_await routes::apply_home_network(request, tools);
    if (!watch) {
        auto undo = roll_back(parts, tools, std::move(watch.error()));
        co_return co_await std::move(undo);
    }

    // 8. The monitor.
    HomePolicyMonitor monitor{std::move(*watch), policy, activation.relays, index, parts.policy_routing, tools};
    // The monitor has its own copy of the tools and runs on after this call has returned, so that
    // copy lets go of the caller's observer.
    monitor.tools.observer = nullptr;
    state->connection.monitor.emplace(
        platform::runtime::spawn(monitor_home_policy(std::move(monitor), state->connection.monitor_cancel)));
    co_return state;
}

Task<Result> monitor_home_policy(HomePolicyMonitor monitor, CancellationToken cancel) {
    // `monitor` is taken by value and lives in this coroutine's frame, because the three watchers
    // only hold references to it. They end only in errors, so a success from here means `cancel`
    // fired.
    auto ended = co_await platform::runtime::select(until_cancelled(cancel), watch_network_changes(monitor),
                                                    watch_guardian(monitor), watch_resolver(monitor));
    // The watchers close with `monitor` when this returns.
    co_return std::visit([](auto& result) { return std::move(result); }, ended);
}

}  // namespace korvane::mesh_vpn::native_home::linux::activation
