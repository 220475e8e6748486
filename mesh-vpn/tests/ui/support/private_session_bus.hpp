// Test helper: a private D-Bus session bus (dbus-daemon on a socket in a
// folder of the test's) with the stand-in for the desktop portal's
// colour-scheme setting (starting dark), its OpenURI and its file chooser
// on it.
#pragma once

#include "ui/support/x_session.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace korvane::test_support {

class PrivateSessionBus {
public:
    explicit PrivateSessionBus(const std::filesystem::path& folder) {
        const std::string config = (folder / "bus.conf").string();
        {
            std::ofstream conf(config);
            conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>unix:dir="
                 << folder.string()
                 << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                    "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        }
        daemon_ = std::make_unique<ChildProgram>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--config-file=" + config, "--nofork", "--print-address=1"},
            std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
        address_ = daemon_->read_line().value_or("");
        if (address_.empty()) return;
        portal_ =
            std::make_unique<ChildProgram>(KORVANE_PORTAL_STAND_IN, std::vector<std::string>{},
                                           std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address_}});
        ready_ = portal_->read_line() == "ready";
    }

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    // Has the portal switch to "light" or "dark" and emit its change signal.
    bool set_scheme(const std::string& scheme) {
        portal_->send_line(scheme);
        return portal_->read_line() == "ok";
    }

    // The file the portal's next chooser answers with; empty: it is
    // cancelled.
    bool pick(const std::string& path) {
        portal_->send_line(path.empty() ? std::string("pick-cancel") : "pick " + path);
        return portal_->read_line() == "ok";
    }

    // The portal's next line, such as "opened URI" for an OpenURI call.
    std::optional<std::string> portal_line(std::chrono::milliseconds limit) { return portal_->read_line(limit); }

private:
    std::unique_ptr<ChildProgram> daemon_;
    std::unique_ptr<ChildProgram> portal_;
    std::string address_;
    bool ready_ = false;
};

}  // namespace korvane::test_support
