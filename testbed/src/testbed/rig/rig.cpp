/*
 * Builds a topology out of network namespaces joined by veth pairs, and takes it down again.
 * `Rig::start` checks the topology and the machine, clears what ended processes left, notes the
 * initial namespace's state, then creates the hosts and calls `build`, which makes links, sets
 * switches and addresses, waits in `settle` and adds routes last. Most steps return an empty
 * string for success and the reason otherwise. Once the `Rig` object exists, its destructor does
 * the cleaning up, after a failed build too, and compares the initial namespace with the noted
 * state.
 */
#include "testbed/rig/rig.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace korvane::testbed::rig {

namespace {

// A folder is named by this prefix, the maker's process ID, "-" and six random characters;
// `remove_remains` reads the process ID back out of the name.
constexpr std::string_view kFolderPrefix = "korvane-rig-";
const std::filesystem::path kIp = "/bin/ip";
const std::filesystem::path kNft = "/usr/sbin/nft";
constexpr std::chrono::milliseconds kSettleLimit{10'000};
// How long processes a host's programs left may take to end by themselves.
constexpr std::chrono::milliseconds kStrayPatience{2'000};
// How long the initial namespace may take to show its first state again.
constexpr std::chrono::milliseconds kStateLimit{2'000};

// The rig folders this process made and has not removed yet.
std::mutex folders_lock;
// Use it with `folders_lock` held.
std::set<std::string>& folders_made_here() {
    static std::set<std::string> folders;
    return folders;
}

std::filesystem::path temporary_folder() {
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : folder;
}

std::expected<std::filesystem::path, std::string> make_rig_folder() {
    std::string pattern =
        (temporary_folder() / (std::string(kFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp writes the name it chose into `pattern` and makes the folder for its owner alone,
    // hence the chmod after it.
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected("mkdtemp " + pattern + ": " + std::strerror(errno));
    // Every user may pass through it: some programs drop their privileges.
    ::chmod(pattern.c_str(), 0755);
    const std::lock_guard guard(folders_lock);
    folders_made_here().insert(pattern);
    return std::filesystem::path(pattern);
}

void remove_rig_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    // The name is dropped only after the removal, so `remove_remains` in another thread does not
    // take the folder for an earlier process's meanwhile.
    const std::lock_guard guard(folders_lock);
    folders_made_here().erase(folder.string());
}

// `ip` with the arguments, in this process's namespace.
std::string ip(const std::vector<std::string>& arguments) {
    const auto done = run_to_end(Namespaces{}, kIp, arguments, std::chrono::seconds(20));
    return done.succeeded() ? std::string() : done.describe(kIp, arguments);
}

// Runs `lines` as one `ip -n <namespace> -batch` through a file in `folder`.
std::string ip_batch(const Host& host, const std::string& name, const std::vector<std::string>& lines) {
    const auto file = host.folder() / (".ip-" + name);
    {
        // The inner scope closes the stream, so that the lines are in the file before `ip` reads
        // it.
        std::ofstream out(file);
        for (const auto& line : lines)
            out << line << "\n";
    }
    const auto failed = ip({"-n", host.namespace_name(), "-batch", file.string()});
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return failed.empty() ? std::string() : "host " + host.name() + ": " + failed;
}

// A device of a host and the addresses the topology gave it.
struct Device {
    // The name of the host at the other end: a link between hosts "a" and "b" is device "b" in "a"
    // and device "a" in "b".
    std::string name;
    std::vector<std::string> addresses;
    bool ipv6() const {
        return std::any_of(addresses.begin(), addresses.end(), [](const auto& a) { return is_ipv6(a); });
    }
};

// A host without links has no entry here; `build` has to allow for that.
std::map<std::string, std::vector<Device>> devices_of(const Topology& topology) {
    std::map<std::string, std::vector<Device>> devices;
    for (const auto& link : topology.links) {
        devices[link.a.host].push_back(Device{link.b.host, link.a.addresses});
        devices[link.b.host].push_back(Device{link.a.host, link.b.addresses});
    }
    return devices;
}

void write_switch(const std::string& path, std::string& failure) {
    std::ofstream out(path);
    out << "1\n";
    out.close();
    // The stream is buffered, so a write the kernel refuses shows only after the close. The first
    // failure is kept, as later ones must not hide it.
    if (!out && failure.empty()) failure = "cannot write " + path;
}

}  // namespace

std::string Rig::unavailable() {
    if (::geteuid() != 0) return "the rig needs root (network and mount namespaces, links, mounts)";
    if (::access(kIp.c_str(), X_OK) != 0) return "/bin/ip is missing (Debian package iproute2)";
    if (::access(kNft.c_str(), X_OK) != 0) return "/usr/sbin/nft is missing (Debian package nftables)";
    const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) return std::string("no TUN device: /dev/net/tun: ") + std::strerror(errno);
    ::close(tun);
    std::string refused;
    // unshare moves only the calling thread. The trial runs in a thread of its own, so this
    // process stays in its namespaces and the new ones go when the thread ends.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            refused = std::string("network and mount namespaces cannot be made: ") + std::strerror(errno);
    }).join();
    return refused;
}

void remove_remains() {
    net::remove_abandoned_namespaces();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(temporary_folder(), error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kFolderPrefix)) continue;
        const std::string_view rest = std::string_view(name).substr(kFolderPrefix.size());
        pid_t owner = 0;
        const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), owner);
        // Skips names that do not hold a positive process ID followed by "-". For a name that ends
        // with its digits, `end` points at the string's terminating null, which is not "-" either.
        if (parsed != std::errc() || end == rest.data() || *end != '-' || owner <= 0) continue;
        // Only ESRCH means that the process is gone; a refused signal means that it exists.
        const bool gone = ::kill(owner, 0) != 0 && errno == ESRCH;
        // Process IDs are used again: a folder with this process's own ID that is not in its set
        // was made by an earlier process.
        bool earlier_namesake = false;
        if (owner == ::getpid()) {
            const std::lock_guard guard(folders_lock);
            earlier_namesake = !folders_made_here().contains(entry.path().string());
        }
        if (!gone && !earlier_namesake) continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

std::unique_ptr<Rig> Rig::start(const Topology& topology, FailureSink failures) {
    if (const auto wrong = check_topology(topology); !wrong.empty()) {
        failures("the rig's topology: " + wrong);
        return nullptr;
    }
    if (const auto why = unavailable(); !why.empty()) {
        failures("no rig on this machine: " + why);
        return nullptr;
    }
    remove_remains();
    // Noted after the remains are gone and before anything is built; otherwise their removal could
    // count as a change made by this rig.
    auto initial = own_network_state();
    if (!initial) {
        failures("the state of the initial network namespace: " + initial.error());
        return nullptr;
    }
    auto folder = make_rig_folder();
    if (!folder) {
        failures("the rig's folder: " + folder.error());
        return nullptr;
    }
    // From here on a plain return cleans up through the destructor. `failures` has been moved
    // from, so reports go through `rig->failures_`.
    std::unique_ptr<Rig> rig(new Rig(std::move(failures), std::move(*folder), std::move(*initial)));
    std::string failed;
    for (const auto& plan : topology.hosts) {
        auto host = Host::create(plan, rig->folder_, rig->failures_);
        if (!host) {
            failed = "host " + plan.name + ": " + host.error();
            break;
        }
        rig->hosts_.push_back(std::move(*host));
    }
    if (failed.empty()) failed = rig->build(topology);
    if (!failed.empty()) {
        rig->failures_("the rig could not be built: " + failed);
        return nullptr;
    }
    return rig;
}

std::string Rig::build(const Topology& topology) {
    for (const auto& link : topology.links) {
        // Both ends are created in their hosts' namespaces under their final names, so no device
        // passes through the initial namespace.
        const auto failed = ip({"-n", host(link.a.host).namespace_name(), "link", "add", "name", link.b.host, "type",
                                "veth", "peer", "name", link.a.host, "netns", host(link.b.host).namespace_name()});
        if (!failed.empty()) return failed;
    }
    const auto devices = devices_of(topology);
    for (const auto& plan : topology.hosts) {
        Host& at = host(plan.name);
        const auto found = devices.find(plan.name);
        const std::vector<Device> none;
        const auto& own = found == devices.end() ? none : found->second;
        // Switches first: a device without an IPv6 address never gets one
        // of its own making, which would change its routes later on.
        std::string failure;
        // /proc/sys/net shows the namespace of the thread that opens it, so the writes happen
        // inside `run`. Its result tells whether the function could run, `failure` whether a write
        // was refused.
        const auto ran = at.run([&] {
            if (plan.forwarding) {
                write_switch("/proc/sys/net/ipv4/ip_forward", failure);
                write_switch("/proc/sys/net/ipv6/conf/all/forwarding", failure);
            }
            for (const auto& device : own)
                if (!device.ipv6()) write_switch("/proc/sys/net/ipv6/conf/" + device.name + "/disable_ipv6", failure);
        });
        if (!ran.empty()) return "host " + plan.name + ": " + ran;
        if (!failure.empty()) return "host " + plan.name + ": " + failure;
        std::vector<std::string> lines;
        for (const auto& device : own) {
            // Without this the kernel would give the device a link-local IPv6 address when it
            // comes up.
            lines.push_back("link set dev " + device.name + " addrgenmode none");
            for (const auto& address : device.addresses) {
                // nodad leaves out duplicate address detection, during which a new IPv6 address
                // cannot be used yet.
                lines.push_back("address add " + address + " dev " + device.name + (is_ipv6(address) ? " nodad" : ""));
                at.add_address(address);
            }
            lines.push_back("link set dev " + device.name + " up");
        }
        if (!lines.empty()) {
            if (auto failed = ip_batch(at, "links", lines); !failed.empty()) return failed;
        }
    }
    // Routes come after this because the kernel refuses a route through a gateway it cannot reach
    // over a device that is up.
    if (auto failed = settle(topology); !failed.empty()) return failed;
    // Grouped by host for one batch each; the topology's order is kept within a host.
    std::map<std::string, std::vector<std::string>> routes;
    for (const auto& route : topology.routes)
        routes[route.host].push_back("route add " + route.destination + " via " + route.via);
    for (const auto& [name, lines] : routes) {
        if (auto failed = ip_batch(host(name), "routes", lines); !failed.empty()) return failed;
    }
    return {};
}

std::string Rig::settle(const Topology& topology) {
    // One deadline for all hosts together, not one for each.
    const auto give_up = std::chrono::steady_clock::now() + kSettleLimit;
    for (const auto& [name, devices] : devices_of(topology)) {
        const Host& at = host(name);
        std::string waiting;
        for (;;) {
            waiting.clear();
            const auto links = at.run_tool(kIp, {"-o", "link", "show"});
            const auto local = at.run_tool(kIp, {"-6", "route", "show", "table", "local"});
            for (const auto& device : devices) {
                // A line reads like "2: b@if3: <...> state UP ...". The ": " before the name and
                // the "@" after it keep device "b" from matching "ab" or "b2".
                const auto at_device = links.output.find(": " + device.name + "@");
                const auto line_end = links.output.find('\n', at_device);
                // A device that is not listed gives an empty line and so counts as not up.
                const std::string line = at_device == std::string::npos
                                             ? std::string()
                                             : links.output.substr(at_device, line_end - at_device);
                if (line.find(" state UP ") == std::string::npos) waiting += " " + device.name + " up;";
                for (const auto& address : device.addresses) {
                    if (!is_ipv6(address)) continue;
                    // The space at the end keeps fd00::1 from matching fd00::10.
                    if (local.output.find("local " + address_part(address) + " ") == std::string::npos)
                        waiting += " the local route of " + address + ";";
                }
            }
            if (waiting.empty()) break;
            // `waiting` holds what the last round still missed, so the report names each device
            // and address.
            if (std::chrono::steady_clock::now() >= give_up) return "host " + name + " never settled:" + waiting;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return {};
}

Rig::~Rig() {
    std::vector<Program*> programs;
    for (const auto& host : hosts_) {
        const auto own = host->programs();
        programs.insert(programs.end(), own.begin(), own.end());
    }
    // Sorted across all hosts, since a program may depend on one started earlier in another host.
    std::sort(programs.begin(), programs.end(), [](auto* a, auto* b) { return a->sequence() > b->sequence(); });
    for (Program* program : programs)
        program->stop();
    for (const auto& host : hosts_)
        host->end_strays(kStrayPatience);
    // The hosts go after their programs have been stopped, as `programs` holds plain pointers
    // obtained from them. The folder goes last because a stop may still quote a program's log.
    hosts_.clear();
    remove_rig_folder(folder_);
    // The kernel may still be taking a namespace's last links down.
    const auto give_up = std::chrono::steady_clock::now() + kStateLimit;
    for (;;) {
        const auto now = own_network_state();
        if (!now) {
            failures_("the state of the initial network namespace after the rig: " + now.error());
            return;
        }
        // The comparison is repeated every 50 ms; only a difference that outlasts `kStateLimit` is
        // reported.
        if (*now == initial_) return;
        if (std::chrono::steady_clock::now() >= give_up) {
            failures_("the initial network namespace is not as it was before the rig:\n" +
                      describe_changes(initial_, *now));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Host& Rig::host(std::string_view name) {
    for (const auto& host : hosts_)
        if (host->name() == name) return *host;
    // An unknown name is a mistake in the caller, so it throws and does not go to the failures.
    throw std::invalid_argument("the rig has no host " + std::string(name));
}

}  // namespace korvane::testbed::rig
