/*
 * Makes a uniquely named network namespace through the `ip` tool and keeps a descriptor on it,
 * then opens devices and sockets and writes sysctls inside it. Namespace membership belongs to a
 * thread, so those operations move the calling thread in, and a guard moves it back when they
 * return; the descriptors they hand out stay tied to the namespace. `ip` commands need no such
 * switch and select the namespace by name. Creation separates a machine that lacks the feature
 * from other errors.
 */
#include "support/kernel_namespace.hpp"

#include "support/programs.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace korvane::tcpip::test {

namespace {

constexpr std::string_view kPrefix = "korvane-tcpip-";

std::string errno_text(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::string run_text(const std::vector<std::string>& argv, const ProgramRun& run) {
    std::string text;
    for (const std::string& arg : argv) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text + " exited with " + std::to_string(run.status) + ": " + run.output;
}

// Enters a namespace on this thread and returns to the previous one when
// dropped.
class EnteredNamespace {
public:
    // The current namespace is opened before the switch, because afterwards the same path would
    // name the target. If setns fails, the thread has not moved and no guard is made.
    static std::expected<EnteredNamespace, std::string> enter(int target) {
        Fd previous(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        if (!previous) {
            return std::unexpected(errno_text("open /proc/thread-self/ns/net"));
        }
        if (setns(target, CLONE_NEWNET) != 0) {
            return std::unexpected(errno_text("setns"));
        }
        return EnteredNamespace(std::move(previous));
    }
    // Moving empties the source's `previous_`, so the temporary that enter() moves into its result
    // does not switch the thread back early.
    EnteredNamespace(EnteredNamespace&&) = default;
    ~EnteredNamespace() {
        if (previous_) {
            setns(previous_.get(), CLONE_NEWNET);
        }
    }

private:
    explicit EnteredNamespace(Fd previous) : previous_(std::move(previous)) {}
    Fd previous_;
};

// Whether the machine lets this process make network namespaces at all,
// tried in a child so the test process keeps its own.
std::optional<std::string> namespaces_unavailable() {
    const pid_t child = fork();
    if (child == 0) {
        // The child hands errno back as its exit status: 0 is success, EPERM arrives as 1. _exit
        // keeps it from running exit handlers copied from the test process.
        _exit(unshare(CLONE_NEWNET) == 0 ? 0 : errno);
    }
    int status = 0;
    // A probe that gave no answer yields no reason, so create() reports a failure, not a skip.
    if (child < 0 || waitpid(child, &status, 0) < 0 || !WIFEXITED(status)) {
        return std::nullopt;
    }
    const int error = WEXITSTATUS(status);
    if (error == EPERM || error == ENOSYS || error == EINVAL || error == EACCES) {
        return std::string("network namespaces unavailable: unshare(CLONE_NEWNET): ") + std::strerror(error);
    }
    return std::nullopt;
}

// Opening the node creates no device yet; TUNSETIFF in open_device() does. Errors outside the
// list, such as EMFILE, give no reason to skip and let creation go on.
std::optional<std::string> tun_unavailable() {
    const Fd tun(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (tun) {
        return std::nullopt;
    }
    const int error = errno;
    if (error == ENOENT || error == ENODEV || error == ENXIO || error == EPERM || error == EACCES) {
        return std::string("TUN unavailable: /dev/net/tun: ") + std::strerror(error);
    }
    return std::nullopt;
}

// Removes namespaces named by earlier test processes that no longer run.
void remove_abandoned_namespaces() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kPrefix)) {
            continue;
        }
        const std::string rest = name.substr(kPrefix.size());
        // For korvane-tcpip-4242-0 the rest is 4242-0, and strtol stops at the dash, giving 4242.
        // Text without a number gives 0, which must not reach kill, where pid 0 means the whole
        // process group. Signal 0 only tests existence; EPERM would mean a live process of another
        // user, so only ESRCH counts.
        const pid_t owner = static_cast<pid_t>(std::strtol(rest.c_str(), nullptr, 10));
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
            run_program({"ip", "netns", "delete", name});
        }
    }
}

}  // namespace

// The address bytes are copied as they are, while the port needs htons. Fields not set here stay
// zero from `storage{}`, and `length` is the size of the family's own structure, not of
// sockaddr_storage.
SocketAddress socket_address(const ip_wire::IpEndpoint& endpoint) {
    SocketAddress out;
    if (const ip_wire::Ipv4Address* v4 = endpoint.address.ipv4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(endpoint.port);
        std::memcpy(&in->sin_addr, v4->octets().data(), 4);
        out.length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(endpoint.port);
        std::memcpy(&in6->sin6_addr, endpoint.address.ipv6()->bytes().data(), 16);
        out.length = sizeof(sockaddr_in6);
    }
    return out;
}

// Without the self check, assigning an Fd to itself would close the descriptor and keep its
// number.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::expected<void, std::string> TunDevice::write(std::span<const std::uint8_t> packet) const {
    const ssize_t n = ::write(fd_.get(), packet.data(), packet.size());
    if (n != static_cast<ssize_t>(packet.size())) {
        return std::unexpected(errno_text("write to TUN"));
    }
    return {};
}

std::optional<std::size_t> TunDevice::read_into(std::span<std::uint8_t> buffer,
                                                std::chrono::milliseconds timeout) const {
    pollfd wait{fd_.get(), POLLIN, 0};
    // A timeout and a poll error both end as none. A negative timeout would make poll wait without
    // limit.
    if (poll(&wait, 1, static_cast<int>(timeout.count())) <= 0) {
        return std::nullopt;
    }
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(n);
}

std::optional<std::vector<std::uint8_t>> TunDevice::read(std::chrono::milliseconds timeout) const {
    std::vector<std::uint8_t> packet(65536);
    const auto n = read_into(packet, timeout);
    if (!n) {
        return std::nullopt;
    }
    packet.resize(*n);
    return packet;
}

std::optional<std::vector<std::uint8_t>> TunDevice::read_until(
    const std::function<bool(std::span<const std::uint8_t>)>& wanted, std::chrono::milliseconds timeout,
    std::vector<std::vector<std::uint8_t>>* seen) const {
    // One deadline covers the whole search, so unwanted packets do not extend it: with a 100 ms
    // timeout and 30 ms gone, the next read waits at most 70.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than 1 ms left counts as 0. Stopping here also keeps a
        // negative wait from poll.
        if (left.count() <= 0) {
            return std::nullopt;
        }
        auto packet = read(left);
        if (!packet) {
            return std::nullopt;
        }
        if (seen != nullptr) {
            seen->push_back(*packet);
        }
        if (wanted(*packet)) {
            return packet;
        }
    }
}

std::expected<std::unique_ptr<KernelNamespace>, KernelNamespace::Failure> KernelNamespace::create() {
    if (auto reason = tun_unavailable()) {
        return std::unexpected(Failure{true, *reason});
    }
    remove_abandoned_namespaces();
    static std::atomic<unsigned> counter{0};
    const std::string name = std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++);
    const std::vector<std::string> add = {"ip", "netns", "add", name};
    const ProgramRun run = run_program(add);
    if (run.status != 0) {
        // Probed only after `ip` has failed, to tell a forbidden feature from another error.
        if (auto reason = namespaces_unavailable()) {
            return std::unexpected(Failure{true, *reason});
        }
        return std::unexpected(Failure{false, run_text(add, run)});
    }
    Fd handle(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!handle) {
        // The text is taken before run_program can change errno. No object exists yet whose
        // destructor would delete the namespace, so it is deleted here.
        const std::string reason = errno_text("open /run/netns/" + name);
        run_program({"ip", "netns", "delete", name});
        return std::unexpected(Failure{false, reason});
    }
    return std::unique_ptr<KernelNamespace>(new KernelNamespace(name, std::move(handle)));
}

KernelNamespace::~KernelNamespace() {
    // An open descriptor would keep the namespace alive after its name is gone, so it is closed
    // first.
    handle_ = Fd();
    run_program({"ip", "netns", "delete", name_});
}

std::expected<void, std::string> KernelNamespace::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramRun run = run_program(argv);
    if (run.status != 0) {
        return std::unexpected(run_text(argv, run));
    }
    return {};
}

std::expected<void, std::string> KernelNamespace::sysctl(const std::string& key, const std::string& value) const {
    // /proc/sys/net shows the settings of the namespace the accessing thread is in.
    auto entered = EnteredNamespace::enter(handle_.get());
    if (!entered) {
        return std::unexpected(entered.error());
    }
    std::string path = "/proc/sys/" + key;
    // net.ipv4.tcp_timestamps becomes /proc/sys/net/ipv4/tcp_timestamps.
    std::ranges::replace(path, '.', '/');
    std::ofstream file(path);
    file << value;
    file.close();
    // The buffered value may reach the kernel only at close, so a rejected value is sure to show
    // only now.
    if (!file) {
        return std::unexpected("cannot write " + path);
    }
    return {};
}

std::expected<TunDevice, std::string> KernelNamespace::open_device(const std::string& device, short flags) const {
    auto entered = EnteredNamespace::enter(handle_.get());
    if (!entered) {
        return std::unexpected(entered.error());
    }
    // Opened after the switch so that the device lands in this namespace; it disappears when the
    // descriptor closes.
    Fd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(errno_text("open /dev/net/tun"));
    }
    ifreq request{};
    // Copies at most 15 bytes, and the zeroed request keeps the name terminated.
    std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
    request.ifr_flags = flags;
    if (ioctl(fd.get(), TUNSETIFF, &request) != 0) {
        return std::unexpected(errno_text("TUNSETIFF " + device));
    }
    return TunDevice(std::move(fd));
}

std::expected<TunDevice, std::string> KernelNamespace::open_tun(const std::string& device) const {
    return open_device(device, IFF_TUN | IFF_NO_PI);
}

std::expected<TunDevice, std::string> KernelNamespace::open_tap(const std::string& device) const {
    return open_device(device, IFF_TAP | IFF_NO_PI);
}

std::expected<Fd, std::string> KernelNamespace::socket(int domain, int type, int protocol) const {
    auto entered = EnteredNamespace::enter(handle_.get());
    if (!entered) {
        return std::unexpected(entered.error());
    }
    // A socket keeps the namespace it was created in, even after the guard moves the thread back.
    Fd fd(::socket(domain, type | SOCK_CLOEXEC, protocol));
    if (!fd) {
        return std::unexpected(errno_text("socket"));
    }
    return fd;
}

}  // namespace korvane::tcpip::test
