// Stand-ins for the route guardian, started by the guardian tests through
// the internal spawn call: argv[1] names how it behaves on its socket
// (standard output). "guardian" runs the real guardian mode on the service's
// journal folder; "guardian-without-lock" does so with /dev/null as standard
// input; the service's own guardian switch runs it with the service's
// recovery steps, as korvane-vpn-helper does.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "mesh_vpn/home_helper/linux/recovery_steps.hpp"
#include "mesh_vpn/native_home/linux/route_guardian.hpp"

namespace {

using korvane::mesh_vpn::native_home::linux::kRouteGuardianReadyToken;

void say(std::string_view text) {
    for (std::size_t written = 0; written < text.size();) {
        const auto put = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (put <= 0) std::_Exit(3);
        written += static_cast<std::size_t>(put);
    }
}

// Returns at the end of the socket.
void wait_for_end() {
    char byte = 0;
    while (::read(STDOUT_FILENO, &byte, 1) > 0) {
    }
}

std::string token_line() {
    return std::string(kRouteGuardianReadyToken) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == korvane::mesh_vpn::native_home::linux::kRouteGuardianFlag) {
        return korvane::mesh_vpn::native_home::linux::run_route_guardian_in(
                   korvane::mesh_vpn::native_home::linux::kPolicyJournalFolder,
                   korvane::mesh_vpn::home_helper::linux::service_recovery_steps())
                   ? 0
                   : 1;
    }
    if (mode == "guardian" || mode == "guardian-without-lock") {
        if (mode == "guardian-without-lock") ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
        return korvane::mesh_vpn::native_home::linux::run_route_guardian() ? 0 : 1;
    }
    if (mode == "lines-before-the-token") {
        say("starting\nalmost\n");
        say(token_line());
    } else if (mode == "token-at-the-end-of-a-line") {
        say("noise " + token_line());
    } else if (mode == "token-without-newline") {
        say(kRouteGuardianReadyToken);
    } else if (mode == "too-much-before-the-token") {
        say(std::string(4097, 'x') + "\n" + token_line());
    } else if (mode == "hangs-when-finishing") {
        say(token_line());
        wait_for_end();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    } else if (mode == "fails-at-the-end") {
        say(token_line());
        wait_for_end();
        return 1;
    } else {
        return 2;
    }
    wait_for_end();
    return 0;
}
