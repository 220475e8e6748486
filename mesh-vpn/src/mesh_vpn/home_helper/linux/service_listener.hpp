// The Korvane VPN service's listener: the whole life of the service once its
// runtime runs. It prepares the runtime directory, undoes what an earlier run
// recorded in the recovery journal, opens the helper socket, arms SIGINT and
// SIGTERM, then accepts connections until told to stop, and on shutdown waits
// for every connection task before it returns. For korvane-vpn-helper's
// service mode; tests pass their own paths, clock and shutdown token.
#pragma once

#include <sys/types.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <variant>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/server/home_network_backend.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/task_set.hpp"

namespace korvane::mesh_vpn::home_helper::linux {

// The listen backlog of the helper socket.
inline constexpr int kListenBacklog = 16;
// The mode of the helper socket: every local user may connect; admission
// decides who is served.
inline constexpr mode_t kHelperSocketMode = 0666;
// The pause after a failed accept (such as when descriptors run out).
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// How long start-up recovery waits for a journal lock another process holds
// (a guardian still cleaning up after a crashed service), and how often it
// tries again meanwhile.
inline constexpr std::chrono::seconds kRecoveryLockWait{10};
inline constexpr std::chrono::milliseconds kRecoveryLockRetry{100};

inline constexpr std::string_view kSocketPathOccupiedText = "The Korvane VPN service socket path is occupied";
// A service answers on the socket path already.
inline constexpr std::string_view kServiceAlreadyRunningText =
    "Another Korvane VPN service is already listening on the service socket";
// Followed by the failed recovery task's description.
inline constexpr std::string_view kRecoveryFailedText = "Home network recovery failed: ";
// The warning's error for a peer whose process is not visible to the service
// (it runs in another PID namespace).
inline constexpr std::string_view kPeerWithoutProcessText = "peer credentials carry no process";

// Where the service keeps its files.
struct ServicePaths {
    std::filesystem::path runtime_directory;
    std::filesystem::path journal_folder;
    std::filesystem::path socket_path;

    // /run/korvane-vpn, its native-policy journal folder and the helper socket
    // korvane-host connects to.
    static ServicePaths system();
};

// The service until an orderly shutdown (success) or a start-up failure.
// SIGINT or SIGTERM cancel `shutdown`; cancelling it otherwise stops the
// service the same way. `clock` times the accept pause, the start-up
// recovery's wait for the journal lock, admission and the sessions;
// `backend` does the network work of the sessions' Home connections.
platform::runtime::Task<std::expected<void, errors::ServiceError>> serve_listener(
    ServicePaths paths, std::shared_ptr<platform::runtime::Clock> clock, platform::runtime::CancellationToken shutdown,
    std::shared_ptr<server::HomeNetworkBackend> backend);

// Start-up recovery: undoes what the journal under `folder` records, on the
// blocking pool, trying again while another holder has the lock until
// kRecoveryLockWait has passed.
platform::runtime::Task<std::expected<void, errors::ServiceError>> recover_at_start(
    std::filesystem::path folder, std::shared_ptr<platform::runtime::Clock> clock);

// Frees the socket path (a socket nobody listens on is removed; a live
// service or any other file refuses the start) and opens the listening
// socket: non-blocking, close-on-exec, mode kHelperSocketMode, backlog
// kListenBacklog, registered with the calling runtime's reactor. A failure
// after the path check closes the socket and keeps the socket file.
std::expected<asio::posix::stream_descriptor, errors::ServiceError> check_service_paths(
    const std::filesystem::path& socket_path);

// The signal task: adds SIGINT to `signals` (which holds SIGTERM) and
// cancels `shutdown` on the first signal, or at once when SIGINT cannot be
// added.
platform::runtime::Task<void> watch_shutdown_signals(platform::runtime::CancellationToken shutdown,
                                                     std::shared_ptr<asio::signal_set> signals);

// What one pass of the accept loop waits for.
struct ListenerShutdown {};
struct ListenerTaskEnded {};
struct AcceptedConnection {
    platform::io::OwnedFd socket;
    uid_t uid = 0;
};
// An accept (`pause_after`) or credential read that failed; the connection,
// if one was taken, is closed.
struct AcceptFailure {
    errors::IoError error;
    bool pause_after = false;
};
using ListenerEvent = std::variant<ListenerShutdown, ListenerTaskEnded, AcceptedConnection, AcceptFailure>;

// One wait of the accept loop, first ready wins in this order: shutdown, a
// connection task ended (its result is discarded), a connection (accepted
// no earlier than `accept_not_before` on `clock`).
platform::runtime::Task<ListenerEvent> next_listener_event(const platform::runtime::CancellationToken& shutdown,
                                                           platform::runtime::TaskSet<void>& tasks,
                                                           asio::posix::stream_descriptor& listener,
                                                           platform::runtime::Clock& clock,
                                                           platform::runtime::Instant accept_not_before);

}  // namespace korvane::mesh_vpn::home_helper::linux
