// How the rig runs a program inside a host: a fork whose child enters the
// host's network namespace (and its mount namespace, when it has one),
// takes its standard streams and working folder, and runs the program with
// a complete environment, never through a shell or a PATH search. A
// program started this way is killed when the thread that started it ends
// (the parent-death signal), so a test killed outright leaves none running
// for long. Also: waiting for a process with a bound, and a program run to
// its end with its output collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testbed::rig {

// Namespace descriptors a child enters; -1 leaves the caller's. `root` is
// the root folder as the mount namespace sees it: entering a mount namespace
// moves the caller's root to the namespace's own, which for a test run in a
// chroot is the machine's root, not the one the test was given.
struct Namespaces {
    int net = -1;
    int mount = -1;
    int root = -1;
};

// Enters `namespaces.mount` (when it is one) and takes `namespaces.root` as
// its root and working folder. Only system calls, so a forked child may call
// it; false with errno set when a step fails. The caller must not share its
// root with other threads (a fresh process, or after unshare(CLONE_FS)).
bool enter_mount_namespace(const Namespaces& namespaces);

struct Launch {
    std::filesystem::path path;
    std::vector<std::string> arguments;
    // The whole environment, "NAME=value" each.
    std::vector<std::string> environment;
    std::filesystem::path folder;
    // Descriptors for standard input, output and error; -1 for the null
    // device (for standard error: where standard output goes).
    int input = -1;
    int output = -1;
    int errors = -1;
};

// The child's process ID and a pidfd for it, once the program runs; the
// step that failed in the child otherwise.
struct Launched {
    pid_t pid = -1;
    int pidfd = -1;
};
std::expected<Launched, std::string> launch(const Namespaces& namespaces, const Launch& launch);

// How a process ended.
struct ProcessEnd {
    int exit_status = -1;  // -1 unless it exited
    int signal = 0;        // the signal that ended it; 0 when it exited
    // "exit status 3", "signal 11 (Segmentation fault)".
    std::string text() const;
    bool clean() const { return signal == 0 && exit_status == 0; }
    friend bool operator==(const ProcessEnd&, const ProcessEnd&) = default;
};

// Waits up to `limit` for the child behind `pidfd` to end and reaps it;
// none while it still runs.
std::optional<ProcessEnd> wait_for_end(pid_t pid, int pidfd, std::chrono::milliseconds limit);

struct ToolRun {
    // Its end; a signal of SIGKILL when it overran its bound.
    ProcessEnd end;
    // What it wrote to standard output, and to standard error.
    std::string output;
    std::string errors;
    // Why it could not start; empty when it ran.
    std::string failure;
    bool succeeded() const { return failure.empty() && end.clean(); }
    // The command and what went wrong, for a report.
    std::string describe(const std::filesystem::path& path, const std::vector<std::string>& arguments) const;
};

// Runs the program to its end inside `namespaces`, at most `limit` (then it
// is killed), with `environment` (this process's when empty).
ToolRun run_to_end(const Namespaces& namespaces, const std::filesystem::path& path,
                   const std::vector<std::string>& arguments, std::chrono::milliseconds limit,
                   std::vector<std::string> environment = {});

// The environment the rig's programs start from: PATH, LC_ALL=C, HOME as
// given, and the sanitizers' settings of this process's environment.
std::vector<std::string> base_environment(const std::filesystem::path& home);

// The command line of a running process, its arguments joined by spaces.
std::string command_line_of(pid_t pid);

}  // namespace korvane::testbed::rig
