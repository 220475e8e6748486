// The child programs of the resolver code (resolvectl, and busctl under
// setpriv): started from a fixed path with a fixed argument vector (never a
// shell), in a process group of their own, standard input from /dev/null and
// both output streams on non-blocking pipes, and a descriptor the runtime's
// reactor can wait on for readability. For the resolvectl runner and the
// resolver monitor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>

#include "platform/io/owned_fd.hpp"
#include "platform/runtime/notify.hpp"

namespace korvane::mesh_vpn::native_home::linux::resolver {

// A descriptor the runtime's reactor watches for readability. `arm` queues
// one wait that wakes `wake` when the descriptor becomes readable; a caller
// arms first and checks the descriptor after, so a change between its check
// and its wait is never missed. Built on a runtime thread.
class Watched {
public:
    Watched(int fd, platform::runtime::Notify wake);

    int fd() { return descriptor_.native_handle(); }
    bool open() const { return descriptor_.is_open(); }
    void close();
    void arm();

private:
    asio::posix::stream_descriptor descriptor_;
    platform::runtime::Notify wake_;
    std::shared_ptr<std::atomic<bool>> armed_ = std::make_shared<std::atomic<bool>>(false);
};

// A started child: its process id and the read ends of its standard output
// and standard error. Dropping it before `reaped` kills the child's process
// group and reaps the child.
struct ChildProcess {
    pid_t pid = -1;
    bool reaped = false;
    platform::io::OwnedFd out;
    platform::io::OwnedFd err;

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept
        : pid(std::exchange(other.pid, -1)),
          reaped(other.reaped),
          out(std::move(other.out)),
          err(std::move(other.err)) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            stop();
            pid = std::exchange(other.pid, -1);
            reaped = other.reaped;
            out = std::move(other.out);
            err = std::move(other.err);
        }
        return *this;
    }
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // Kills the process group and reaps the child (once).
    void stop() noexcept;
};

// Why a child could not be started: the pipes (`spawned` false) or the
// start itself, with the system error number.
struct StartFailure {
    bool spawned = false;
    int number = 0;
};

// Starts `program` with `arguments` and the inherited environment in which
// each of `settings` ("NAME=value") replaces any variable of its name.
std::expected<ChildProcess, StartFailure> start_child(const std::string& program,
                                                      const std::vector<std::string>& arguments,
                                                      const std::vector<std::string>& settings);

// Starts `program` with `arguments` and exactly `setup.environment`
// ("NAME=value" each; empty for none, as the resolver survey's busctl runs),
// standard error on /dev/null instead of a pipe when `errors_to_null` (the
// child's `err` is then empty).
struct ChildSetup {
    std::vector<std::string> environment;
    bool errors_to_null = false;
};
std::expected<ChildProcess, StartFailure> start_isolated_child(const std::string& program,
                                                               const std::vector<std::string>& arguments,
                                                               const ChildSetup& setup);

// A process descriptor of the child that becomes readable when it exits.
std::expected<platform::io::OwnedFd, int> open_exit_descriptor(pid_t pid);

}  // namespace korvane::mesh_vpn::native_home::linux::resolver
