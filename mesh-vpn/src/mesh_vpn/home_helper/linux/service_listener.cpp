/*
 * Runs the service from start-up to drained shutdown. serve_listener prepares the directory, lets
 * recover_at_start undo the recorded state, and only then opens the socket, so no client is served
 * on top of leftovers. Its loop takes one event at a time from next_listener_event and turns each
 * accepted connection into a task or drops it. The shutdown token links the parts: the signal
 * watcher cancels it, the loop stops on it, and admitted connections hold a child of it.
 */
#include "mesh_vpn/home_helper/linux/service_listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <string>
#include <utility>

#include "mesh_vpn/home_helper/linux/caller_admission.hpp"
#include "mesh_vpn/home_helper/linux/recovery_steps.hpp"
#include "mesh_vpn/home_helper/linux/runtime_directory.hpp"
#include "mesh_vpn/home_helper/protocol/helper_failure.hpp"
#include "mesh_vpn/home_helper/records/helper_socket.hpp"
#include "mesh_vpn/home_helper/server/helper_replies.hpp"
#include "mesh_vpn/native_home/linux/policy_journal.hpp"
#include "mesh_vpn/native_home/linux/policy_routes.hpp"
#include "mesh_vpn/tun/tunnel_values.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/detail/cancel_check.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::home_helper::linux {

namespace {

using errors::IoError;
using errors::ServiceError;
using platform::io::OwnedFd;
using platform::runtime::CancellationToken;
using platform::runtime::Clock;
using platform::runtime::Task;
using platform::runtime::TaskSet;

namespace logging = platform::logging;
namespace runtime = platform::runtime;

constexpr std::string_view kTarget = "mesh_vpn::home_helper::linux";

using Result = std::expected<void, ServiceError>;

std::unexpected<ServiceError> io_failure(int number) {
    return std::unexpected(ServiceError{ServiceError::Io{IoError::from_errno(number)}});
}

std::unexpected<ServiceError> state_failure(std::string text) {
    return std::unexpected(ServiceError{ServiceError::State{std::move(text)}});
}

// Recognises the busy lock by the exact text of a Route error. recover_at_start tries again for
// this error alone, so a different wording would turn a short wait into a failed start.
bool lock_held_elsewhere(const ServiceError& error) {
    const auto* route = std::get_if<ServiceError::Route>(&error.kind);
    return route != nullptr && route->text == native_home::linux::kPolicyLifetimeActiveText;
}

// Whether a service accepts connections on the socket at `path`: a socket
// nobody listens on refuses the connection. A successful probe connection
// is closed at once.
std::expected<bool, ServiceError> socket_has_listener(const std::filesystem::path& path) {
    // Non-blocking, so that a listener with a full backlog cannot stall the start; connect reports
    // EAGAIN instead.
    const OwnedFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) return io_failure(errno);
    auto address = records::unix_socket_address(path.native());
    if (!address) return io_failure(address.error());
    if (::connect(probe.get(), address->get(), address->length) == 0) return true;
    switch (errno) {
        case EAGAIN:  // a full backlog: someone listens
        case EINPROGRESS: return true;
        // With ECONNREFUSED the file is left over from a socket nobody serves; with ENOENT it
        // vanished after the caller's lstat. Either way the path can be taken.
        case ECONNREFUSED:
        case ENOENT: return false;
        case EPROTOTYPE:  // a socket of another type
            return state_failure(std::string(kSocketPathOccupiedText));
        default: return io_failure(errno);
    }
}

// The path check of check_service_paths.
Result free_socket_path(const std::filesystem::path& path) {
    struct stat seen {};
    // A missing path is an ordinary first start. lstat looks at a symbolic link itself, so even a
    // link to a socket counts as occupied and is not removed.
    if (::lstat(path.c_str(), &seen) != 0) return errno == ENOENT ? Result{} : io_failure(errno);
    if (!S_ISSOCK(seen.st_mode)) return state_failure(std::string(kSocketPathOccupiedText));
    auto live = socket_has_listener(path);
    if (!live) return std::unexpected(std::move(live.error()));
    if (*live) return state_failure(std::string(kServiceAlreadyRunningText));
    // The file may disappear between the probe and this call; ENOENT is then the wanted result.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_failure(errno);
    return {};
}

// Waits for a connection and accepts it with its peer's credentials.
Task<std::variant<AcceptedConnection, AcceptFailure>> accept_connection(asio::posix::stream_descriptor& listener,
                                                                        Clock& clock, runtime::Instant not_before) {
    // The pause is part of this branch, so a shutdown or an ended task can still win the select
    // while it lasts.
    if (clock.now() < not_before) co_await clock.sleep_until(not_before);
    for (;;) {
        co_await listener.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
        // Woken just as another branch won: leave the connection queued.
        auto state = co_await asio::this_coro::cancellation_state;
        if (runtime::detail::stop_requested(state)) runtime::detail::throw_cancelled();
        OwnedFd socket(::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!socket) {
            // Readiness is only a hint: the connection may be gone by the time it is accepted.
            // Waiting again avoids reporting a failure that did not happen.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            // An error such as EMFILE leaves the connection queued and the listener readable, so
            // without the pause the loop would spin on the same failure.
            co_return AcceptFailure{IoError::from_errno(errno), true};
        }
        ucred peer{};
        socklen_t size = sizeof(peer);
        // No pause from here on: the connection has left the queue and closes with `socket`, so
        // the next accept cannot meet it again.
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
            co_return AcceptFailure{IoError::from_errno(errno), false};
        }
        if (peer.pid == 0) co_return AcceptFailure{IoError::invalid(std::string(kPeerWithoutProcessText)), false};
        co_return AcceptedConnection{std::move(socket), peer.uid};
    }
}

// Waits until a connection task ends; with none, until cancelled.
Task<void> connection_task_ended(TaskSet<void>& tasks) {
    // On an empty set join_next has nothing to wait for and yields an empty result, as the drain
    // loop in serve_listener relies on. This branch would then win the select over and over, so it
    // waits on a token that nobody cancels.
    if (tasks.empty()) {
        const CancellationToken never;
        co_await never.cancelled();
        co_return;
    }
    static_cast<void>(co_await tasks.join_next());
}

}  // namespace

ServicePaths ServicePaths::system() {
    return ServicePaths{std::string(records::kHelperRuntimeDirectory),
                        std::string(native_home::linux::kPolicyJournalFolder), std::string(records::kHelperSocketPath)};
}

std::expected<asio::posix::stream_descriptor, ServiceError> check_service_paths(
    const std::filesystem::path& socket_path) {
    if (auto freed = free_socket_path(socket_path); !freed) return std::unexpected(std::move(freed.error()));
    OwnedFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return io_failure(errno);
    auto address = records::unix_socket_address(socket_path.native());
    if (!address) return io_failure(address.error());
    // Binding creates the socket file, which is why the path had to be freed first: a file still
    // there makes bind fail with EADDRINUSE.
    if (::bind(socket.get(), address->get(), address->length) != 0) return io_failure(errno);
    // Set after binding, so that the umask does not narrow it.
    if (::chmod(socket_path.c_str(), kHelperSocketMode) != 0) return io_failure(errno);
    if (::listen(socket.get(), kListenBacklog) != 0) return io_failure(errno);
    asio::posix::stream_descriptor listener(runtime::Handle::current().executor());
    asio::error_code error;
    // The descriptor has two possible owners here. If assign fails, `socket` still closes it;
    // after success it must be released, or it would be closed twice.
    listener.assign(socket.get(), error);
    if (error) return io_failure(error.value());
    socket.release();
    return listener;
}

// The set arrives as a shared pointer because serve_listener drops its own reference after
// spawning this task, which leaves the signal registrations to live only as long as the watcher
// needs them.
Task<void> watch_shutdown_signals(CancellationToken shutdown, std::shared_ptr<asio::signal_set> signals) {
    asio::error_code error;
    signals->add(SIGINT, error);
    if (!error) co_await signals->async_wait(asio::use_awaitable);
    shutdown.cancel();
}

Task<ListenerEvent> next_listener_event(const CancellationToken& shutdown, TaskSet<void>& tasks,
                                        asio::posix::stream_descriptor& listener, Clock& clock,
                                        runtime::Instant accept_not_before) {
    auto ready = co_await runtime::select(shutdown.cancelled(), connection_task_ended(tasks),
                                          accept_connection(listener, clock, accept_not_before));
    // The index is the position of the winning branch in the select call above, so the cases must
    // be changed together with its arguments.
    switch (ready.index()) {
        case 0: co_return ListenerShutdown{};
        case 1: co_return ListenerTaskEnded{};
        default: break;
    }
    auto accepted = std::move(std::get<2>(ready));
    if (auto* connection = std::get_if<AcceptedConnection>(&accepted)) co_return std::move(*connection);
    co_return std::move(std::get<AcceptFailure>(accepted));
}

Task<Result> recover_at_start(std::filesystem::path folder, std::shared_ptr<Clock> clock) {
    // The deadline is fixed once, before the first attempt. With a 10 s wait and 100 ms between
    // attempts, about 100 tries fit at most.
    const auto give_up = clock->now() + kRecoveryLockWait;
    for (;;) {
        auto job = runtime::spawn_blocking(
            [folder] { return native_home::linux::recover_policy_journal(folder, service_recovery_steps()); });
        auto joined = co_await job.join();
        // This is the blocking job itself failing, not recovery reporting an error; the latter is
        // inside `*joined` and is passed on unchanged below.
        if (!joined) co_return state_failure(std::string(kRecoveryFailedText) + joined.error().message());
        // Ends on success, on an error other than the busy lock, or at the deadline. The time is
        // tested after the attempt, so at least one is always made, and on giving up the caller
        // receives the lock error itself.
        if (*joined || !lock_held_elsewhere(joined->error()) || clock->now() >= give_up) co_return std::move(*joined);
        co_await clock->sleep(kRecoveryLockRetry);
    }
}

Task<Result> serve_listener(ServicePaths paths, std::shared_ptr<Clock> clock, CancellationToken shutdown,
                            std::shared_ptr<server::HomeNetworkBackend> backend) {
    if (auto prepared = ensure_runtime_directory(paths.runtime_directory); !prepared) co_return prepared;
    if (auto recovered = co_await recover_at_start(paths.journal_folder, clock); !recovered) co_return recovered;
    auto listener = check_service_paths(paths.socket_path);
    if (!listener) co_return std::unexpected(std::move(listener.error()));
    auto shared = server::new_service_shared_state(
        server::HomeServiceContext{paths.journal_folder, std::string(tun::kHomeTunnelName)}, std::move(backend), clock);

    auto signals = std::make_shared<asio::signal_set>(runtime::Handle::current().executor());
    asio::error_code error;
    // SIGTERM is added before the watcher is spawned, so one that arrives before the watcher first
    // runs is queued in the set. Failing to add it refuses the start.
    signals->add(SIGTERM, error);
    if (error) co_return io_failure(error.value());
    auto watcher = runtime::spawn(watch_shutdown_signals(shutdown, signals));
    signals.reset();
    KLOG_INFO(kTarget, "Korvane VPN service ready");

    TaskSet<void> tasks;
    auto limits = new_admission_limits();
    // After a failed accept, the next one waits (a task that ends meanwhile
    // does not shorten the pause).
    runtime::Instant accept_not_before = clock->now();
    for (;;) {
        auto event = co_await next_listener_event(shutdown, tasks, *listener, *clock, accept_not_before);
        if (std::holds_alternative<ListenerShutdown>(event)) break;
        if (auto* failure = std::get_if<AcceptFailure>(&event)) {
            KLOG_WARN(kTarget, "Korvane VPN service accept failed",
                      logging::field("error", errors::to_string(failure->error)));
            if (failure->pause_after) accept_not_before = clock->now() + kAcceptRetryDelay;
            continue;
        }
        auto* accepted = std::get_if<AcceptedConnection>(&event);
        // A ended task lands here. It needs no handling, because join_next has already taken its
        // result out of the set.
        if (accepted == nullptr) continue;
        auto socket = records::adopt_helper_socket(std::move(accepted->socket));
        // A socket that cannot be adopted costs only this connection; the service goes on
        // accepting.
        if (!socket) continue;
        auto decision = reserve_admission(limits, accepted->uid);
        if (auto* admit = std::get_if<AdmitForChecking>(&decision)) {
            // The child token carries a shutdown into the connection's task, so that the drain
            // below need not wait for the client to leave. The reservation in `pending` moves
            // along with the task.
            tasks.spawn(
                admit_connection(std::move(*socket), std::move(admit->pending), shared, shutdown.child_token()));
        } else if (auto* refuse = std::get_if<RefuseWithReply>(&decision)) {
            tasks.spawn(refuse_pending_connection(std::move(*socket), std::move(refuse->refusal), clock));
        }  // else the socket closes here without a reply
    }

    // Draining: no task is aborted; each ends on its own.
    for (;;) {
        // An empty result means that no task is left. Nothing is accepted any more, so the set can
        // only shrink.
        auto ended = co_await tasks.join_next();
        if (!ended) break;
    }
    // After a shutdown that no signal caused, the watcher is still waiting for one. It is aborted
    // and joined so that it does not outlive the service.
    watcher.abort();
    static_cast<void>(co_await watcher.join());
    co_return Result{};
}

}  // namespace korvane::mesh_vpn::home_helper::linux
