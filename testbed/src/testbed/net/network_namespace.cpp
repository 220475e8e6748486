/*
 * Creates, configures and deletes named network namespaces by running the `ip` program, and clears
 * away those whose owner has ended. A name carries its maker's process ID, and a set guarded by
 * `made_lock` holds the names made by this process; the sweep that `create` runs first needs both
 * to tell abandoned namespaces from live ones. A name has to be in that set for as long as its
 * namespace exists, so it goes in before the add and comes out after the delete. A
 * NetworkNamespace with an empty name owns nothing.
 */
#include "testbed/net/network_namespace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "testbed/net/initial_namespace.hpp"

extern char** environ;

namespace korvane::testbed::net {

namespace {

constexpr std::string_view kPrefix = "korvane-tb-";
constexpr std::string_view kNamespaceFolder = "/run/netns/";
constexpr const char* kIpProgram = "/bin/ip";  // iproute2, without a search through PATH

// Runs `ip` with `arguments`. Empty on exit status 0; otherwise the command
// line and what `ip` wrote to its standard error, for the test's message.
std::optional<std::string> run_ip(const std::vector<std::string>& arguments) {
    std::string command = kIpProgram;
    // posix_spawn wants pointers to mutable characters, hence the copies. argv points into
    // `copies` and `program`, so neither may change or go before the spawn.
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    std::string program = kIpProgram;
    argv.push_back(program.data());
    for (auto& argument : copies) {
        argv.push_back(argument.data());
        command += " " + argument;
    }
    argv.push_back(nullptr);
    int pipe_ends[2];
    // Both ends close on exec, while the copy that dup2 puts on the child's standard error stays
    // open.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return command + ": " + std::system_category().message(errno);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    pid_t child = 0;
    const int rc = posix_spawn(&child, kIpProgram, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before the read loop: while it is open, read would never
    // report the end of the stream.
    close(pipe_ends[1]);
    std::string said;
    if (rc == 0) {
        char chunk[512];
        // Reading to the end comes before waitpid, because a child that fills the pipe would block
        // on its write while the parent waited for its exit.
        for (;;) {
            const ssize_t got = read(pipe_ends[0], chunk, sizeof chunk);
            if (got > 0) {
                said.append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
    }
    close(pipe_ends[0]);
    // posix_spawn returns its error number instead of setting errno. No child exists then, so
    // there is nothing to wait for.
    if (rc != 0) {
        return command + ": " + std::system_category().message(rc);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return std::nullopt;
    }
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) {
        said.pop_back();
    }
    return said.empty() ? command : command + ": " + said;
}

// The names this process made and has not removed yet.
std::mutex made_lock;
std::set<std::string>& made_here() {
    static std::set<std::string> names;
    return names;
}

bool made_by_this_process(const std::string& name) {
    const std::lock_guard guard(made_lock);
    return made_here().contains(name);
}

// The owner's process ID a name of this kind carries.
std::optional<pid_t> owner_of(std::string_view name) {
    if (!name.starts_with(kPrefix)) return std::nullopt;
    const std::string_view rest = name.substr(kPrefix.size());
    pid_t owner = 0;
    // Parsing stops at the first character that is no digit: "korvane-tb-4321-0-relay" gives 4321,
    // "korvane-tb-x" nothing. Zero and negative numbers are refused because kill would take them
    // as process groups.
    const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), owner);
    if (parsed != std::errc() || end == rest.data() || owner <= 0) return std::nullopt;
    return owner;
}

// Kills what still runs inside the namespace at `path` and waits up to two
// seconds until nothing does.
void empty_namespace(const std::string& path) {
    // 200 rounds of 10 ms make the two seconds. The list is read afresh each round, so a process
    // forked between the reading and the kill is met in the next one.
    for (int round = 0; round < 200; ++round) {
        const auto inside = processes_in_namespace(path);
        if (inside.empty()) return;
        for (const pid_t pid : inside)
            ::kill(pid, SIGKILL);
        ::usleep(10'000);
    }
}

}  // namespace

void remove_abandoned_namespaces() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(kNamespaceFolder, error)) {
        const std::string name = entry.path().filename().string();
        const auto owner = owner_of(name);
        if (!owner) continue;
        // Signal 0 only tests whether the process exists. EPERM means it lives under another user,
        // so only ESRCH counts as gone.
        const bool gone = ::kill(*owner, 0) != 0 && errno == ESRCH;
        const bool earlier_namesake = *owner == ::getpid() && !made_by_this_process(name);
        if (!gone && !earlier_namesake) continue;
        empty_namespace(entry.path().string());
        run_ip({"netns", "delete", name});
    }
}

std::vector<pid_t> processes_in_namespace(const std::string& path) {
    std::vector<pid_t> found;
    const auto wanted = namespace_id(path);
    if (!wanted) return found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number, which passes over entries such as "self".
        if (parsed != std::errc() || end != name.data() + name.size()) continue;
        // `wanted` holds a value here, so a process whose namespace file cannot be read gives
        // nullopt and does not match.
        if (namespace_id(entry.path().string() + "/ns/net") == wanted) found.push_back(pid);
    }
    return found;
}

bool can_make_network_namespaces() {
    return geteuid() == 0 && access(kIpProgram, X_OK) == 0;
}

std::expected<NetworkNamespace, NetError> NetworkNamespace::create(std::string_view label) {
    static std::atomic<unsigned> counter{0};
    remove_abandoned_namespaces();
    std::string name = std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++);
    if (!label.empty()) {
        name += '-';
        name += label;
    }
    {
        // Registered before the add: a sweep on another thread that met the namespace without this
        // entry would take it for an earlier namesake's and delete it.
        const std::lock_guard guard(made_lock);
        made_here().insert(name);
    }
    if (auto failed = run_ip({"netns", "add", name})) {
        const std::lock_guard guard(made_lock);
        made_here().erase(name);
        return std::unexpected(NetError{NetErrorKind::NamespaceCreate, 0, std::move(*failed)});
    }
    // From here `made` owns the namespace, so the error return below deletes it through the
    // destructor.
    NetworkNamespace made(name);
    std::vector<std::string> lo_up{"-n", name, "link", "set", "lo", "up"};
    if (auto failed = run_ip(lo_up)) {
        return std::unexpected(NetError{NetErrorKind::NamespaceCreate, 0, std::move(*failed)});
    }
    return made;
}

NetworkNamespace::NetworkNamespace(NetworkNamespace&& other) noexcept : name_(std::exchange(other.name_, {})) {}

NetworkNamespace& NetworkNamespace::operator=(NetworkNamespace&& other) noexcept {
    // Without this test, assigning an object to itself would delete its namespace.
    if (this != &other) {
        remove();
        name_ = std::exchange(other.name_, {});
    }
    return *this;
}

NetworkNamespace::~NetworkNamespace() {
    remove();
}

void NetworkNamespace::remove() {
    if (!name_.empty()) {
        // The name is given up even when the delete fails; a later sweep then finds it under this
        // process's ID without an entry and tries again.
        run_ip({"netns", "delete", name_});
        const std::lock_guard guard(made_lock);
        made_here().erase(name_);
        name_.clear();
    }
}

std::string NetworkNamespace::path() const {
    return std::string(kNamespaceFolder) + name_;
}

bool NetworkNamespace::ip(const std::vector<std::string>& arguments) const {
    std::vector<std::string> full{"-n", name_};
    full.insert(full.end(), arguments.begin(), arguments.end());
    return !run_ip(full).has_value();
}

}  // namespace korvane::testbed::net
