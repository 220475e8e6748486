/*
 * Builds a test host out of kernel namespaces and runs things inside it. `create` opens
 * descriptors for the network namespace and, if the plan asks for system folders, for a mount
 * namespace with private /etc, /var/lib and /run. `start`, `run_tool` and `run` all enter the host
 * through these descriptors, so they must stay open as long as the host is in use. Started
 * programs belong to the host and are stopped latest first. `end_strays` goes by the namespace's
 * process list alone, so it is meant to follow `stop_programs`.
 */
#include "testbed/rig/host.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

namespace korvane::testbed::rig {

namespace {

// Reads errno when called, so it has to come before any cleanup such as `close`, which could
// overwrite the failing step's value.
std::string failed(const std::string& step) {
    return step + ": " + std::strerror(errno);
}

// On a thread of its own: a mount namespace whose mounts follow the
// initial namespace's but never reach back (a slave of it), with an empty
// tmpfs on /run, overlays on /etc and /var/lib whose upper layers live on a
// tmpfs at `store` (inside this namespace only), and empty tmpfs folders
// /etc/korvane-host and /var/lib/korvane-host. A descriptor of it keeps it
// alive once the thread has ended, and one of its root folder (the test's
// own root, which may be a chroot) lets a thread or child that enters the
// namespace keep that root.
struct MountNamespace {
    // Plain numbers with no destructor: whoever receives the struct has to close both.
    int mount = -1;
    int root = -1;
};

// `unshare` moves only the calling thread, so the rest of the test keeps its own mounts. The join
// comes before the return, so `made` is complete when it is read.
std::expected<MountNamespace, std::string> make_mount_namespace(const std::filesystem::path& store) {
    std::expected<MountNamespace, std::string> made = std::unexpected(std::string("not made"));
    std::thread([&] {
        const auto fail = [&](const std::string& step) { made = std::unexpected(failed(step)); };
        if (::unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
        // Has to precede the first mount below: if "/" is shared, the copy is shared too, and the
        // tmpfs and overlays would show up in the initial namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return fail("make / a slave mount");
        // An overlay needs its upper and work folders on one filesystem, and this tmpfs gives them
        // one whatever the rig folder itself lies on.
        if (::mount("korvane-rig", store.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
            return fail("tmpfs on " + store.string());
        struct Overlay {
            const char* target;
            const char* upper;
            const char* work;
            const char* own;
        };
        for (const Overlay& overlay : {Overlay{"/etc", "etc", "etc-work", "/etc/korvane-host"},
                                       Overlay{"/var/lib", "var-lib", "var-lib-work", "/var/lib/korvane-host"}}) {
            const auto upper = store / overlay.upper;
            const auto work = store / overlay.work;
            if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0)
                return fail("folders in " + store.string());
            // The target is both lower layer and mount point, so its old content stays readable
            // while writes go to the upper folder. With `store` /tmp/r/a/.system, the first round
            // gives
            // "lowerdir=/etc,upperdir=/tmp/r/a/.system/etc,workdir=/tmp/r/a/.system/etc-work".
            const std::string options =
                "lowerdir=" + std::string(overlay.target) + ",upperdir=" + upper.string() + ",workdir=" + work.string();
            if (::mount("korvane-rig", overlay.target, "overlay", 0, options.c_str()) != 0)
                return fail(std::string("overlay on ") + overlay.target);
            // Lands in the upper layer, as the overlay is already mounted. EEXIST means the lower
            // layer has such a folder, whose content the tmpfs below then hides.
            if (::mkdir(overlay.own, 0755) != 0 && errno != EEXIST) return fail(std::string("mkdir ") + overlay.own);
            if (::mount("korvane-rig", overlay.own, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
                return fail(std::string("tmpfs on ") + overlay.own);
        }
        if (::mount("korvane-rig", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return fail("tmpfs on /run");
        // thread-self, not self: /proc/self would give the main thread's namespace, which is not
        // the new one.
        const int fd = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail("open the mount namespace");
        const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) {
            fail("open the root folder");
            ::close(fd);
            return;
        }
        made = MountNamespace{fd, root};
    }).join();
    return made;
}

}  // namespace

std::expected<std::unique_ptr<Host>, std::string> Host::create(const HostPlan& plan,
                                                               const std::filesystem::path& rig_folder,
                                                               FailureSink failures) {
    auto space = net::NetworkNamespace::create(plan.name);
    if (!space) return std::unexpected(net::message(space.error()));
    const auto folder = rig_folder / plan.name;
    std::error_code error;
    std::filesystem::create_directory(folder, error);
    if (error) return std::unexpected("folder " + folder.string() + ": " + error.message());
    std::unique_ptr<Host> host(new Host(plan, std::move(*space), folder, std::move(failures)));
    // Opened here because a host's private /run hides /run/netns, so the path would not lead there
    // from inside. From this point each early return destroys `host`, which closes what it has
    // opened so far.
    host->net_fd_ = ::open(host->namespace_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (host->net_fd_ < 0) return std::unexpected(failed("open " + host->namespace_path()));
    if (plan.system_folders) {
        const auto store = folder / ".system";
        std::filesystem::create_directory(store, error);
        if (error) return std::unexpected("folder " + store.string() + ": " + error.message());
        auto mount = make_mount_namespace(store);
        if (!mount) return std::unexpected("the mount namespace of " + plan.name + ": " + mount.error());
        // The host now owns both. Without system folders they stay -1, which `run` takes as no
        // mount namespace to enter.
        host->mount_fd_ = mount->mount;
        host->root_fd_ = mount->root;
    }
    return host;
}

Host::~Host() {
    stop_programs();
    // Destroys the Program objects while the descriptors are still open; left to member
    // destruction, this would happen after the closes below.
    programs_.clear();
    if (root_fd_ >= 0) ::close(root_fd_);
    if (mount_fd_ >= 0) ::close(mount_fd_);
    if (net_fd_ >= 0) ::close(net_fd_);
}

std::string Host::address() const {
    return addresses_.empty() ? std::string() : address_part(addresses_.front());
}

// The returned pointer belongs to the host and stays valid as `programs_` grows, since the vector
// holds unique_ptrs. A launch that fails leaves its log file behind, so the next start under that
// name gets a number.
Program* Host::start(ProgramPlan plan) {
    if (plan.name.empty() || plan.name.find('/') != std::string::npos) {
        failures_("host " + name() + ": a program needs a name without '/'");
        return nullptr;
    }
    // A name used before gets a number: "relay.log", "relay-2.log".
    auto log = folder_ / (plan.name + ".log");
    for (int n = 2; std::filesystem::exists(log); ++n)
        log = folder_ / (plan.name + "-" + std::to_string(n) + ".log");
    // O_EXCL makes the open fail if the file has appeared since the check above, so two programs
    // never share a log.
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (output < 0) {
        failures_("host " + name() + ": " + failed("log " + log.string()));
        return nullptr;
    }
    // A socket rather than a pipe: writing to a program that has gone is
    // an error, never a SIGPIPE for the test.
    int input[2] = {-1, -1};
    // input[0] is the program's end and input[1] the test's; both stay -1 when the plan wants no
    // input.
    if (plan.input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
        failures_("host " + name() + ": " + failed("socketpair"));
        ::close(output);
        return nullptr;
    }
    // The program's own entries replace the base's of the same name.
    auto environment = base_environment(folder_);
    for (const auto& entry : plan.environment) {
        // The key keeps its '=', so "PATH=/x" gives "PATH=" and leaves a "PATHS=..." entry alone.
        // If the plan names a variable twice, the later entry wins.
        const auto key = entry.substr(0, entry.find('=') + 1);
        std::erase_if(environment, [&](const std::string& base) { return base.starts_with(key); });
        environment.push_back(entry);
    }
    auto launched =
        launch(namespaces(), Launch{plan.path, plan.arguments, std::move(environment), folder_, input[0], output});
    ::close(output);
    // While the test held the program's end open too, writing to input[1] would not fail once the
    // program had gone.
    if (input[0] >= 0) ::close(input[0]);
    if (!launched) {
        if (input[1] >= 0) ::close(input[1]);
        failures_("host " + name() + ": " + launched.error());
        return nullptr;
    }
    programs_.push_back(
        std::make_unique<Program>(name(), std::move(plan), std::move(log), *launched, input[1], failures_));
    return programs_.back().get();
}

ToolRun Host::run_tool(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                       std::chrono::milliseconds limit) const {
    return run_to_end(namespaces(), path, arguments, limit, base_environment(folder_));
}

// Entering a namespace changes only the calling thread, so nothing has to be restored: the change
// ends with the thread. `body` may throw only types derived from std::exception; anything else
// would leave the thread function and terminate the process.
std::string Host::run(const std::function<void()>& body) const {
    std::string failure;
    std::thread([&] {
        if (mount_fd_ >= 0) {
            // A thread shares its root and working folder with the process
            // until it unshares them; only then may it enter another mount
            // namespace.
            if (::unshare(CLONE_FS) != 0) {
                failure = failed("unshare(CLONE_FS)");
                return;
            }
            if (!enter_mount_namespace(namespaces())) {
                failure = failed("enter the mount namespace of " + name());
                return;
            }
        }
        // Works by descriptor even though the host's /run may now cover the namespace's path.
        if (::setns(net_fd_, CLONE_NEWNET) != 0) {
            failure = failed("enter the network namespace of " + name());
            return;
        }
        try {
            body();
        } catch (const std::exception& thrown) {
            failure = std::string("the body threw: ") + thrown.what();
        }
    }).join();
    return failure;
}

std::expected<NetworkState, std::string> Host::network_state() const {
    return capture_network_state([this](const std::filesystem::path& tool, const std::vector<std::string>& arguments) {
        return run_tool(tool, arguments);
    });
}

// In order of starting, including programs that have already been stopped.
std::vector<Program*> Host::programs() const {
    std::vector<Program*> out;
    for (const auto& program : programs_)
        out.push_back(program.get());
    return out;
}

// Leaves the objects in `programs_`, so pointers from `start` remain valid. The destructor calls
// this again.
void Host::stop_programs() {
    for (auto it = programs_.rbegin(); it != programs_.rend(); ++it)
        (*it)->stop();
}

void Host::end_strays(std::chrono::milliseconds patience) {
    const auto strays_now = [this] {
        auto found = net::processes_in_namespace(namespace_path());
        // The test's own process can be listed while one of its threads is in here, and must not
        // be killed.
        std::erase(found, ::getpid());
        return found;
    };
    // Returns the last list seen, empty if all ended in time. With a limit of 50 ms it looks at
    // about 0, 20, 40 and 60 ms, so it can run slightly over.
    const auto wait_while_any = [&](std::chrono::milliseconds limit) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        auto found = strays_now();
        while (!found.empty() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            found = strays_now();
        }
        return found;
    };
    const auto strays = wait_while_any(patience);
    // Each is reported before the kill, while its command line can still be read.
    for (const pid_t pid : strays) {
        failures_("host " + name() + ": left running: process " + std::to_string(pid) + " (" + command_line_of(pid) +
                  ")");
        ::kill(pid, SIGKILL);
    }
    // Gone once the kernel has taken them down.
    if (!strays.empty()) wait_while_any(std::chrono::seconds(5));
}

}  // namespace korvane::testbed::rig
