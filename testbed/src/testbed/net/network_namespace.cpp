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
#include <string_view>
#include <system_error>
#include <utility>

extern char** environ;

namespace korvane::testbed::net {

namespace {

constexpr std::string_view kPrefix = "korvane-tb-";
constexpr std::string_view kNamespaceFolder = "/run/netns/";
constexpr const char* kIpProgram = "/bin/ip";  // iproute2, without a search through PATH

// Runs `ip` with `arguments`, output discarded; true on exit status 0.
bool run_ip(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    std::string program = kIpProgram;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int rc = posix_spawn(&child, kIpProgram, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    if (!run_ip({"netns", "add", name})) {
        return std::unexpected(NetError{NetErrorKind::NamespaceCreate, 0, "ip netns add " + name});
    }
    NetworkNamespace made(name);
    if (!made.ip({"link", "set", "lo", "up"})) {
        return std::unexpected(NetError{NetErrorKind::NamespaceCreate, 0, "ip -n " + name + " link set lo up"});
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
    return run_ip(full);
}

}  // namespace korvane::testbed::net
