// Test helper: avahi-daemon publishing the host name "printer" (so
// "printer.local") on kv1 of the isolated host's router namespace (see
// isolated_host.hpp), without D-Bus, its configuration under the private
// /run. The caller stops it with `stop_avahi`.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace korvane::test_support {

inline bool avahi_installed() {
    return ::access("/usr/sbin/avahi-daemon", X_OK) == 0;
}

inline pid_t start_avahi() {
    std::ofstream("/run/avahi-test.conf") << "[server]\nhost-name=printer\ndomain-name=local\nuse-ipv4=yes\n"
                                             "use-ipv6=yes\nallow-interfaces=kv1\nenable-dbus=no\n"
                                             "[publish]\npublish-addresses=yes\n";
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/ip", "ip", "netns", "exec", "router", "/usr/sbin/avahi-daemon", "-f", "/run/avahi-test.conf",
                "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

inline void stop_avahi(pid_t avahi) {
    ::kill(avahi, SIGTERM);
    ::waitpid(avahi, nullptr, 0);
}

}  // namespace korvane::test_support
