/*
 * Runs both ends of a helper process that undoes recorded route changes when its parent lets go of
 * it. The service end spawns the helper with the journal lock as standard input and a socket as
 * standard output, then blocks until a readiness line arrives. Afterwards the socket carries no
 * data: shutting down its writing side, or the service dying, gives the helper end of stream, and
 * it recovers the journal once more and exits. The service takes exit status 0 as the
 * acknowledgement and kills a helper that overruns its wait. The handle's finished flag ensures
 * that a reaped process is not signalled or waited for again.
 */
#include "mesh_vpn/native_home/linux/route_guardian.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>

#include "mesh_vpn/native_home/linux/system_failure.hpp"
#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::native_home::linux {
namespace {

using errors::ServiceError;
using platform::io::OwnedFd;
using Result = std::expected<void, ServiceError>;

constexpr std::string_view kLogTarget = "mesh_vpn::native_home::linux::policy_guardian";
// PIDFD_NONBLOCK of <linux/pidfd.h>, which clashes with <fcntl.h>.
constexpr unsigned kPidfdNonblock = O_NONBLOCK;

std::unexpected<ServiceError> guardian_failed() {
    return route_failure(kRouteGuardianFailedText);
}

// Waits without a time limit, so it is called only after the process has exited or been sent
// SIGKILL. On failure errno still holds waitpid's error for the caller.
int reap(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

std::expected<std::string, ServiceError> own_executable() {
    std::array<char, 4096> path{};
    const auto length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length < 0) return io_failure(errno);
    // readlink writes no terminator, so the string is built from the returned length.
    return std::string(path.data(), static_cast<std::size_t>(length));
}

// Splits the time into whole seconds and the rest: 1,500,000 microseconds become 1 s and 500,000
// us. A zero value would switch the time-out off, so callers pass at least one microsecond.
Result set_receive_timeout(int fd, std::chrono::microseconds timeout) {
    timeval value{static_cast<time_t>(timeout.count() / 1'000'000),
                  static_cast<suseconds_t>(timeout.count() % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value)) != 0) return io_failure(errno);
    return {};
}

// Reads lines until one ends with the token, within the deadline and the
// byte limit.
Result await_readiness(int socket, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    // Reading one byte at a time stops exactly at the newline and makes the loop count the byte
    // limit. An interrupted receive also uses up one round.
    for (std::size_t read = 0; read < kMaxRouteGuardianReadyBytes; ++read) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        // Less than a microsecond would round to zero, which the socket takes as waiting forever.
        if (left < std::chrono::microseconds(1)) return guardian_failed();
        if (auto set = set_receive_timeout(socket, left); !set) return set;
        char byte = 0;
        const auto got = ::recv(socket, &byte, 1, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // The receive time-out is the deadline passing.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return guardian_failed();
            return io_failure(errno);
        }
        // End of stream: the guardian closed its end or exited before reporting.
        if (got == 0) return guardian_failed();
        if (byte != '\n') {
            line.push_back(byte);
            continue;
        }
        // Only the end of the line is compared, so text printed before the token on the same line
        // is tolerated, and lines without the token are skipped.
        if (line.ends_with(kRouteGuardianReadyToken)) return {};
        line.clear();
    }
    return guardian_failed();
}

}  // namespace

// The source is left with finished set and no pid, so its destructor does nothing and just one
// handle ends the process.
RouteGuardian::RouteGuardian(RouteGuardian&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      pidfd(std::move(other.pidfd)),
      socket(std::move(other.socket)),
      finished(std::exchange(other.finished, true)) {}

RouteGuardian& RouteGuardian::operator=(RouteGuardian&& other) noexcept {
    if (this != &other) {
        // The guardian held so far is ended first, since overwriting its pid would leave it
        // unreaped. This can block for the finish wait.
        drop_route_guardian(*this);
        pid = std::exchange(other.pid, -1);
        pidfd = std::move(other.pidfd);
        socket = std::move(other.socket);
        finished = std::exchange(other.finished, true);
    }
    return *this;
}

RouteGuardian::~RouteGuardian() {
    drop_route_guardian(*this);
}

std::expected<RouteGuardian, ServiceError> spawn_route_guardian(const PolicyJournal& journal) {
    auto program = own_executable();
    if (!program) return std::unexpected(std::move(program.error()));
    return spawn_route_guardian_program(journal, *program, {std::string(kRouteGuardianFlag)});
}

std::expected<RouteGuardian, ServiceError> spawn_route_guardian_program(const PolicyJournal& journal,
                                                                        const std::string& program,
                                                                        const std::vector<std::string>& arguments) {
    // Taken before the spawn, so starting the process counts against the readiness deadline too.
    const auto started = std::chrono::steady_clock::now();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return io_failure(errno);
    OwnedFd service_end(pair[0]);
    OwnedFd guardian_end(pair[1]);
    if (auto set = set_receive_timeout(service_end.get(), kRouteGuardianReadyDeadline); !set)
        return std::unexpected(std::move(set.error()));
    // Numbering from 3 keeps the copy clear of descriptors 0 and 1, which the dup2 actions replace
    // in the child.
    OwnedFd lock(::fcntl(journal.lock.get(), F_DUPFD_CLOEXEC, 3));
    if (!lock) return io_failure(errno);

    // A fixed argument vector, no shell; standard input the lock, standard
    // output the socket (dup2 clears close-on-exec on the copies).
    posix_spawn_file_actions_t actions;
    if (const int error = ::posix_spawn_file_actions_init(&actions); error != 0) return io_failure(error);
    ::posix_spawn_file_actions_adddup2(&actions, lock.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, guardian_end.get(), STDOUT_FILENO);
    // Nothing else the service holds (a descriptor it opened without
    // close-on-exec, or one its own parent left it) reaches the guardian.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char locale[] = "LC_ALL=C";
    // The child gets this single variable and nothing of the service's own environment.
    char* environment[] = {locale, nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environment);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return io_failure(spawned);
    lock.reset();
    // While the service held this end open, a guardian that exited early would not show up as end
    // of stream, and the readiness wait would run to its deadline.
    guardian_end.reset();

    // The child has not been waited for yet, so even if it has already exited its pid cannot have
    // been reused.
    OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, kPidfdNonblock)));
    if (!pidfd) {
        // Saved first, because kill and waitpid can overwrite errno.
        const int error = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        reap(pid, status);
        return io_failure(error);
    }
    RouteGuardian guardian;
    guardian.pid = pid;
    guardian.pidfd = std::move(pidfd);
    guardian.socket = std::move(service_end);
    guardian.finished = false;
    // A failure from here on releases the guardian, which finishes it.
    if (auto ready = await_readiness(guardian.socket.get(), started + kRouteGuardianReadyDeadline); !ready)
        return std::unexpected(std::move(ready.error()));
    // The readiness line may still be read from a guardian that exited right after writing it.
    if (auto alive = check_route_guardian_alive(guardian.pidfd.get()); !alive)
        return std::unexpected(std::move(alive.error()));
    return guardian;
}

// A pidfd polls readable once its process has exited; the zero time-out makes this a check that
// does not wait.
Result check_route_guardian_alive(int pidfd) {
    pollfd exited{pidfd, POLLIN, 0};
    const int ready = ::poll(&exited, 1, 0);
    if (ready < 0) return io_failure(errno);
    if (ready > 0) return guardian_failed();
    return {};
}

std::string route_guardian_end_text(int pidfd) {
    siginfo_t info{};
    // WNOWAIT: the finish step still reaps it.
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return "unknown: " + std::system_category().message(errno);
    // With WNOHANG, waitid succeeds and leaves the pid at zero when the process has not ended,
    // which is why info starts zeroed.
    if (info.si_pid == 0) return "still running";
    switch (info.si_code) {
        case CLD_EXITED: return "exited with status " + std::to_string(info.si_status);
        case CLD_KILLED:
        case CLD_DUMPED: return "killed by signal " + std::to_string(info.si_status);
        default: return "ended with code " + std::to_string(info.si_code);
    }
}

// Shutting down the writing side makes the guardian's read return end of stream, upon which it
// recovers and exits. Success means it exited with status 0 within the wait; a repeated call
// returns success without touching the process.
Result finish_route_guardian(RouteGuardian& guardian) {
    if (guardian.finished) return {};
    ::shutdown(guardian.socket.get(), SHUT_WR);
    pollfd exited{guardian.pidfd.get(), POLLIN, 0};
    int ready = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRouteGuardianFinishWait;
    for (;;) {
        // Recomputed in each round so that signals do not extend the wait. Once the deadline has
        // passed, the clamp to 0 still polls once, where a negative value would wait forever.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = ::poll(&exited, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) break;
    }
    if (ready < 0) return io_failure(errno);
    int status = 0;
    if (ready > 0) {
        if (reap(guardian.pid, status) != 0) return io_failure(errno);
        guardian.finished = true;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        return guardian_failed();
    }
    // The wait ran out. The kill makes the following reap return, but the result is a failure
    // because the cleanup was not acknowledged.
    if (::kill(guardian.pid, SIGKILL) != 0) return io_failure(errno);
    reap(guardian.pid, status);
    guardian.finished = true;
    return guardian_failed();
}

void drop_route_guardian(RouteGuardian& guardian) {
    if (guardian.finished) return;
    if (auto finished = finish_route_guardian(guardian); !finished) {
        KLOG_ERROR(kLogTarget, "Home route guardian ended without acknowledging cleanup",
                   platform::logging::field("error", errors::to_string(finished.error())));
        // Some failures return before the flag is set; setting it here keeps a later drop from
        // trying again.
        guardian.finished = true;
    }
}

Result run_route_guardian() {
    return run_route_guardian_in(kPolicyJournalFolder);
}

// Recovers, reports readiness, blocks on the socket, then recovers again. The journal stays open
// throughout, and a failure before the readiness line ends the process, which the service sees as
// end of stream.
Result run_route_guardian_in(const std::filesystem::path& folder, const RecoverySteps& steps) {
    OwnedFd inherited(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!inherited) return io_failure(errno);
    auto journal = open_policy_journal(folder, std::move(inherited));
    if (!journal) return std::unexpected(std::move(journal.error()));
    OwnedFd socket(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!socket) return io_failure(errno);
    // Runs before the readiness line, so the service goes on only after leftovers of an earlier
    // lifetime are undone.
    if (auto first = recover_recorded_changes(*journal, steps); !first) return first;
    std::string line(kRouteGuardianReadyToken);
    line.push_back('\n');
    // write may take only part of the line, so the loop continues from what was accepted.
    for (std::size_t written = 0; written < line.size();) {
        const auto put = ::write(socket.get(), line.data() + written, line.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return io_failure(errno);
        }
        written += static_cast<std::size_t>(put);
    }
    char byte = 0;
    ssize_t got = 0;
    do {
        got = ::read(socket.get(), &byte, 1);
    } while (got < 0 && errno == EINTR);
    // Kept because the recovery below can change errno. That recovery runs whether the read gave
    // end of stream, a byte or an error.
    const int read_error = errno;
    auto second = recover_recorded_changes(*journal, steps);
    // A read error outranks unexpected input, and both outrank the result of the second recovery.
    if (got < 0) return io_failure(read_error);
    if (got > 0) return errors::protocol_error(std::string(kUnexpectedGuardianInputText));
    return second;
}

}  // namespace korvane::mesh_vpn::native_home::linux
