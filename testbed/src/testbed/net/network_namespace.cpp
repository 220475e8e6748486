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
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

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
    close(pipe_ends[1]);
    std::string said;
    if (rc == 0) {
        char chunk[512];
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

// Removes namespaces named by this fixture whose program has ended.
void remove_abandoned() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(kNamespaceFolder, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kPrefix)) {
            continue;
        }
        const std::string_view rest = std::string_view(name).substr(kPrefix.size());
        pid_t owner = 0;
        const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), owner);
        if (parsed != std::errc() || end == rest.data() || owner <= 0) {
            continue;
        }
        if (kill(owner, 0) != 0 && errno == ESRCH) {
            run_ip({"netns", "delete", name});
        }
    }
}

}  // namespace

bool can_make_network_namespaces() {
    return geteuid() == 0 && access(kIpProgram, X_OK) == 0;
}

std::expected<NetworkNamespace, NetError> NetworkNamespace::create() {
    static std::atomic<unsigned> counter{0};
    remove_abandoned();
    const std::string name = std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++);
    if (auto failed = run_ip({"netns", "add", name})) {
        return std::unexpected(NetError{NetErrorKind::NamespaceCreate, 0, std::move(*failed)});
    }
    NetworkNamespace made(name);
    std::vector<std::string> lo_up{"-n", name, "link", "set", "lo", "up"};
    if (auto failed = run_ip(lo_up)) {
        return std::unexpected(NetError{NetErrorKind::NamespaceCreate, 0, std::move(*failed)});
    }
    return made;
}

NetworkNamespace::NetworkNamespace(NetworkNamespace&& other) noexcept : name_(std::exchange(other.name_, {})) {}

NetworkNamespace& NetworkNamespace::operator=(NetworkNamespace&& other) noexcept {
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
        run_ip({"netns", "delete", name_});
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
