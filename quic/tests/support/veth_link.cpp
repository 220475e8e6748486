#include "support/veth_link.hpp"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "../../../platform/tests/support/programs.hpp"

namespace korvane::quic::test {

namespace {

constexpr std::string_view kPrefix = "korvane-quic-";

std::string system_error_text(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::expected<void, std::string> run_checked(const std::vector<std::string>& argv) {
    const test_support::ProgramRun run = test_support::run_program(argv);
    if (run.status == 0) return {};
    std::string command;
    for (const std::string& arg : argv)
        command += (command.empty() ? "" : " ") + arg;
    return std::unexpected(command + " exited with " + std::to_string(run.status) + ": " + run.output);
}

// Runs `work` on this thread inside the named namespace, then returns the
// thread to the namespace it was in.
template <class T>
std::expected<T, std::string> inside(const std::string& name,
                                     const std::function<std::expected<T, std::string>()>& work) {
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) return std::unexpected(system_error_text("open own namespace"));
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
        const std::string reason = system_error_text("enter namespace " + name);
        if (target >= 0) ::close(target);
        ::close(home);
        return std::unexpected(reason);
    }
    auto result = work();
    ::setns(home, CLONE_NEWNET);
    ::close(target);
    ::close(home);
    return result;
}

// Namespaces of earlier test processes that no longer run.
void remove_abandoned() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kPrefix)) continue;
        const pid_t owner = static_cast<pid_t>(std::strtol(name.c_str() + kPrefix.size(), nullptr, 10));
        if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH)
            test_support::run_program({"ip", "netns", "delete", name});
    }
}

}  // namespace

asio::ip::address_v4 VethLink::address(int side) {
    return asio::ip::make_address_v4(side == 0 ? "192.0.2.1" : "192.0.2.2");
}

std::string VethLink::device(int side) {
    return side == 0 ? "kvq0" : "kvq1";
}

std::expected<std::unique_ptr<VethLink>, VethLink::Failure> VethLink::create() {
    remove_abandoned();
    static std::atomic<unsigned> counter{0};
    const std::string base = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::unique_ptr<VethLink> link(new VethLink({base + "-a", base + "-b"}));
    for (const std::string& name : link->names_) {
        const test_support::ProgramRun made = test_support::run_program({"ip", "netns", "add", name});
        if (made.status != 0) {
            const bool refused = made.output.find("Operation not permitted") != std::string::npos ||
                                 made.output.find("Permission denied") != std::string::npos;
            return std::unexpected(Failure{refused, "ip netns add " + name + ": " + made.output});
        }
    }
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", link->names_[0], "link", "add", device(0), "type", "veth", "peer", "name", device(1), "netns",
         link->names_[1]},
        {"ip", "-n", link->names_[0], "address", "add", address(0).to_string() + "/24", "dev", device(0)},
        {"ip", "-n", link->names_[1], "address", "add", address(1).to_string() + "/24", "dev", device(1)},
        {"ip", "-n", link->names_[0], "link", "set", device(0), "up"},
        {"ip", "-n", link->names_[1], "link", "set", device(1), "up"},
    };
    for (const auto& step : steps) {
        if (auto done = run_checked(step); !done) return std::unexpected(Failure{false, done.error()});
    }
    return link;
}

VethLink::~VethLink() {
    for (const std::string& name : names_)
        test_support::run_program({"ip", "netns", "delete", name});
}

std::expected<void, std::string> VethLink::run(const std::string& program, int side,
                                               const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {program, "-n", names_[static_cast<std::size_t>(side)]};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_checked(argv);
}

std::expected<void, std::string> VethLink::enable_gro(int side) const {
    const std::string dev = device(side);
    auto done = inside<bool>(names_[static_cast<std::size_t>(side)], [&]() -> std::expected<bool, std::string> {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(system_error_text("socket"));
        ::ethtool_value value{ETHTOOL_SGRO, 1};
        ::ifreq request{};
        std::strncpy(request.ifr_name, dev.c_str(), IFNAMSIZ - 1);
        request.ifr_data = reinterpret_cast<char*>(&value);
        const int done = ::ioctl(fd, SIOCETHTOOL, &request);
        const std::string reason = system_error_text("ETHTOOL_SGRO " + dev);
        ::close(fd);
        if (done != 0) return std::unexpected(reason);
        return true;
    });
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<int, std::string> VethLink::udp_socket(int side) const {
    const asio::ip::address_v4 local = address(side);
    return inside<int>(names_[static_cast<std::size_t>(side)], [&]() -> std::expected<int, std::string> {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return std::unexpected(system_error_text("socket"));
        const asio::ip::udp::endpoint endpoint(local, 0);
        if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
            const std::string reason = system_error_text("bind");
            ::close(fd);
            return std::unexpected(reason);
        }
        return fd;
    });
}

unsigned short bound_port(int fd) {
    ::sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<::sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

}  // namespace korvane::quic::test
