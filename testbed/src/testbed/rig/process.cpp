/*
 * Starts a program inside given namespaces and learns how it ended. `launch` forks, and a
 * close-on-exec pipe tells the parent how far the child came: bytes on it name the step that
 * failed, its end without bytes means that the program runs. The caller then holds a process ID
 * and a pidfd, and `wait_for_end` uses both to reap the child, which can succeed only once.
 * `run_to_end` joins the two and drains the program's output in between.
 */
#include "testbed/rig/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace korvane::testbed::rig {

namespace {

// What the child reports when a step before exec fails: the step's number
// and errno.
struct ChildFailure {
    // An index into `kSteps`, so that the child need not build a message: step 4 with ENOENT
    // becomes "cannot enter the working folder: No such file or directory" in the parent.
    int step = 0;
    int error = 0;
};

// In the order of the numbers, 0 to 6, that `launch` passes to `child_fails`; a new step there
// needs its text at the same index here.
constexpr const char* kSteps[] = {
    "enter the network namespace", "enter the mount namespace",   "set the parent-death signal", "the parent ended",
    "enter the working folder",    "set up the standard streams", "start the program",
};

// Ends by `_exit`, since a forked child must not run the parent's exit handlers or flush its
// copies of the parent's streams.
[[noreturn]] void child_fails(int report, int step) {
    const ChildFailure failure{step, errno};
    static_cast<void>(::write(report, &failure, sizeof failure));
    ::_exit(127);
}

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Exit status 3 gives {3, 0} and death by signal 11 gives {-1, 11}. Any other status gives {-1,
// 0}, which `clean` refuses.
ProcessEnd end_of(int status) {
    if (WIFEXITED(status)) return ProcessEnd{WEXITSTATUS(status), 0};
    if (WIFSIGNALED(status)) return ProcessEnd{-1, WTERMSIG(status)};
    return ProcessEnd{};
}

// The pointers reach into `texts`, which must outlive them and stay unchanged until exec.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    // execve finds the end of its arrays by this null pointer.
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string ProcessEnd::text() const {
    if (signal != 0) return "signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
    return "exit status " + std::to_string(exit_status);
}

bool enter_mount_namespace(const Namespaces& namespaces) {
    if (namespaces.mount < 0) return true;
    if (::setns(namespaces.mount, CLONE_NEWNS) != 0) return false;
    if (namespaces.root < 0) return true;
    // chroot takes a path and no descriptor, so the folder becomes the working folder first and
    // "." then the root. The open descriptor names the same folder before and after setns.
    return ::fchdir(namespaces.root) == 0 && ::chroot(".") == 0;
}

std::expected<Launched, std::string> launch(const Namespaces& namespaces, const Launch& launch) {
    // Everything the child needs is made before the fork: between fork and
    // exec it only makes system calls.
    std::vector<std::string> argv_texts{launch.path.string()};
    argv_texts.insert(argv_texts.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<std::string> env_texts = launch.environment;
    const auto argv = pointers(argv_texts);
    const auto envp = pointers(env_texts);
    const std::string folder = launch.folder.string();
    int report[2];
    // Close-on-exec makes a successful exec visible: it closes the child's end, and the parent's
    // read returns 0.
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe2: ") + std::strerror(errno));
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(std::string("/dev/null: ") + std::strerror(errno));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        if (namespaces.net >= 0 && ::setns(namespaces.net, CLONE_NEWNET) != 0) child_fails(report[1], 0);
        if (!enter_mount_namespace(namespaces)) child_fails(report[1], 1);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(report[1], 2);
        // Had the parent ended before the prctl, no death signal would come any more. The child
        // has another parent by then, which this comparison notices.
        if (::getppid() != parent) child_fails(report[1], 3);
        // Looked up after the change of root, so the folder is a path as the new root sees it.
        if (!folder.empty() && ::chdir(folder.c_str()) != 0) child_fails(report[1], 4);
        const int input = launch.input >= 0 ? launch.input : null;
        const int output = launch.output >= 0 ? launch.output : null;
        const int errors = launch.errors >= 0 ? launch.errors : output;
        // Copies made by dup2 are not close-on-exec, so they stay open in the program while the
        // descriptors they came from do not.
        if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(errors, STDERR_FILENO) < 0)
            child_fails(report[1], 5);
        // Signals as a freshly started program has them: none blocked,
        // none ignored (ignoring survives exec).
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // SIGKILL and SIGSTOP refuse a new action; those calls fail without effect.
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            ::signal(signal_number, SIG_DFL);
        // Nothing of the test process but the three streams reaches it.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve returned. The pipe can still be written, because close_range
        // marked the descriptors and did not close them.
        child_fails(report[1], 6);
    }
    ::close(report[1]);
    ::close(null);
    if (pid < 0) {
        ::close(report[0]);
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    ChildFailure failure;
    ssize_t got = 0;
    // Waits until the child has run exec or failed. The parent's own copy of the write end has to
    // be closed by now, or the pipe would never end.
    while ((got = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        // The caller gets no process ID for a failed start, so the child is reaped here.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(launch.path.string() + ": cannot " + kSteps[failure.step] + ": " +
                               std::strerror(failure.error));
    }
    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        // The text is made before kill and waitpid can change errno.
        const std::string reason = std::string("pidfd_open: ") + std::strerror(errno);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(reason);
    }
    return Launched{pid, pidfd};
}

std::optional<ProcessEnd> wait_for_end(pid_t pid, int pidfd, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        pollfd ready{pidfd, POLLIN, 0};
        // poll takes a negative timeout as no limit, hence the floor of 0. A `limit` of 0 asks
        // once without waiting.
        const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        int status = 0;
        pid_t reaped = 0;
        // The pidfd is readable once the process has ended, so this does not wait for a running
        // program.
        while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        // The child could not be reaped; the default end has exit status -1 and so does not count
        // as clean.
        if (reaped != pid) return ProcessEnd{};
        return end_of(status);
    }
}

std::string ToolRun::describe(const std::filesystem::path& path, const std::vector<std::string>& arguments) const {
    std::string command = path.string();
    for (const auto& argument : arguments)
        command += " " + argument;
    if (!failure.empty()) return command + ": " + failure;
    // Standard error is preferred; a tool that wrote nothing there is quoted by its output:
    // "/bin/ip link show: exit status 1: " and then the text without its last newline.
    std::string said = errors.empty() ? output : errors;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' '))
        said.pop_back();
    return command + ": " + end.text() + (said.empty() ? "" : ": " + said);
}

ToolRun run_to_end(const Namespaces& namespaces, const std::filesystem::path& path,
                   const std::vector<std::string>& arguments, std::chrono::milliseconds limit,
                   std::vector<std::string> environment) {
    ToolRun run;
    if (environment.empty()) {
        for (char** entry = environ; *entry != nullptr; ++entry)
            environment.emplace_back(*entry);
    }
    int output[2];
    int errors[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        run.failure = std::string("pipe2: ") + std::strerror(errno);
        return run;
    }
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        run.failure = std::string("pipe2: ") + std::strerror(errno);
        ::close(output[0]);
        ::close(output[1]);
        return run;
    }
    auto launched = launch(namespaces, Launch{path, arguments, std::move(environment), {}, -1, output[1], errors[1]});
    ::close(output[1]);
    ::close(errors[1]);
    if (!launched) {
        ::close(output[0]);
        ::close(errors[0]);
        run.failure = launched.error();
        return run;
    }
    const auto give_up = std::chrono::steady_clock::now() + limit;
    bool overran = false;
    // Both pipes are watched together. Reading one to its end first could leave the program
    // blocked on the other once that is full.
    pollfd streams[2] = {{output[0], POLLIN, 0}, {errors[0], POLLIN, 0}};
    std::string* into[2] = {&run.output, &run.errors};
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            overran = true;
            break;
        }
        const int polled = ::poll(streams, 2, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        // A timeout goes back to the check of the time above, which ends the loop.
        if (polled <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(streams[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                into[i]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(streams[i].fd);
                // poll skips negative descriptors, and the loop ends when both are -1.
                streams[i].fd = -1;
            }
        }
    }
    for (const auto& stream : streams)
        if (stream.fd >= 0) ::close(stream.fd);
    // The child is not reaped yet, so its process ID cannot have passed to another process.
    if (overran) ::kill(launched->pid, SIGKILL);
    // The output ended: the program ends now, or it handed its output on
    // to a process of its own, which is not waited for.
    auto end = wait_for_end(launched->pid, launched->pidfd, overran ? std::chrono::milliseconds(10'000) : limit);
    // Covers a program that closed its output and runs on: it is killed and waited for once more.
    if (!end) {
        ::kill(launched->pid, SIGKILL);
        end = wait_for_end(launched->pid, launched->pidfd, std::chrono::milliseconds(10'000));
    }
    ::close(launched->pidfd);
    run.end = end.value_or(ProcessEnd{});
    return run;
}

std::vector<std::string> base_environment(const std::filesystem::path& home) {
    std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "HOME=" + home.string()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

std::string command_line_of(pid_t pid) {
    // The kernel separates the arguments with null bytes: "ip\0link\0" becomes "ip link". A file
    // that cannot be opened gives an empty text.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

}  // namespace korvane::testbed::rig
