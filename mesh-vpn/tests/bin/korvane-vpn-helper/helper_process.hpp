// Test helper: the built korvane-vpn-helper as a running child process, with
// standard input from the null device, its output collected while it runs,
// signals, and its exit. Optionally started in a PID namespace of its own
// (through a waiting middle process that passes SIGTERM on and exits with
// the program's status) and under a given umask.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_program.hpp"

namespace korvane::test_support {

inline const std::string kHelperProgram = std::string(KORVANE_BINARY_DIR) + "/mesh-vpn/korvane-vpn-helper";

struct HelperOptions {
    std::vector<std::string> arguments;
    bool own_pid_namespace = false;
    mode_t umask = 022;
};

class HelperProcess {
public:
    explicit HelperProcess(const HelperOptions& options) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<char*> argv{const_cast<char*>(kHelperProgram.c_str())};
        for (const auto& argument : options.arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        char* envp[] = {path, nullptr};
        pid_ = ::fork();
        if (pid_ != 0) {
            ::close(out[1]);
            ::close(err[1]);
            out_ = out[0];
            err_ = err[0];
            return;
        }
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::umask(options.umask);
        if (options.own_pid_namespace) run_in_pid_namespace(argv.data(), envp);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    ~HelperProcess() {
        if (!status_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_for_exit(std::chrono::seconds(20));
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_text_; }
    const std::string& err() const { return err_text_; }

    // Reads output until standard output holds `text`; false when the
    // program ended or `limit` passed first.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (out_text_.find(text) == std::string::npos) {
            if (!read_some(give_up)) return out_text_.find(text) != std::string::npos;
        }
        return true;
    }

    void signal(int number) const { ::kill(pid_, number); }

    // The exit status once the program has ended (-1 when a signal ended
    // it); nothing when it still runs after `limit`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (status_) return status_;
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (read_some(give_up)) {
        }
        for (;;) {
            int status = 0;
            const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
            if (reaped == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return status_;
            }
            if (reaped < 0 || std::chrono::steady_clock::now() >= give_up) return std::nullopt;
            ::usleep(1000);
        }
    }

private:
    // In the forked child: a new PID namespace whose first process runs the
    // program while this one waits for it.
    [[noreturn]] static void run_in_pid_namespace(char** argv, char** envp) {
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(126);
        sigset_t watched;
        sigemptyset(&watched);
        sigaddset(&watched, SIGTERM);
        sigaddset(&watched, SIGCHLD);
        ::sigprocmask(SIG_BLOCK, &watched, nullptr);
        const pid_t program = ::fork();
        if (program == 0) {
            // Dies with the middle process, whatever ends it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::sigprocmask(SIG_UNBLOCK, &watched, nullptr);
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
        for (;;) {
            siginfo_t info{};
            if (::sigwaitinfo(&watched, &info) < 0) continue;
            if (info.si_signo == SIGTERM) ::kill(program, SIGTERM);
            int status = 0;
            if (::waitpid(program, &status, WNOHANG) == program) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
        }
    }

    // One read of whatever output is there; false once both streams ended
    // or `give_up` passed.
    bool read_some(std::chrono::steady_clock::time_point give_up) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (out_ < 0 && err_ < 0) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
        int* ends[2] = {&out_, &err_};
        std::string* sinks[2] = {&out_text_, &err_text_};
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                ::close(*ends[i]);
                *ends[i] = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_text_;
    std::string err_text_;
    std::optional<int> status_;
};

// Runs the program to its end.
inline ProgramResult run_helper(const std::vector<std::string>& arguments) {
    HelperOptions options;
    options.arguments = arguments;
    HelperProcess process(options);
    const auto status = process.wait_for_exit();
    return ProgramResult{status.value_or(-1), process.out(), process.err()};
}

}  // namespace korvane::test_support
