// Test helper: a scripted DNS resolver (scripted_resolver.py beside this
// file by default, or another script of the tests) as a child process on
// 127.0.0.1 of the calling namespace, with the names it was asked. It goes
// with the object.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"
#include "tcpip/ip_wire/ip_address.hpp"

namespace korvane::test_support {

using namespace std::chrono_literals;

// The scripted resolver as a child process; it goes with the object.
class ScriptedResolver {
public:
    // `script` (a path under the test folder) runs with the log file and
    // then `arguments` as its arguments, and prints its port first.
    explicit ScriptedResolver(const std::string& script = "userspace_gateway/home_dns/udp/scripted_resolver.py",
                              const std::vector<std::string>& arguments = {})
        : log_(folder_.path() / "queries") {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        const std::string path = std::string(KORVANE_TEST_DIR) + "/" + script;
        std::vector<std::string> words{KORVANE_PYTHON, path, log_.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execv(KORVANE_PYTHON, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* read = ::fdopen(out[0], "r");
        unsigned port = 0;
        EXPECT_EQ(std::fscanf(read, "%u", &port), 1);
        std::fclose(read);
        port_ = static_cast<std::uint16_t>(port);
    }
    ~ScriptedResolver() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    tcpip::ip_wire::IpEndpoint endpoint() const {
        return tcpip::ip_wire::IpEndpoint{tcpip::ip_wire::Ipv4Address(127, 0, 0, 1), port_};
    }

    // The names it was asked, in order.
    std::vector<std::string> names() const {
        std::ifstream in(log_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // Waits (up to 10 s) until it has handled `count` queries.
    bool handled(std::size_t count) const {
        for (int i = 0; i < 2000 && names().size() < count; ++i)
            std::this_thread::sleep_for(5ms);
        return names().size() >= count;
    }

private:
    TempFolder folder_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace korvane::test_support
