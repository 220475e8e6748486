// Test helper: the system a Home connection of korvane-vpn-helper needs,
// made in the calling thread's mount namespace (an isolated host's, or a
// rig host's with system folders): the overlays of system_overlays.hpp, a
// private system bus reachable at its usual path, a stand-in logind that
// lists an active local session of nobody and a stand-in resolved that
// holds its name.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/private_bus.hpp"
#include "support/stand_in_logind.hpp"
#include "support/system_overlays.hpp"

namespace korvane::test_support {

inline const std::filesystem::path kSystemBusSocket = "/run/dbus/system_bus_socket";
inline constexpr uid_t kNobody = 65534;

// The stand-in logind runs in a process of its own, so that this one has
// no threads when it forks.
class StandInSystem {
public:
    StandInSystem() {
        overlay_system_files();
        std::string why;
        bus_ = PrivateBus::start(why);
        if (!bus_) {
            ADD_FAILURE() << why;
            return;
        }
        // "unix:path=<socket>,guid=..."
        const std::string& address = bus_->address();
        const auto path_at = address.find("path=") + 5;
        std::filesystem::create_directories(kSystemBusSocket.parent_path());
        std::filesystem::create_symlink(address.substr(path_at, address.find(',', path_at) - path_at),
                                        kSystemBusSocket);
        int ready[2];
        int stop[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
        std::fflush(nullptr);
        logind_ = ::fork();
        if (logind_ == 0) {
            ::close(stop[1]);
            {
                StandInLogind logind(address, {StandInSession{.uid = kNobody}});
                static_cast<void>(::write(ready[1], logind.started() >= 0 ? "1" : "0", 1));
                char byte = 0;
                static_cast<void>(::read(stop[0], &byte, 1));
            }
            std::_Exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        stop_logind_ = stop[1];
        char started = 0;
        EXPECT_EQ(::read(ready[0], &started, 1), 1);
        EXPECT_EQ(started, '1') << "the stand-in logind did not start";
        ::close(ready[0]);
        resolver_ = std::make_unique<StandInResolver>(address);
        EXPECT_GE(resolver_->connected(), 0);
        EXPECT_GE(resolver_->take_name(), 0);
    }
    ~StandInSystem() {
        resolver_.reset();
        if (logind_ > 0) {
            // A byte, not only the end of the pipe: a stand-in forked later
            // (another device's, in the same test) holds a copy of this
            // write end, so the stand-in would never see the pipe end.
            static_cast<void>(::write(stop_logind_, "x", 1));
            ::close(stop_logind_);
            ::waitpid(logind_, nullptr, 0);
        }
    }
    StandInSystem(const StandInSystem&) = delete;
    StandInSystem& operator=(const StandInSystem&) = delete;

    StandInResolver& resolver() { return *resolver_; }

private:
    std::unique_ptr<PrivateBus> bus_;
    pid_t logind_ = -1;
    int stop_logind_ = -1;
    std::unique_ptr<StandInResolver> resolver_;
};

}  // namespace korvane::test_support
