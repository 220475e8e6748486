// Test helper: a private D-Bus system bus for tests of code that watches the
// system bus through busctl. `PrivateBus::start()` runs Debian's dbus-daemon
// with a configuration of its own (type system, a socket in a temporary
// folder, everything allowed, monitoring included) and points
// DBUS_SYSTEM_BUS_ADDRESS at it for this process and the programs it starts;
// dropping it stops the daemon and restores the variable. `StandInResolver`
// is a stand-in for systemd-resolved on that bus (sd-bus): it takes and drops
// the name org.freedesktop.resolve1 (the bus announces NameOwnerChanged) and
// emits PropertiesChanged.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "support/temp_folder.hpp"

namespace korvane::test_support {

inline constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

class PrivateBus {
public:
    // The running bus, or nothing (with `why` set) when it cannot start.
    static std::unique_ptr<PrivateBus> start(std::string& why) {
        if (::access(kDbusDaemon, X_OK) != 0) {
            why = "dbus-daemon is missing (Debian package dbus-daemon)";
            return nullptr;
        }
        auto bus = std::unique_ptr<PrivateBus>(new PrivateBus());
        const std::string socket = (bus->folder_.path() / "system_bus_socket").string();
        const auto config =
            bus->folder_.write("bus.conf",
                               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig>\n"
                               "  <type>system</type>\n"
                               "  <listen>unix:path=" +
                                   socket +
                                   "</listen>\n"
                                   "  <auth>EXTERNAL</auth>\n"
                                   "  <policy context=\"default\">\n"
                                   "    <allow user=\"*\"/>\n"
                                   "    <allow own=\"*\"/>\n"
                                   "    <allow send_type=\"method_call\"/>\n"
                                   "    <allow send_type=\"signal\"/>\n"
                                   "    <allow send_type=\"method_return\"/>\n"
                                   "    <allow send_type=\"error\"/>\n"
                                   "    <allow receive_type=\"method_call\"/>\n"
                                   "    <allow receive_type=\"signal\"/>\n"
                                   "    <allow receive_type=\"method_return\"/>\n"
                                   "    <allow receive_type=\"error\"/>\n"
                                   "    <allow eavesdrop=\"true\"/>\n"
                                   "  </policy>\n"
                                   "</busconfig>\n");
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            why = "pipe2 failed";
            return nullptr;
        }
        const std::string config_argument = "--config-file=" + config.string();
        const std::string print_argument = "--print-address=" + std::to_string(ready[1]);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::fcntl(ready[1], F_SETFD, 0);
            const char* argv[] = {kDbusDaemon,   config_argument.c_str(), "--nofork",
                                  "--nopidfile", print_argument.c_str(),  nullptr};
            ::execv(kDbusDaemon, const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(ready[1]);
        bus->daemon_ = pid;
        // The daemon prints its address once it listens.
        std::string address;
        pollfd wait{ready[0], POLLIN, 0};
        while (::poll(&wait, 1, 5000) == 1) {
            char chunk[256];
            const ssize_t got = ::read(ready[0], chunk, sizeof chunk);
            if (got <= 0) break;
            address.append(chunk, static_cast<std::size_t>(got));
            if (address.find('\n') != std::string::npos) break;
        }
        ::close(ready[0]);
        if (address.find('\n') == std::string::npos) {
            why = "dbus-daemon did not start";
            return nullptr;
        }
        address.resize(address.find('\n'));
        bus->address_ = address;
        if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) bus->previous_ = previous;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        return bus;
    }

    ~PrivateBus() {
        if (previous_) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
    }

    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    PrivateBus() = default;

    TempFolder folder_;
    pid_t daemon_ = -1;
    std::string address_;
    std::optional<std::string> previous_;
};

// A stand-in for systemd-resolved on the private bus. Each call returns
// sd-bus's result (negative errno on failure).
class StandInResolver {
public:
    explicit StandInResolver(const std::string& address) {
        if ((result_ = sd_bus_new(&bus_)) < 0) return;
        if ((result_ = sd_bus_set_address(bus_, address.c_str())) < 0) return;
        if ((result_ = sd_bus_set_bus_client(bus_, 1)) < 0) return;
        result_ = sd_bus_start(bus_);
    }
    ~StandInResolver() { sd_bus_flush_close_unref(bus_); }
    StandInResolver(const StandInResolver&) = delete;
    StandInResolver& operator=(const StandInResolver&) = delete;

    int connected() const { return result_; }
    int take_name() { return sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0); }
    int drop_name() { return sd_bus_release_name(bus_, "org.freedesktop.resolve1"); }

    // PropertiesChanged of the resolver manager, naming the DNS property.
    int emit_properties_changed() {
        sd_bus_message* message = nullptr;
        int result = sd_bus_message_new_signal(bus_, &message, "/org/freedesktop/resolve1",
                                               "org.freedesktop.DBus.Properties", "PropertiesChanged");
        if (result >= 0) result = sd_bus_message_append(message, "s", "org.freedesktop.resolve1.Manager");
        if (result >= 0) result = sd_bus_message_append(message, "a{sv}", 0);
        if (result >= 0) result = sd_bus_message_append(message, "as", 1, "DNS");
        if (result >= 0) result = sd_bus_send(bus_, message, nullptr);
        if (result >= 0) result = sd_bus_flush(bus_);
        sd_bus_message_unref(message);
        return result;
    }

private:
    sd_bus* bus_ = nullptr;
    int result_ = 0;
};

}  // namespace korvane::test_support
