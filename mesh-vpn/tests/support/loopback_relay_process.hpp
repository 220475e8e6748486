// A korvane-test-relay process on 127.0.0.1 for the tests that run the
// mesh engine against a real relay: started on a free port (or the port
// given, so a restart comes back where the engine looks), its identity and
// port read from its output, stopped by its process ID (SIGTERM, then
// SIGKILL after 5 s). Header only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "testbed/rig/process.hpp"
#include "testbed/rig/standard_hosts.hpp"

namespace korvane::test_support {

class LoopbackRelayProcess {
public:
    // `port` 0: a free port.
    explicit LoopbackRelayProcess(const std::filesystem::path& folder, unsigned port = 0) : log_(folder) {
        log_ /= "relay-" + std::to_string(port) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++starts()) +
                ".log";
        const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) return;
        testbed::rig::Launch launch{
            .path = testbed::rig::built_program("testbed/korvane-test-relay"),
            .arguments = {"--address", "127.0.0.1:" + std::to_string(port)},
            .environment = testbed::rig::base_environment(folder),
            .folder = folder,
            .input = -1,
            .output = out,
            .errors = -1,
        };
        auto launched = testbed::rig::launch({}, launch);
        ::close(out);
        if (!launched) {
            failure_ = launched.error();
            return;
        }
        launched_ = *launched;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline && (!port_ || identity_.empty())) {
            read_output();
            if (!port_ || identity_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!port_) failure_ = "the relay printed no port: " + log();
    }
    ~LoopbackRelayProcess() { stop(); }
    LoopbackRelayProcess(const LoopbackRelayProcess&) = delete;
    LoopbackRelayProcess& operator=(const LoopbackRelayProcess&) = delete;

    bool running() const { return launched_.pid > 0 && port_.has_value(); }
    const std::string& failure() const { return failure_; }
    unsigned port() const { return port_.value_or(0); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    const std::string& identity() const { return identity_; }

    std::string log() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // SIGTERM, then SIGKILL when it has not ended within 5 s.
    void stop() {
        if (launched_.pid <= 0) return;
        ::kill(launched_.pid, SIGTERM);
        if (!testbed::rig::wait_for_end(launched_.pid, launched_.pidfd, std::chrono::seconds(5))) {
            ::kill(launched_.pid, SIGKILL);
            testbed::rig::wait_for_end(launched_.pid, launched_.pidfd, std::chrono::seconds(5));
        }
        ::close(launched_.pidfd);
        launched_ = {};
    }

private:
    static int& starts() {
        static int count = 0;
        return count;
    }

    void read_output() {
        std::istringstream lines(log());
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("identity ", 0) == 0) identity_ = line.substr(9);
            if (line.rfind("port ", 0) == 0) port_ = static_cast<unsigned>(std::stoul(line.substr(5)));
        }
    }

    std::filesystem::path log_;
    testbed::rig::Launched launched_{};
    std::optional<unsigned> port_;
    std::string identity_;
    std::string failure_;
};

}  // namespace korvane::test_support
