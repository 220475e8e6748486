/*
 * Starts helper programs with posix_spawn and gives the caller their output as non-blocking pipe
 * ends. Both start functions end in the same spawn path; the simpler one first merges its settings
 * into the inherited environment. A started child leads its own process group, which stop() relies
 * on to kill it together with its descendants in that group. Watched turns readability of a
 * descriptor into a notification, one wait at a time, so it must be armed again after each wake.
 */
#include "mesh_vpn/native_home/linux/resolver/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/runtime/runtime.hpp"

extern char** environ;

namespace korvane::mesh_vpn::native_home::linux::resolver {

namespace {

// Closes both ends of the pipes that were made, unless handed on.
struct PipePair {
    std::array<int, 2> ends{-1, -1};
    ~PipePair() {
        for (int& end : ends)
            if (end >= 0) ::close(end);
    }
    // Leaves -1 behind, so the destructor skips an end that has a new owner.
    int take(int which) { return std::exchange(ends[static_cast<std::size_t>(which)], -1); }
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Keeps the equals sign: "LANG=C" gives "LANG=", which does not match "LANGUAGE=en". Each setting
// must contain one, since otherwise the name is empty and matches every variable.
std::string_view setting_name(std::string_view setting) {
    return setting.substr(0, setting.find('=') + 1);
}

// The inherited environment with the variables of `settings` replaced.
std::vector<std::string> child_environment(const std::vector<std::string>& settings) {
    std::vector<std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        bool replaced = false;
        for (const auto& setting : settings)
            replaced = replaced || variable.starts_with(setting_name(setting));
        if (!replaced) variables.emplace_back(variable);
    }
    variables.insert(variables.end(), settings.begin(), settings.end());
    return variables;
}

// The pointers borrow from `texts`, which must stay alive and unchanged while the list is used.
// The final null ends the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    list.reserve(texts.size() + 1);
    for (auto& text : texts)
        list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

}  // namespace

Watched::Watched(int fd, platform::runtime::Notify wake)
    : descriptor_(platform::runtime::Handle::current().executor(), fd), wake_(std::move(wake)) {}

void Watched::close() {
    asio::error_code ignored;
    descriptor_.close(ignored);
}

void Watched::arm() {
    // The exchange lets one wait be outstanding; further calls return until its handler has run.
    if (!descriptor_.is_open() || armed_->exchange(true)) return;
    descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                           [armed = armed_, wake = wake_](const asio::error_code&) mutable {
                               // Cleared before the notification so that the woken side can arm
                               // again. The handler ignores the error code, so a wait cancelled by
                               // close() also wakes the waiter, and it holds its own copies
                               // because it may run after this object is gone.
                               armed->store(false);
                               wake.notify_one();
                           });
}

void ChildProcess::stop() noexcept {
    // With pid 0 the kill below would hit the caller's own group, and after reaping the number may
    // belong to another process.
    if (pid <= 0 || reaped) return;
    ::kill(-pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    reaped = true;
}

std::expected<ChildProcess, StartFailure> start_child(const std::string& program,
                                                      const std::vector<std::string>& arguments,
                                                      const std::vector<std::string>& settings) {
    return start_isolated_child(program, arguments, ChildSetup{child_environment(settings), false});
}

std::expected<ChildProcess, StartFailure> start_isolated_child(const std::string& program,
                                                               const std::vector<std::string>& arguments,
                                                               const ChildSetup& setup) {
    PipePair out;
    PipePair err;
    if (::pipe2(out.ends.data(), O_CLOEXEC) != 0) return std::unexpected(StartFailure{false, errno});
    if (!setup.errors_to_null && ::pipe2(err.ends.data(), O_CLOEXEC) != 0) {
        return std::unexpected(StartFailure{false, errno});
    }
    // Only the parent's read ends become non-blocking; the child's writes still block on a full
    // pipe. An unused error pipe is -1 and is skipped.
    for (int fd : {out.ends[0], err.ends[0]})
        if (fd >= 0 && ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return std::unexpected(StartFailure{false, errno});

    SpawnSetup spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicate loses close-on-exec, while the original pipe ends close when the program
    // starts.
    posix_spawn_file_actions_adddup2(&spawn.actions, out.ends[1], STDOUT_FILENO);
    if (setup.errors_to_null) {
        posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&spawn.actions, err.ends[1], STDERR_FILENO);
    }
    // Blocked and ignored signals survive exec, so the child gets an empty mask and default
    // handling instead of the parent's.
    sigset_t none;
    sigset_t every;
    sigemptyset(&none);
    sigfillset(&every);
    posix_spawnattr_setsigmask(&spawn.attributes, &none);
    posix_spawnattr_setsigdefault(&spawn.attributes, &every);
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = setup.environment;
    auto argv = pointers(argv_texts);
    auto envp = pointers(environment);
    pid_t pid = -1;
    const int failed =
        ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv.data(), envp.data());
    // posix_spawn returns the error number instead of setting errno; `true` marks a failed spawn,
    // `false` a failed pipe setup.
    if (failed != 0) return std::unexpected(StartFailure{true, failed});
    ChildProcess child;
    child.pid = pid;
    // The write ends stay with the PipePairs and close on return, otherwise the reader would never
    // see end of file.
    child.out.reset(out.take(0));
    if (!setup.errors_to_null) child.err.reset(err.take(0));
    return child;
}

// Call it before the child is reaped, while the pid still names it. The descriptor becomes
// readable when the process exits.
std::expected<platform::io::OwnedFd, int> open_exit_descriptor(pid_t pid) {
    // Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.
    platform::io::OwnedFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!exit_fd) return std::unexpected(errno);
    return exit_fd;
}

}  // namespace korvane::mesh_vpn::native_home::linux::resolver
