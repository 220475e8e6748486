/*
 * Builds a two-ended network inside the kernel and opens sockets on either end. `create` makes the
 * namespaces and configures the veth pair with `ip` commands; after that, `enable_gro` and
 * `udp_socket` move the calling thread into a side's namespace through `inside`, do their work
 * there and move it back. `run` leaves the thread where it is and passes the namespace name to the
 * program instead. Failures travel as text that names the failed step.
 */
#include "support/veth_link.hpp"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "../../../platform/tests/support/programs.hpp"

namespace korvane::quic::test {

namespace {

using testbed::net::NetworkNamespace;

// Reads `errno`, so it must run before any other call that could overwrite it, `close` included.
std::string system_error_text(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Joins with single spaces and no quoting; the text is for messages, not for a shell.
std::string command_text(const std::vector<std::string>& argv) {
    std::string command;
    for (const std::string& arg : argv)
        command += (command.empty() ? "" : " ") + arg;
    return command;
}

// Runs `work` on this thread inside `space`, then returns the thread to
// the namespace it was in.
template <class T>
std::expected<T, std::string> inside(const NetworkNamespace& space,
                                     const std::function<std::expected<T, std::string>()>& work) {
    // `setns` moves only the calling thread, so the way back must be this thread's namespace,
    // which may differ from the one of the process's main thread.
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) return std::unexpected(system_error_text("open own namespace"));
    const int target = ::open(space.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
        const std::string reason = system_error_text("enter namespace " + space.name());
        if (target >= 0) ::close(target);
        ::close(home);
        return std::unexpected(reason);
    }
    // `work` must report failure through its result and not throw, since the switch back is made
    // by the plain statements after it. A socket it opens stays in the target namespace after the
    // thread has left.
    auto result = work();
    ::setns(home, CLONE_NEWNET);
    ::close(target);
    ::close(home);
    return result;
}

}  // namespace

asio::ip::address_v4 VethLink::address(int side) {
    return asio::ip::make_address_v4(side == 0 ? "192.0.2.1" : "192.0.2.2");
}

std::string VethLink::device(int side) {
    return side == 0 ? "kvq0" : "kvq1";
}

std::expected<std::unique_ptr<VethLink>, VethLink::Failure> VethLink::create() {
    // The one failure marked as a skip; the later ones mean that setup broke on a machine that
    // should manage it.
    if (!testbed::net::can_make_network_namespaces())
        return std::unexpected(Failure{true, "making network namespaces needs root and /bin/ip"});
    auto a = NetworkNamespace::create();
    if (!a) return std::unexpected(Failure{false, testbed::net::message(a.error())});
    auto b = NetworkNamespace::create();
    if (!b) return std::unexpected(Failure{false, testbed::net::message(b.error())});
    // The constructor is private, so `make_unique` cannot reach it. From here the link owns both
    // namespaces, and a failed step below drops them with it.
    std::unique_ptr<VethLink> link(new VethLink(std::move(*a), std::move(*b)));
    // The order matters: the first command creates both devices and puts the second in side 1's
    // namespace, and only then can each get an address and come up. The shared /24 gives each side
    // a direct route to the other, so no route is added.
    const std::vector<std::pair<int, std::vector<std::string>>> steps = {
        {0, {"link", "add", device(0), "type", "veth", "peer", "name", device(1), "netns", link->side(1).name()}},
        {0, {"address", "add", address(0).to_string() + "/24", "dev", device(0)}},
        {1, {"address", "add", address(1).to_string() + "/24", "dev", device(1)}},
        {0, {"link", "set", device(0), "up"}},
        {1, {"link", "set", device(1), "up"}},
    };
    for (const auto& [at, arguments] : steps) {
        if (!link->side(at).ip(arguments))
            return std::unexpected(Failure{false, "ip -n " + link->side(at).name() + " " + command_text(arguments)});
    }
    return link;
}

// Only exit status 0 counts as success; otherwise the error carries the full command, the status
// and the program's output.
std::expected<void, std::string> VethLink::run(const std::string& program, int at,
                                               const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {program, "-n", side(at).name()};
    argv.insert(argv.end(), args.begin(), args.end());
    const test_support::ProgramRun run = test_support::run_program(argv);
    if (run.status == 0) return {};
    return std::unexpected(command_text(argv) + " exited with " + std::to_string(run.status) + ": " + run.output);
}

std::expected<void, std::string> VethLink::enable_gro(int at) const {
    const std::string dev = device(at);
    auto done = inside<bool>(side(at), [&]() -> std::expected<bool, std::string> {
        // The socket is only a handle for the ioctl, but it must be opened inside the namespace,
        // because that decides which devices the name is looked up among.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(system_error_text("socket"));
        ::ethtool_value value{ETHTOOL_SGRO, 1};
        ::ifreq request{};
        // Copies at most IFNAMSIZ - 1 bytes into a zeroed struct, so the name stays terminated.
        std::strncpy(request.ifr_name, dev.c_str(), IFNAMSIZ - 1);
        request.ifr_data = reinterpret_cast<char*>(&value);
        const int set = ::ioctl(fd, SIOCETHTOOL, &request);
        // Built even on success, because closing the descriptor could change `errno` before the
        // result is tested.
        const std::string reason = system_error_text("ETHTOOL_SGRO " + dev);
        ::close(fd);
        if (set != 0) return std::unexpected(reason);
        return true;
    });
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<int, std::string> VethLink::udp_socket(int at) const {
    const asio::ip::address_v4 local = address(at);
    return inside<int>(side(at), [&]() -> std::expected<int, std::string> {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return std::unexpected(system_error_text("socket"));
        // Port 0 lets the kernel pick a free port; `bound_port` tells which one.
        const asio::ip::udp::endpoint endpoint(local, 0);
        if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
            const std::string reason = system_error_text("bind");
            ::close(fd);
            return std::unexpected(reason);
        }
        return fd;
    });
}

// Expects a bound IPv4 socket. The port is stored in network byte order, hence the conversion; if
// the lookup fails, the zeroed struct gives 0.
unsigned short bound_port(int fd) {
    ::sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<::sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

}  // namespace korvane::quic::test
