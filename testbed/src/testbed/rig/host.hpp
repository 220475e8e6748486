// One host of a rig: a network namespace of its own (the testbed's
// `NetworkNamespace`, named after the test's process and the host), and,
// for a host with system folders, a mount namespace of its own held open by
// a descriptor, so that it goes when the rig goes or the test's process
// ends. Programs start inside both (`start`), tools run there to their end
// (`run_tool`), and a test's own code runs there on a thread of its own
// (`run`): what that code forks starts there too.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testbed/net/network_namespace.hpp"
#include "testbed/rig/network_state.hpp"
#include "testbed/rig/program.hpp"
#include "testbed/rig/topology.hpp"

namespace korvane::testbed::rig {

class Host {
public:
    // Makes the namespaces and the host's folder under `rig_folder`; what
    // failed otherwise.
    static std::expected<std::unique_ptr<Host>, std::string> create(const HostPlan& plan,
                                                                    const std::filesystem::path& rig_folder,
                                                                    FailureSink failures);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const std::string& name() const { return spec_.name; }
    // The network namespace's name, for `ip -n`.
    const std::string& namespace_name() const { return namespace_.name(); }
    // /run/netns/<name>.
    std::string namespace_path() const { return namespace_.path(); }
    // The first address its links gave it, without the prefix length.
    std::string address() const;
    // Every address its links gave it, with their prefix lengths.
    const std::vector<std::string>& addresses() const { return addresses_; }
    // Its programs' working folder, where their logs are: a folder every
    // host and the test see alike.
    const std::filesystem::path& folder() const { return folder_; }
    bool has_system_folders() const { return spec_.system_folders; }

    // Starts a program here; null when it could not start (the reason went
    // to the rig's failures). The rig stops it at the latest when it goes.
    Program* start(ProgramPlan plan);
    // Runs a tool here to its end, at most `limit` (then it is killed),
    // with the rig's base environment.
    ToolRun run_tool(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // Runs `body` on a thread of its own inside this host's namespaces and
    // waits for it; empty when it ran, otherwise why it could not, or what
    // it threw.
    std::string run(const std::function<void()>& body) const;
    // Its routing state (links, routes, rules and nftables ruleset).
    std::expected<NetworkState, std::string> network_state() const;

    // What the rig does while it builds and removes the host.
    void add_address(const std::string& address) { addresses_.push_back(address); }
    // The programs started here.
    std::vector<Program*> programs() const;
    // The programs still to be stopped, stopped now, the latest first.
    void stop_programs();
    // Processes running in its network namespace that the rig did not
    // start; once `patience` has passed without them ending, each is
    // reported and killed.
    void end_strays(std::chrono::milliseconds patience);

private:
    Host(HostPlan plan, net::NetworkNamespace space, std::filesystem::path folder, FailureSink failures)
        : spec_(std::move(plan)),
          namespace_(std::move(space)),
          folder_(std::move(folder)),
          failures_(std::move(failures)) {}
    Namespaces namespaces() const { return Namespaces{net_fd_, mount_fd_, root_fd_}; }

    HostPlan spec_;
    net::NetworkNamespace namespace_;
    std::filesystem::path folder_;
    FailureSink failures_;
    int net_fd_ = -1;
    int mount_fd_ = -1;
    int root_fd_ = -1;  // the root folder inside the mount namespace
    std::vector<std::string> addresses_;
    std::vector<std::unique_ptr<Program>> programs_;
};

}  // namespace korvane::testbed::rig
