// Test helper: a private unbound resolver for DNS tests, started from
// Debian's /usr/sbin/unbound with a configuration of its own in a temporary
// folder (foreground, no chroot, no user change, no remote control, no
// syslog) on an address of the calling thread's network namespace (run it
// inside `in_private_network`; 127.0.0.53 there is private to the test).
// It never touches a system unbound or its files. `start` waits until
// unbound reports that it serves; dropping the object stops it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/temp_folder.hpp"

namespace korvane::test_support {

inline constexpr const char* kUnbound = "/usr/sbin/unbound";

class TestUnbound {
public:
    struct Options {
        std::string address = "127.0.0.53";
        // `server:` lines added to the fixed ones (local zones, options).
        std::string server_lines;
        // Sections after `server:` (`auth-zone:` and others).
        std::string sections;
        // Files written into unbound's folder before it starts (zone files),
        // by name.
        std::vector<std::pair<std::string, std::string>> files;

        // Serves `zone` (a zone file's text) as the authority for `name`,
        // to clients only, from a file of its own.
        Options& serve_zone(const std::string& name, const std::string& zone) {
            const std::string file = name + "zone";
            sections +=
                "auth-zone:\n"
                "  name: \"" +
                name +
                "\"\n"
                "  zonefile: \"" +
                file +
                "\"\n"
                "  for-downstream: yes\n"
                "  for-upstream: no\n"
                "  fallback-enabled: no\n";
            files.emplace_back(file, zone);
            return *this;
        }
    };

    // The running resolver, or nothing (with `why` set).
    static std::unique_ptr<TestUnbound> start(const Options& options, std::string& why) {
        if (::access(kUnbound, X_OK) != 0) {
            why = "unbound is missing (Debian package unbound)";
            return nullptr;
        }
        auto resolver = std::unique_ptr<TestUnbound>(new TestUnbound());
        const std::string folder = resolver->folder_.path().string();
        for (const auto& [name, text] : options.files)
            resolver->folder_.write(name, text);
        const auto config = resolver->folder_.write("unbound.conf",
                                                    "server:\n"
                                                    "  interface: " +
                                                        options.address +
                                                        "\n"
                                                        "  port: 53\n"
                                                        "  do-daemonize: no\n"
                                                        "  chroot: \"\"\n"
                                                        "  username: \"\"\n"
                                                        "  directory: \"" +
                                                        folder +
                                                        "\"\n"
                                                        "  pidfile: \"\"\n"
                                                        "  use-syslog: no\n"
                                                        "  logfile: \"\"\n"
                                                        "  verbosity: 1\n"
                                                        "  num-threads: 1\n"
                                                        "  do-ip6: no\n"
                                                        "  module-config: \"iterator\"\n"
                                                        "  access-control: 0.0.0.0/0 allow\n" +
                                                        options.server_lines +
                                                        "remote-control:\n"
                                                        "  control-enable: no\n" +
                                                        options.sections);
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) {
            why = "pipe2 failed";
            return nullptr;
        }
        const std::string config_path = config.string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(output[1], STDERR_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            const char* argv[] = {kUnbound, "-d", "-c", config_path.c_str(), nullptr};
            ::execv(kUnbound, const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(output[1]);
        resolver->pid_ = pid;
        resolver->output_ = output[0];
        // unbound logs this line once its sockets are open.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (resolver->log_.find("start of service") == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd wait{output[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) != 1) break;
            char chunk[512];
            const ssize_t got = ::read(output[0], chunk, sizeof chunk);
            if (got <= 0) break;
            resolver->log_.append(chunk, static_cast<std::size_t>(got));
        }
        if (resolver->log_.find("start of service") == std::string::npos) {
            why = "unbound did not start: " + resolver->log_;
            return nullptr;
        }
        return resolver;
    }

    ~TestUnbound() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }

    TestUnbound(const TestUnbound&) = delete;
    TestUnbound& operator=(const TestUnbound&) = delete;

    // The resolver's process, for tests that stop it by hand.
    pid_t pid() const { return pid_; }

    // What unbound wrote up to its start.
    const std::string& log() const { return log_; }
    // Everything it has written so far (with `log-queries: yes`, a line per
    // query it was asked).
    const std::string& read_log() {
        for (;;) {
            pollfd wait{output_, POLLIN, 0};
            if (::poll(&wait, 1, 0) != 1) break;
            char chunk[512];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0) break;
            log_.append(chunk, static_cast<std::size_t>(got));
        }
        return log_;
    }

    // The same started from a thread inside the network namespace `netns`
    // (a name under /run/netns), where unbound then stays.
    static std::unique_ptr<TestUnbound> start_in(const std::string& netns, const Options& options, std::string& why) {
        std::unique_ptr<TestUnbound> started;
        std::thread([&] {
            const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
                why = "cannot enter network namespace " + netns;
                return;
            }
            ::close(ns);
            started = start(options, why);
        }).join();
        return started;
    }

private:
    TestUnbound() = default;

    TempFolder folder_;
    pid_t pid_ = -1;
    int output_ = -1;
    std::string log_;
};

// unbound as the home network's resolver at 192.0.2.1 in the router
// namespace of `in_isolated_host`: nas.home.test (A and AAAA),
// big.home.test (a TXT record of `txt_strings` strings of 200 bytes) and
// no other name of home.test, over UDP and TCP; `server_lines` go after.
inline std::unique_ptr<TestUnbound> start_home_unbound(std::string& why, int txt_strings,
                                                       const std::string& server_lines = "",
                                                       const std::string& sections = "") {
    TestUnbound::Options options;
    options.address = "192.0.2.1";
    std::string big = "big.home.test. 300 IN TXT";
    for (int i = 0; i < txt_strings; ++i)
        big += " \"" + std::string(200, static_cast<char>('a' + i)) + "\"";
    options.server_lines =
        "  do-tcp: yes\n"
        "  local-zone: \"home.test.\" static\n"
        "  local-data: \"nas.home.test. 300 IN A 192.0.2.20\"\n"
        "  local-data: \"nas.home.test. 300 IN AAAA 2001:db8::20\"\n"
        "  local-data: '" +
        big + "'\n" + server_lines;
    options.sections = sections;
    return TestUnbound::start_in("router", options, why);
}

}  // namespace korvane::test_support
